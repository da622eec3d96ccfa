// search_content on real files in a temporary sandbox: what is found, what is skipped, how the
// answer is cut, and how a call's end stops it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/files/support.hpp"
#include "util/json.hpp"

namespace harborvault {
namespace {

using namespace std::chrono_literals;
using namespace types;
using testutil::Outcome;
using testutil::SandboxTest;
using testutil::TempDir;
namespace fs = std::filesystem;

// Sets only the path and the pattern; the other fields keep their defaults, which many tests rely
// on, such as content output and a cap of 200 results.
SearchContentRequest Req(std::string path, std::string pattern) {
  SearchContentRequest r;
  r.Path = std::move(path);
  r.Pattern = std::move(pattern);
  return r;
}

// "path:line:text" for each match, to compare whole answers in one line of a table.
std::vector<std::string> Lines(const SearchContentResponse& resp) {
  std::vector<std::string> out;
  // An absent list and an empty one both give an empty vector, so a test that must tell them apart
  // has to look at has_value() itself.
  if (resp.Matches) {
    for (const ContentMatch& m : *resp.Matches) out.push_back(m.Path + ":" + std::to_string(m.Line) + ":" + m.Text);
  }
  return out;
}

using Strings = std::vector<std::string>;

// Each test in this group starts from these five files, written before its body runs. Searches of
// "." see all of them, so another file here with "Helper(" in it changes several expected answers,
// among them the four lines counted at the end of the bad-request test.
class ContentSearchTest : public SandboxTest {
 protected:
  ContentSearchTest() {
    WriteFile("src/main.cpp", "#include <vector>\nint main() {\n  return Helper(2);\n}\n");
    WriteFile("src/util/helper.cpp", "int Helper(int x) {\n  return x * 2;  // helper\n}\n");
    WriteFile("src/util/helper.h", "int Helper(int x);\n");
    WriteFile("docs/notes.md", "Helper docs\nHELPER shouting\n");
    WriteFile("build/gen.cpp", "int Helper(int);\n");
  }

  // Unwraps an answer that should succeed. gtest's ASSERT macros cannot be used in a function that
  // returns a value, so a failure is recorded with EXPECT and an empty response goes back. The
  // message is evaluated only on failure, so error() is not called on a good result.
  SearchContentResponse Ok(const SearchContentRequest& req) {
    Result<SearchContentResponse> got = service->SearchContent(req);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? std::move(got).value() : SearchContentResponse{};
  }
};

TEST_F(ContentSearchTest, FindsLinesByLiteralRegexCaseAndGlobs) {
  struct Case {
    const char* name;
    SearchContentRequest req;
    Strings want;
  };
  auto with = [](SearchContentRequest r, auto change) {
    change(r);
    return r;
  };
  // As a regex, "x * 2" means an x, any number of spaces, one more space and a 2. The source has
  // an asterisk in between, so only the literal row finds it. A glob without a slash is held
  // against names at any depth, one with a slash against the path relative to the searched
  // directory.
  const Case cases[] = {
      {"regex over the whole tree, in path order",
       Req(".", R"(Helper\(\w)"),
       {"build/gen.cpp:1:int Helper(int);", "src/main.cpp:3:  return Helper(2);",
        "src/util/helper.cpp:1:int Helper(int x) {", "src/util/helper.h:1:int Helper(int x);"}},
      {"literal: regex characters are plain",
       with(Req("src", "x * 2"), [](auto& r) { r.Literal = true; }),
       {"src/util/helper.cpp:2:  return x * 2;  // helper"}},
      {"the same text as a regex means something else", Req("src", "x * 2"), {}},
      {"case matters by default", Req("docs", "HELPER"), {"docs/notes.md:2:HELPER shouting"}},
      {"ignore_case",
       with(Req("docs", "helper"), [](auto& r) { r.IgnoreCase = true; }),
       {"docs/notes.md:1:Helper docs", "docs/notes.md:2:HELPER shouting"}},
      {"ignore_case with literal",
       with(Req("docs", "helper S"), [](auto& r) { r.IgnoreCase = r.Literal = true; }),
       {"docs/notes.md:2:HELPER shouting"}},
      {"^ and $ hold on every line", Req("src", "^}$"), {"src/main.cpp:4:}", "src/util/helper.cpp:3:}"}},
      {"include by name at any depth",
       with(Req(".", "Helper"), [](auto& r) { r.Include = Strings{"*.h"}; }),
       {"src/util/helper.h:1:int Helper(int x);"}},
      {"include by path relative to path, ** across directories",
       with(Req("src", "Helper"), [](auto& r) { r.Include = Strings{"**/*.cpp"}; }),
       {"src/main.cpp:3:  return Helper(2);", "src/util/helper.cpp:1:int Helper(int x) {"}},
      {"include by path: * stays in one directory",
       with(Req("src", "Helper"), [](auto& r) { r.Include = Strings{"util/*"}; }),
       {"src/util/helper.cpp:1:int Helper(int x) {", "src/util/helper.h:1:int Helper(int x);"}},
      {"include picks files only: a directory's name does not select it",
       with(Req(".", "Helper"), [](auto& r) { r.Include = Strings{"util"}; }),
       {}},
      {"an excluded directory is not entered",
       with(Req(".", "Helper\\("),
            [](auto& r) {
              // "util" has no slash, so it drops src/util although that lies one level down, and
              // both helper files go with it. They and build/gen.cpp contain the pattern too; only
              // the exclusions leave main.cpp alone in the answer.
              r.Exclude = Strings{"build", "util"};
            }),
       {"src/main.cpp:3:  return Helper(2);"}},
      {"exclude by path",
       with(Req(".", "Helper\\("),
            [](auto& r) {
              r.Exclude = Strings{"src/**/*.cpp", "build/*"};
            }),
       {"src/util/helper.h:1:int Helper(int x);"}},
      {"exclude wins over include",
       with(Req(".", "Helper"),
            [](auto& r) {
              r.Include = Strings{"*.cpp"};
              r.Exclude = Strings{"gen.cpp"};
            }),
       {"src/main.cpp:3:  return Helper(2);", "src/util/helper.cpp:1:int Helper(int x) {"}},
      {"a file as path, globs or not",
       with(Req("src/main.cpp", "main"), [](auto& r) { r.Include = Strings{"*.h"}; }),
       {"src/main.cpp:2:int main() {"}},
      {"a match never runs across lines", Req(".", R"(vector>\sint)"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(Ok(c.req)), c.want);
  }
}

TEST_F(ContentSearchTest, ContextStopsAtTheFilesStartAndEnd) {
  WriteFile("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");  // no final line break
  struct Case {
    const char* pattern;
    std::int64_t context;
    Strings before, after;
  };
  // Context is clipped, not padded: for ^2$ with 3 lines asked, only "1" exists before it, while
  // "3", "4" and "5" follow. The rows for 9 and 10 also show that the last line counts although no
  // line break closes it.
  const Case cases[] = {
      {"^1$", 2, {}, {"2", "3"}},
      {"^2$", 3, {"1"}, {"3", "4", "5"}},
      {"^9$", 2, {"7", "8"}, {"10"}},
      {"^10$", 10, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}},
      {"^5$", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    SearchContentRequest req = Req("ten.txt", c.pattern);
    req.Context = c.context;
    SearchContentResponse got = Ok(req);
    ASSERT_EQ(got.Matches->size(), 1u);
    EXPECT_EQ((*got.Matches)[0].Before, c.before);
    EXPECT_EQ((*got.Matches)[0].After, c.after);
  }
  // Each match carries its own context, even where two overlap.
  SearchContentRequest both = Req("ten.txt", "^[45]$");
  both.Context = 1;
  SearchContentResponse got = Ok(both);
  ASSERT_EQ(got.Matches->size(), 2u);
  EXPECT_EQ((*got.Matches)[0].After, Strings{"5"});
  EXPECT_EQ((*got.Matches)[1].Before, Strings{"4"});
}

TEST_F(ContentSearchTest, LineNumbersAndContextHoldAcrossTheBlocksOfALargeFile) {
  // Long enough to be read in several blocks, with matches on both sides of every block edge.
  std::string text;
  // 400000 lines of about 12 bytes make some 4.7 MB, and a mark on every 25000th line gives 16
  // matches, the last of them on the final line.
  const int kLines = 400000;
  for (int i = 1; i <= kLines; ++i) text += "line " + std::to_string(i) + (i % 25000 == 0 ? " MARK\n" : "\n");
  WriteFile("big.log", text);
  SearchContentRequest req = Req("big.log", "MARK");
  req.Context = 2;
  req.MaxResults = 1000;
  SearchContentResponse got = Ok(req);
  ASSERT_EQ(got.Matches->size(), static_cast<std::size_t>(kLines / 25000));
  for (std::size_t i = 0; i < got.Matches->size(); ++i) {
    const ContentMatch& m = (*got.Matches)[i];
    const int n = static_cast<int>(25000 * (i + 1));
    SCOPED_TRACE(n);
    EXPECT_EQ(m.Line, n);
    EXPECT_EQ(m.Text, "line " + std::to_string(n) + " MARK");
    EXPECT_EQ(m.Before, (Strings{"line " + std::to_string(n - 2), "line " + std::to_string(n - 1)}));
    if (n < kLines) EXPECT_EQ(m.After, (Strings{"line " + std::to_string(n + 1), "line " + std::to_string(n + 2)}));
  }
  EXPECT_TRUE(got.Matches->back().After.empty());
  // A match on every line, so that matches fall on the exact edges of the blocks too.
  SearchContentRequest every = Req("big.log", "^line \\d+");
  // One file gives one entry however often it matches. The 400000 matches are far above the result
  // cap, yet the count is complete, because in this output the cap applies to files.
  every.Output = "count";
  SearchContentResponse counted = Ok(every);
  ASSERT_EQ(counted.Counts->size(), 1u);
  EXPECT_EQ((*counted.Counts)[0].Count, kLines);
}

TEST_F(ContentSearchTest, TheThreeOutputsAndMaxResults) {
  WriteFile("many/a.txt", "x\nx\nx\n");
  WriteFile("many/b.txt", "x\n");
  WriteFile("many/c.txt", "y\n");
  WriteFile("many/d.txt", "x\nx\n");
  struct Case {
    const char* output;
    std::int64_t max;
    Strings want;  // content: path:line; files: path; count: path=count
    bool truncated;
  };
  // Six lines match in three files. A content cap of 6 is reached exactly with nothing missing, so
  // Truncated stays false; at 5 one match is left out and it turns true. For files and count the
  // cap is on files: count with 3 covers all six matches in three entries, and count with 1 still
  // gives a.txt its full 3.
  const Case cases[] = {
      {"content",
       200,
       {"many/a.txt:1", "many/a.txt:2", "many/a.txt:3", "many/b.txt:1", "many/d.txt:1", "many/d.txt:2"},
       false},
      {"content",
       6,
       {"many/a.txt:1", "many/a.txt:2", "many/a.txt:3", "many/b.txt:1", "many/d.txt:1", "many/d.txt:2"},
       false},
      {"content", 5, {"many/a.txt:1", "many/a.txt:2", "many/a.txt:3", "many/b.txt:1", "many/d.txt:1"}, true},
      {"content", 2, {"many/a.txt:1", "many/a.txt:2"}, true},
      {"files", 200, {"many/a.txt", "many/b.txt", "many/d.txt"}, false},
      {"files", 3, {"many/a.txt", "many/b.txt", "many/d.txt"}, false},
      {"files", 2, {"many/a.txt", "many/b.txt"}, true},
      {"count", 3, {"many/a.txt=3", "many/b.txt=1", "many/d.txt=2"}, false},
      {"count", 1, {"many/a.txt=3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + std::to_string(c.max));
    SearchContentRequest req = Req("many", "x");
    req.Output = c.output;
    req.MaxResults = c.max;
    SearchContentResponse got = Ok(req);
    Strings seen;
    if (got.Matches) {
      for (const ContentMatch& m : *got.Matches) seen.push_back(m.Path + ":" + std::to_string(m.Line));
    }
    if (got.Files) seen.insert(seen.end(), got.Files->begin(), got.Files->end());
    if (got.Counts) {
      for (const FileMatchCount& f : *got.Counts) seen.push_back(f.Path + "=" + std::to_string(f.Count));
    }
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(got.Truncated, c.truncated);
    // Exactly the list the output names is there, also when it is empty.
    EXPECT_EQ(got.Matches.has_value(), std::string(c.output) == "content");
    EXPECT_EQ(got.Files.has_value(), std::string(c.output) == "files");
    EXPECT_EQ(got.Counts.has_value(), std::string(c.output) == "count");
  }
  SearchContentResponse none = Ok(Req("many", "nowhere"));
  // The list asked for is written as [] when nothing matches, and the two other lists do not
  // appear as keys at all. All four files under many count as searched, though none matched.
  EXPECT_EQ(json::Marshal(none).value(), R"({"matches":[],"truncated":false,"files_searched":4})");
}

TEST_F(ContentSearchTest, SkipsBinaryFilesGitDirectoriesAndLinks) {
  fs::path secret = tmp.path() / "secret.txt";
  { std::ofstream(secret) << "needle outside\n"; }
  WriteFile("s/plain.txt", "needle\n");
  std::string binary = "needle\n";
  // The NUL comes at byte 107, after 7 bytes of the first line and 100 a's, with a match on either
  // side of it. Skipping only what follows the NUL would still report the first needle.
  binary += std::string(100, 'a') + '\0' + "needle\n";
  WriteFile("s/blob.bin", binary);
  std::string lateNul = std::string(9000, 'b') + "\nneedle late\n" + '\0';  // NUL past the first 8 KiB
  WriteFile("s/late.txt", lateNul);
  WriteFile("s/.git/config", "needle in git\n");
  WriteFile("s/sub/.git", "needle in a .git file\n");  // only directories named .git are skipped
  fs::create_symlink(secret, root / "s" / "out_link.txt");
  fs::create_symlink(tmp.path(), root / "s" / "out_dir");
  fs::create_symlink("plain.txt", root / "s" / "in_link.txt");
  SearchContentResponse got = Ok(Req("s", "needle"));
  // in_link.txt leads to a file with a match but gives no line of its own: the walk passes over
  // links even when they stay inside.
  EXPECT_EQ(Lines(got),
            (Strings{"s/late.txt:2:needle late", "s/plain.txt:1:needle", "s/sub/.git:1:needle in a .git file"}));
  EXPECT_EQ(got.FilesSearched, 3);  // the binary file is not counted
  // A link that leads out, named as the start, is refused like every other path through it.
  Result<SearchContentResponse> out = service->SearchContent(Req("s/out_link.txt", "needle"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "path is outside sandbox directory");
  Result<SearchContentResponse> outDir = service->SearchContent(Req("s/out_dir", "needle"));
  ASSERT_FALSE(outDir.ok());
  EXPECT_EQ(outDir.error().message(), "path is outside sandbox directory");
  // One that stays inside is followed when it is the start.
  EXPECT_EQ(Lines(Ok(Req("s/in_link.txt", "needle"))), Strings{"s/in_link.txt:1:needle"});
}

TEST_F(ContentSearchTest, LongLinesAreCutAndInvalidBytesFollowTheWritersRule) {
  // The line has 6 + 2500 = 2506 characters in 5006 bytes. The cut keeps 2000 characters, "needle"
  // and 1994 of the two-byte letters, and reports the other 506.
  std::string longLine = "needle";
  for (int i = 0; i < 2500; ++i) longLine += "é";  // two bytes each: characters, not bytes, are counted
  WriteFile("long.txt", "short needle\n" + longLine + "\n" + std::string(1999, 'x') + "needle\n");
  SearchContentResponse got = Ok(Req("long.txt", "needle"));
  ASSERT_EQ(got.Matches->size(), 3u);
  EXPECT_EQ((*got.Matches)[0].Text, "short needle");
  std::string cut = "needle";
  for (int i = 0; i < 1994; ++i) cut += "é";
  EXPECT_EQ((*got.Matches)[1].Text, cut + " [... 506 more characters]");
  // The match itself straddles the cut: 1999 x's and the n fill the 2000 characters, and the 5
  // left are "eedle". The line is searched whole and cut afterwards, so the match is still found.
  EXPECT_EQ((*got.Matches)[2].Text, std::string(1999, 'x') + "n [... 5 more characters]");

  WriteFile("bytes.txt", "ok\xff\xfe needle\r\nnext\r\n");
  SearchContentRequest req = Req("bytes.txt", "needle");
  req.Context = 1;
  SearchContentResponse bytes = Ok(req);
  ASSERT_EQ(bytes.Matches->size(), 1u);
  EXPECT_EQ((*bytes.Matches)[0].Text, "ok\xff\xfe needle");  // the line break's \r is not part of the text
  EXPECT_EQ((*bytes.Matches)[0].After, Strings{"next"});
  EXPECT_EQ(json::Marshal((*bytes.Matches)[0].Text).value(), "\"ok\\ufffd\\ufffd needle\"");
}

TEST_F(ContentSearchTest, BadRequestsAreRefusedWithAClearMessage) {
  auto with = [](SearchContentRequest r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    SearchContentRequest req;
    const char* message;
  };
  const Case cases[] = {
      {Req("", "x"), "invalid path"},
      {Req(".", ""), "search pattern cannot be empty"},
      {Req(".", "(unclosed"), "invalid regular expression: missing ): (unclosed"},
      {Req(".", "a{2,1001}"), "invalid regular expression: invalid repetition size: {2,1001}"},
      {Req(".", "(?<=x)y"), "invalid regular expression: invalid perl operator: (?<"},
      {Req(".", "(a)\\1"), "invalid regular expression: invalid escape sequence: \\1"},
      {Req("missing", "x"), "file not found"},
      {Req("../elsewhere", "x"), "path is outside sandbox directory"},
      {with(Req(".", "x"), [](auto& r) { r.Context = 11; }), "context must be between 0 and 10"},
      {with(Req(".", "x"), [](auto& r) { r.Context = -1; }), "context must be between 0 and 10"},
      {with(Req(".", "x"), [](auto& r) { r.MaxResults = 0; }), "max_results must be between 1 and 10000"},
      {with(Req(".", "x"), [](auto& r) { r.Output = "lines"; }), "output must be \"content\", \"files\" or \"count\""},
      {with(Req(".", "x"), [](auto& r) { r.Include = Strings{"[a"}; }),
       "invalid include pattern \"[a\": syntax error in pattern"},
      {with(Req(".", "x"),
            [](auto& r) {
              // The first pattern is valid, so the check has to go through the whole list, and the
              // message must quote the entry that is wrong.
              r.Exclude = Strings{"ok", "src/[a"};
            }),
       "invalid exclude pattern \"src/[a\": syntax error in pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Outcome(service->SearchContent(c.req)), c.message);
  }
  // The literal form of a pattern that does not compile is fine.
  SearchContentRequest literal = Req(".", "Helper(");
  literal.Literal = true;
  EXPECT_EQ(Lines(Ok(literal)).size(), 4u);
}

TEST_F(ContentSearchTest, APathologicalPatternEndsOnALongLine) {
  // Backtracking engines take exponential time here; RE2 answers at once. No time is asserted:
  // the test would hang, not fail, with such an engine.
  WriteFile("aaa.txt", std::string(100 * 1024, 'a') + "b\n");
  SearchContentResponse got = Ok(Req("aaa.txt", "(a+)+$"));
  EXPECT_TRUE(got.Matches->empty());  // the line ends in "b", not in a run of "a"
  EXPECT_EQ(got.FilesSearched, 1);
  // The same run without the b must match. This shows that the empty answer above was a true
  // non-match and not a long line being skipped.
  WriteFile("aaa.txt", std::string(100 * 1024, 'a') + "\n");
  EXPECT_EQ(Ok(Req("aaa.txt", "(a+)+$")).Matches->size(), 1u);
}

TEST_F(ContentSearchTest, ACallsEndStopsTheSearch) {
  for (int d = 0; d < 50; ++d) {
    // 50 directories with 20 files each give 1000 files with one match apiece; the numbers 200 and
    // 1000 below rest on this.
    for (int f = 0; f < 20; ++f) WriteFile("tree/d" + std::to_string(d) + "/f" + std::to_string(f), "needle\n");
  }
  // A negative timeout puts the deadline in the past before the call starts, so the outcome does
  // not depend on timing.
  Result<SearchContentResponse> expired = service->SearchContent(Req("tree", "needle"), CallContext::WithTimeout(-1ms));
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().Is(ErrDeadlineExceeded()));

  CallContext cancelled;
  cancelled.Cancel();
  Result<SearchContentResponse> stopped = service->SearchContent(Req("tree", "needle"), cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(ErrCanceled()));

  // A cancel from another thread while the walk runs: the walk looks at the context between
  // files, so it stops before the end or finishes whole; never a partial answer.
  CallContext racing;
  std::thread canceller([&] { racing.Cancel(); });
  Result<SearchContentResponse> raced = service->SearchContent(Req("tree", "needle"), racing);
  // Joined before the checks: the thread uses racing by reference, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  if (raced.ok()) {
    // A search that finishes still shows 200 of the 1000 matches, the default cap on results.
    EXPECT_EQ(raced->Matches->size(), 200u);
  } else {
    EXPECT_TRUE(raced.error().Is(ErrCanceled()));
  }
  SearchContentRequest all = Req("tree", "needle");
  all.Output = "count";
  // The default cap of 200 would cut the list of files. With this one all 1000 entries come back,
  // which shows that the tree was complete and that the stops above came from the context.
  all.MaxResults = 10000;
  Result<SearchContentResponse> whole = service->SearchContent(all);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Counts->size(), 1000u);
  EXPECT_EQ(whole->FilesSearched, 1000);
}

}  // namespace
}  // namespace harborvault
