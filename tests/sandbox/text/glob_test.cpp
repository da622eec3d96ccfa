#include "sandbox/text/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harborvault::sandbox::text {
namespace {

TEST(GlobMatchTest, MatchesNamesWithShellRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;  // malformed pattern
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"abc", "ABC", false, false},  // case-sensitive
      {"*", "abc", true, false},
      {"*", "", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "ab/c", false, false},  // a star never takes a separator
      {"*.txt", "notes.txt", true, false},
      {"*.txt", "notes.txt.bak", false, false},
      {"*.txt", ".txt", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a?b", "a☺b", true, false},  // "?" is one character, not one byte
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[^a][^a][^a]b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},   // nor does "?"
      {"a\\*b", "a*b", true, false},  // an escaped star is a star
      {"a\\*b", "ab", false, false},
      {"a\\", "a", false, true},  // trailing backslash
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "a", false, false},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[a", "a", false, true},  // unclosed class
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},  // malformed even when the name ran out first
      {"a[", "ab", false, true},
      {"a[", "x", false, true},  // ... or did not match at all
      {"a/b[", "x", false, true},
      {"[]a]", "]", false, true},  // an empty class
      {"*x", "xxx", true, false},
      {"*x*", "axb", true, false},
      {"x*[", "xyz", false, true},  // a bad chunk after a star is still found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" name \"" + c.name + "\"");
    Result<bool> got = GlobMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
      EXPECT_FALSE(GlobPatternValid(c.pattern));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.match);
      EXPECT_TRUE(GlobPatternValid(c.pattern));
    }
  }
}

TEST(GlobMatchTest, InvalidUTF8InANameIsOneCharacter) {
  EXPECT_TRUE(GlobMatch("a?b",
                        "a\xff"
                        "b")
                  .value());
  EXPECT_TRUE(GlobMatch("a[^x]b",
                        "a\xff"
                        "b")
                  .value());
  EXPECT_FALSE(GlobMatch("a??b",
                         "a\xff"
                         "b")
                   .value());
  // A byte that starts no character is not allowed inside a class of the pattern.
  EXPECT_FALSE(GlobMatch("[\xff]", "x").ok());
}

TEST(PathGlobTest, NamesMatchAtAnyDepthAndPathsElementByElement) {
  struct Case {
    const char* pattern;
    const char* rel;  // relative to the search's start
    bool match;
  };
  const Case cases[] = {
      {"*.c", "a.c", true},
      {"*.c", "src/deep/a.c", true},  // no "/": the name at any depth
      {"*.c", "src/a.h", false},
      {"src", "lib/src", true},
      {"src/*.c", "src/a.c", true},
      {"src/*.c", "src/x/a.c", false},    // "*" never crosses "/"
      {"src/*.c", "lib/src/a.c", false},  // with "/": the whole relative path
      {"src/?.c", "src/ab.c", false},
      {"src/**/*.c", "src/a.c", true},  // "**" may stand for no directory
      {"src/**/*.c", "src/x/y/z/a.c", true},
      {"src/**/*.c", "lib/x/a.c", false},
      {"**/test/*", "a/b/test/t.py", true},
      {"**/test/*", "test/t.py", true},
      {"**/test/*", "a/test/sub/t.py", false},
      {"build/**", "build/x/y", true},
      {"build/**", "build", true},
      {"build/", "lib/build", true},  // a trailing "/" is dropped, leaving a name pattern
      {"./docs/*.md", "docs/a.md", true},
      {"/docs/*.md", "docs/a.md", true},
      {"a/**/**/b", "a/b", true},
      {"a/[xy]/b", "a/y/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.rel);
    Result<PathGlob> g = PathGlob::Parse(c.pattern);
    ASSERT_TRUE(g.ok());
    std::string_view rel = c.rel;
    std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    EXPECT_EQ(g->Matches(rel, name), c.match);
  }
  for (const char* bad : {"[", "src/[a", "a\\"}) {
    SCOPED_TRACE(bad);
    Result<PathGlob> g = PathGlob::Parse(bad);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace harborvault::sandbox::text
