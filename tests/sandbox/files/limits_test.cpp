// The bounds on what one file operation hands back: the whole-file read limit and the entry limit
// of listings and searches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(SandboxTest, ReadFileAnswersUpToTheLimitAndRefusesPastIt) {
  service->SetLimits({.MaxReadBytes = 1000});
  struct Case {
    std::size_t size;
    bool answered;
  };
  for (const Case& c : {Case{0, true}, Case{999, true}, Case{1000, true}, Case{1001, false}}) {
    SCOPED_TRACE(c.size);
    WriteFile("f.txt", std::string(c.size, 'x'));
    auto got = service->ReadFile({"f.txt"});
    if (c.answered) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Content.size(), c.size);
    } else {
      EXPECT_EQ(Outcome(got), OverReadLimit(std::to_string(c.size), 1000));
    }
  }
}

// A terabyte-sized sparse file: reading any of it would take minutes and the memory with it, so an
// answer at once shows the refusal came from the size alone.
TEST_F(SandboxTest, ReadFileRefusesFromTheSizeBeforeReading) {
  {
    int fd = ::open((root / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  EXPECT_EQ(Outcome(service->ReadFile({"sparse"})), OverReadLimit("1099511627776", 4194304));
  EXPECT_EQ(service->Limits().MaxReadBytes, 4194304);  // the default
}

// A pipe has no size to refuse by: what it holds is read up to the limit and no further.
TEST_F(SandboxTest, ReadFileOfAPipeStopsAtTheLimit) {
  service->SetLimits({.MaxReadBytes = 5000});
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  int keep = ::open((root / "pipe").c_str(), O_RDWR | O_NONBLOCK);  // holds the data between reads
  ASSERT_GE(keep, 0);
  ASSERT_EQ(::write(keep, std::string(4000, 'a').data(), 4000), 4000);
  auto small = service->ReadFile({"pipe"});
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->Content, std::string(4000, 'a'));

  ASSERT_EQ(::write(keep, std::string(6000, 'b').data(), 6000), 6000);
  EXPECT_EQ(Outcome(service->ReadFile({"pipe"})), OverReadLimit("more than 5000", 5000));
  ::close(keep);
}

TEST_F(SandboxTest, SetLimitsKeepsTheCurrentValueForZero) {
  service->SetLimits({.MaxReadBytes = 7, .MaxEntries = 9});
  service->SetLimits({.MaxReadBytes = 0, .MaxEntries = -1});
  EXPECT_EQ(service->Limits().MaxReadBytes, 7);
  EXPECT_EQ(service->Limits().MaxEntries, 9);
}

std::vector<std::string> Names(const std::optional<std::vector<types::FileInfo>>& files) {
  std::vector<std::string> out;
  if (files) {
    for (const types::FileInfo& f : *files) out.push_back(f.Name);
  }
  return out;
}

// Cut at the limit, the answer says so; exactly at the limit it is whole, and its JSON has no
// "truncated" member at all.
TEST_F(SandboxTest, ListDirStopsAtTheEntryLimitAndSaysSo) {
  service->SetLimits({.MaxEntries = 3});
  for (const char* n : {"e", "d", "c", "b", "a"}) WriteFile(fs::path("five") / n, "x");
  for (const char* n : {"c", "b", "a"}) WriteFile(fs::path("three") / n, "x");

  auto cut = service->ListDir({"five"});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(Names(cut->Files), (std::vector<std::string>{"a", "b", "c"}));  // the first in byte order
  EXPECT_TRUE(cut->Truncated);
  EXPECT_NE(json::Marshal(*cut).value().find(R"(,"truncated":true})"), std::string::npos);

  auto whole = service->ListDir({"three"});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(Names(whole->Files), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(json::Marshal(*whole).value().find("truncated"), std::string::npos);
}

TEST_F(SandboxTest, SearchStopsAtTheEntryLimitAndSaysSo) {
  service->SetLimits({.MaxEntries = 2});
  WriteFile("a/1.txt", "x");
  WriteFile("a/sub/2.txt", "x");
  WriteFile("a/sub/3.txt", "x");
  WriteFile("b/1.txt", "x");
  WriteFile("b/2.txt", "x");
  WriteFile("b/other.md", "x");

  auto cut = service->Search({"a", "*.txt"});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(Names(cut->Files), (std::vector<std::string>{"1.txt", "2.txt"}));
  EXPECT_TRUE(cut->Truncated);

  auto whole = service->Search({"b", "*.txt"});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(Names(whole->Files), (std::vector<std::string>{"1.txt", "2.txt"}));
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(json::Marshal(*whole).value().find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace harborvault
