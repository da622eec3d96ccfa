/*
 * Runs directory listing and name search against real files in a temporary sandbox. The listing
 * tests come first and each builds the files it needs, while the search tests share one tree made
 * by a fixture constructor. Results are mostly compared as lists of paths, so order and spelling
 * are checked together. Both answers hold an optional list: an empty directory gives a present but
 * empty one, and a search without matches gives none.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sandbox/files/support.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::SandboxTest;
namespace fs = std::filesystem;

// An absent list and an empty one both come out as an empty vector, so a test that cares about the
// difference has to check has_value() itself.
std::vector<std::string> Paths(const std::optional<std::vector<types::FileInfo>>& files) {
  std::vector<std::string> out;
  if (files) {
    for (const types::FileInfo& f : *files) out.push_back(f.Path);
  }
  return out;
}

// Byte order puts 'B' (0x42) before '_' (0x5F), 'a' (0x61) and 'b' (0x62). An order that ignores
// case would bring B.txt next to b.txt and fail here.
TEST_F(SandboxTest, ListDirDescribesEachEntryInByteOrder) {
  WriteFile("b.txt", "12345");
  WriteFile("B.txt", "1");
  WriteFile("_under", "");
  // Creates the directory through its content. The listing must still count four entries, since
  // inner lies one level too deep.
  WriteFile("a dir/inner", "x");
  // Both modes are set outright so that the umask has no say in the strings below: 0640 reads
  // "-rw-r-----", 0750 on a directory "drwxr-x---".
  fs::permissions(root / "b.txt", fs::perms(0640));
  fs::permissions(root / "a dir", fs::perms(0750));
  auto listed = service->ListDir({"."});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_TRUE(listed->Files.has_value());
  const auto& files = *listed->Files;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Name, "B.txt");
  EXPECT_EQ(files[1].Name, "_under");
  EXPECT_EQ(files[2].Name, "a dir");
  EXPECT_EQ(files[3].Name, "b.txt");
  EXPECT_EQ(Paths(listed->Files), (std::vector<std::string>{"B.txt", "_under", "a dir", "b.txt"}));
  EXPECT_TRUE(files[2].IsDir);
  EXPECT_EQ(files[2].Mode, "drwxr-x---");
  EXPECT_FALSE(files[3].IsDir);
  EXPECT_EQ(files[3].Size, 5);
  EXPECT_EQ(files[3].Mode, "-rw-r-----");
  struct stat st;
  ASSERT_EQ(::stat((root / "b.txt").c_str(), &st), 0);
  // Compares to the nanosecond: 2 s and 5 ns would be 2000000005. The cast comes before the
  // multiplication, so the product is computed in 64 bits.
  EXPECT_EQ(files[3].ModTime.UnixNanos(), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_FALSE(files[3].ModTime.IsZero());
  EXPECT_EQ(log.Lines().size(), 0u);
}

TEST_F(SandboxTest, ListDirPathsKeepTheRequestText) {
  WriteFile("src/a.txt", "x");
  WriteFile("src/b/c.txt", "x");
  struct Case {
    const char* request;
    std::vector<std::string> paths;
  };
  // The leading space and leading slash survive in the answers, but "./", a doubled slash and a
  // trailing slash are folded away: "./src//b" answers "src/b/c.txt".
  const Case cases[] = {
      {" src", {" src/a.txt", " src/b"}},  // resolves to 'src', but answers in the client's words
      {"src/", {"src/a.txt", "src/b"}},
      {"./src//b", {"src/b/c.txt"}},
      {"/src", {"/src/a.txt", "/src/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto listed = service->ListDir({c.request});
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(Paths(listed->Files), c.paths);
  }
}

TEST_F(SandboxTest, ListDirOfAnEmptyDirectoryIsAnEmptyListNotNull) {
  fs::create_directories(root / "empty");
  auto listed = service->ListDir({"empty"});
  ASSERT_TRUE(listed.ok());
  // Checked apart from emptiness because Paths() would give the same result for a missing list.
  ASSERT_TRUE(listed->Files.has_value());
  EXPECT_TRUE(listed->Files->empty());
}

TEST_F(SandboxTest, ListDirFailures) {
  WriteFile("f.txt", "x");
  EXPECT_EQ(Outcome(service->ListDir({"missing"})), "file not found");
  // This message carries the absolute path under the root, unlike the two beside it.
  EXPECT_EQ(Outcome(service->ListDir({"f.txt"})),
            "failed to read directory: readdirent " + (root / "f.txt").string() + ": not a directory");
  EXPECT_EQ(Outcome(service->ListDir({"../"})), "path is outside sandbox directory");
}

// The names are picked for the patterns: "[x].txt" and "*" contain pattern characters literally,
// B.txt tests case and order, and top.txt lies outside src, so a search starting there must not
// report it.
class SearchTest : public SandboxTest {
 protected:
  SearchTest() {
    WriteFile("top.txt", "t");
    WriteFile("src/a/b.txt", "bb");
    WriteFile("src/a/c.md", "c");
    WriteFile("src/z.txt", "z");
    WriteFile("src/notes.txt/inside.txt", "i");  // a directory whose name matches
    WriteFile("src/B.txt", "B");
    WriteFile("src/[x].txt", "brackets");
    WriteFile("src/*", "star");
  }
};

// A directory that matches is reported and still descended into, as notes.txt shows. One that does
// not match, like a, is descended into at its own place in the order.
TEST_F(SearchTest, FindsNamesBelowThePathWithRootRelativePaths) {
  auto found = service->Search({"src", "*.txt"});
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Depth first, each directory before its content, names in byte order.
  EXPECT_EQ(Paths(found->Files), (std::vector<std::string>{"src/B.txt", "src/[x].txt", "src/a/b.txt", "src/notes.txt",
                                                           "src/notes.txt/inside.txt", "src/z.txt"}));
  const auto& files = *found->Files;
  EXPECT_EQ(files[2].Name, "b.txt");
  EXPECT_EQ(files[2].Size, 2);
  EXPECT_FALSE(files[2].IsDir);
  EXPECT_TRUE(files[3].IsDir);
  EXPECT_EQ(files[3].Mode.front(), 'd');
}

TEST_F(SearchTest, PatternLanguageAndStartPoints) {
  struct Case {
    const char* path;
    const char* pattern;
    std::vector<std::string> paths;
  };
  // Patterns are matched against the last name alone, so "b.*" finds src/a/b.txt. "?" takes
  // exactly one character, which leaves out "[x].txt" with its three before the dot, and
  // "[^a-z].txt" leaves it out for the same reason. The doubled backslashes are C++ escapes: the
  // service receives \*, which matches only the file named "*".
  const Case cases[] = {
      {".", "top.txt", {"top.txt"}},
      {".", "box", {"."}},  // the start itself is a candidate, under the root folder's name
      {"src", "src", {"src"}},
      {"src/a/b.txt", "b.*", {"src/a/b.txt"}},  // a file as the start
      {"src", "?.txt", {"src/B.txt", "src/a/b.txt", "src/z.txt"}},
      {"src", "[a-c].*", {"src/a/b.txt", "src/a/c.md"}},
      {"src", "[^a-z].txt", {"src/B.txt"}},
      {"src", "\\[x\\].txt", {"src/[x].txt"}},
      {"src", "\\*", {"src/*"}},
      {"src", "*.TXT", {}},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.pattern);
    auto found = service->Search({c.path, c.pattern});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(Paths(found->Files), c.paths);
  }
}

TEST_F(SearchTest, NothingFoundIsNullNotAnError) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  // Unlike a listing, a search from a missing start succeeds, so a client cannot tell it from a
  // search that matched nothing.
  const Case cases[] = {
      {"src", "[a"},      // malformed: matches nothing, reported as nothing
      {"src", "a\\"},     // trailing escape
      {"missing", "*"},   // a start that does not exist
      {"src", "*.none"},  // no name matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.pattern);
    auto found = service->Search({c.path, c.pattern});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_FALSE(found->Files.has_value());
  }
  // A start outside the root remains an error and is not folded into "nothing found".
  EXPECT_EQ(Outcome(service->Search({"../x", "*"})), "path is outside sandbox directory");
}

}  // namespace
}  // namespace harborvault
