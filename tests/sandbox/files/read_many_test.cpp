// read_multiple_files: one answer per path in the order asked, failures beside successes, and the
// bound on what the contents may add up to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/files/support.hpp"
#include "util/json.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::OverReadLimit;
using testutil::SandboxTest;
namespace fs = std::filesystem;

std::string notRead(std::int64_t limit) {
  return "not read: with the files before it the answer would pass the read limit of " + std::to_string(limit) +
         " bytes; read it on its own";
}

// path, then "=content" or "!error", one per line.
std::string show(const Result<types::ReadMultipleFilesResponse>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const types::FileContent& f : r->Files) {
    out += f.Path + (f.Content ? "=" + *f.Content : "!" + f.Error) + "\n";
    EXPECT_NE(f.Content.has_value(), !f.Error.empty()) << f.Path;  // one or the other, never both
  }
  return out;
}

TEST_F(SandboxTest, ReadMultipleFilesAnswersEachPathOnItsOwn) {
  WriteFile("a.txt", "A");
  WriteFile("sub/b.txt", "B");
  WriteFile("empty.txt", "");
  fs::create_directory(root / "dir");
  WriteFile("../outside.txt", "secret");
  fs::create_symlink(tmp.path() / "outside.txt", root / "link-out");
  const std::vector<std::string> paths = {"a.txt", "missing.txt", "../outside.txt", "sub/b.txt", "link-out", "dir",
                                          "",      "empty.txt",   " a.txt",         "a.txt"};
  Result<types::ReadMultipleFilesResponse> got = service->ReadMultipleFiles({paths});
  EXPECT_EQ(show(got),
            "a.txt=A\n"
            "missing.txt!file not found\n"
            "../outside.txt!path is outside sandbox directory\n"
            "sub/b.txt=B\n"
            "link-out!path is outside sandbox directory\n"
            "dir!failed to read file: read " +
                (root / "dir").string() +
                ": is a directory\n"
                "!invalid path\n"
                "empty.txt=\n"
                " a.txt=A\n"  // the path as sent, not as cleaned
                "a.txt=A\n");
  // An empty file keeps its empty content; a failed one has no content member at all.
  ASSERT_TRUE(got.ok());
  std::string text = json::Marshal(got.value()).value();
  EXPECT_NE(text.find(R"({"path":"empty.txt","content":""})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"path":"missing.txt","error":"file not found"})"), std::string::npos) << text;
}

TEST_F(SandboxTest, ReadMultipleFilesRefusesNoPathsAndTooMany) {
  EXPECT_EQ(Outcome(service->ReadMultipleFiles({})), "paths list cannot be empty");
  EXPECT_EQ(Outcome(service->ReadMultipleFiles({std::vector<std::string>{}})), "paths list cannot be empty");
  EXPECT_EQ(Outcome(service->ReadMultipleFiles({std::vector<std::string>(101, "a.txt")})),
            "paths count exceeds maximum allowed count of 100");
  WriteFile("a.txt", "A");
  Result<types::ReadMultipleFilesResponse> hundred =
      service->ReadMultipleFiles({std::vector<std::string>(100, "a.txt")});
  ASSERT_TRUE(hundred.ok()) << hundred.error().message();
  EXPECT_EQ(hundred->Files.size(), 100u);
}

// Each file obeys the read limit as read_file does, and together they stay within it: a file that
// would pass it beside the ones before is left for a call of its own, and a smaller one after it
// is still read.
TEST_F(SandboxTest, ReadMultipleFilesKeepsTheContentsWithinTheReadLimit) {
  service->SetLimits({.MaxReadBytes = 10});
  WriteFile("six1", "123456");
  WriteFile("six2", "abcdef");
  WriteFile("four", "wxyz");
  WriteFile("big", std::string(11, 'x'));
  WriteFile("one", "!");
  Result<types::ReadMultipleFilesResponse> got =
      service->ReadMultipleFiles({std::vector<std::string>{"six1", "six2", "big", "four", "one"}});
  EXPECT_EQ(show(got),
            "six1=123456\n"
            "six2!" +
                notRead(10) +
                "\n"
                "big!" +
                OverReadLimit("11", 10) +
                "\n"
                "four=wxyz\n"
                "one!" +
                notRead(10) + "\n");
}

}  // namespace
}  // namespace harborvault
