// The text helpers whose exact rules the messages depend on: UTF-8 decoding at the edges of
// validity, Go's white space and printable sets, and %q quoting.
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harborvault::util {
namespace {

TEST(Strings, DecodeRuneAcceptsOnlyShortestFormScalarValues) {
  struct Case {
    std::string in;
    std::optional<char32_t> rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string("\0x", 2), U'\0', 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},   // the smallest two-byte form
      {"\xc3\xa9z", 0xe9, 2},  // only the first code point is read
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},  // the smallest three-byte form
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},  // just below the surrogates
      {"\xee\x80\x80", 0xe000, 3},  // just above them
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},  // the last scalar value
      {"\x80", std::nullopt, 1},          // a continuation byte alone
      {"\xc0\x80", std::nullopt, 1},      // overlong NUL
      {"\xc1\xbf", std::nullopt, 1},      // overlong
      {"\xc2", std::nullopt, 1},          // cut short
      {"\xc2z", std::nullopt, 1},
      {"\xe0\x9f\xbf", std::nullopt, 1},  // overlong three-byte form
      {"\xe2\x82", std::nullopt, 1},
      {"\xed\xa0\x80", std::nullopt, 1},      // a surrogate
      {"\xf0\x8f\xbf\xbf", std::nullopt, 1},  // overlong four-byte form
      {"\xf4\x90\x80\x80", std::nullopt, 1},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", std::nullopt, 1},
      {"\xff", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    std::size_t width = 99;
    EXPECT_EQ(DecodeRune(c.in, width), c.rune);
    EXPECT_EQ(width, c.width);
  }
}

TEST(Strings, IsSpaceIsGosWhiteSpace) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xa0), char32_t(0x1680), char32_t(0x2000),
        char32_t(0x200a), char32_t(0x2028), char32_t(0x2029), char32_t(0x202f), char32_t(0x205f), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  // Look-alikes that are not white space: zero-width space, the byte-order mark, the Mongolian
  // vowel separator (white space before Unicode 6.3), a control character, the neighbours of the
  // U+2000 block.
  for (char32_t r : {char32_t(0x200b), char32_t(0xfeff), char32_t(0x180e), char32_t(0x1f), char32_t(0x1fff),
                     char32_t(0x200c), U'a', char32_t(0)}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(Strings, QuoteEscapesAsGosPercentQ) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // printable
      {"\xc2\x85", R"("\u0085")"},              // a C1 control: \u, not \x
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable; only U+0020 is
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (a format character)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned, beyond the basic plane
      {"\xff", R"("\xff")"},                    // an invalid byte as itself
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate byte by byte
      {"a\xc3", R"("a\xc3")"},                  // a sequence cut short at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},                                          // inner space stays
      {"\xe3\x80\x80x\xc2\xa0", "x"},                              // ideographic space, no-break space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not trimmed
      {"\xff ", "\xff"},                                           // an invalid byte is content
      {" \xc2", "\xc2"},                                           // a cut-short sequence too
      {"x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, ToLowerASCIITouchesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE"), "content-type");
  EXPECT_EQ(ToLowerASCII("\xc3\x80@[`{Z"), "\xc3\x80@[`{z");  // À and the neighbours of A-Z stay
  EXPECT_EQ(ToLowerASCII(""), "");
}

}  // namespace
}  // namespace harborvault::util
