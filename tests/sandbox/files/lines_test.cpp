// read_file with offset and limit: which lines, their exact bytes, the line numbers the answer
// gives, the read limit on a line boundary, and files larger than one read chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/files/read.hpp"
#include "sandbox/files/support.hpp"
#include "util/json.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::SandboxTest;
namespace fs = std::filesystem;
using Opt = std::optional<std::int64_t>;

struct Range {
  std::string content;
  std::int64_t start, end, total;
  bool truncated = false;
};

std::string show(const Result<types::ReadFileResponse>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return json::Marshal(r.value()).value();
}

std::string show(const Range& r) {
  return json::Marshal(types::ReadFileResponse{.Content = r.content,
                                               .StartLine = r.start,
                                               .EndLine = r.end,
                                               .TotalLines = r.total,
                                               .Truncated = r.truncated})
      .value();
}

TEST_F(SandboxTest, ReadFileRangesPickLinesWithTheirExactBytes) {
  WriteFile("five.txt", "a\nb\nc\nd\ne\n");
  WriteFile("open.txt", "a\nb\nc");  // no final newline: "c" is line 3
  WriteFile("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  WriteFile("empty.txt", "");
  WriteFile("blank.txt", "\n\n");
  WriteFile("bytes.txt", "ok\n\xff\xfe\xc3\n\xe4\xb8\xad\n");
  struct Case {
    const char* file;
    Opt offset, limit;
    Range want;
  };
  const Case cases[] = {
      {"five.txt", 1, 2, {"a\nb\n", 1, 2, 5}},              // head
      {"five.txt", 0, 2, {"a\nb\n", 1, 2, 5}},              // offset 0 is line 1
      {"five.txt", std::nullopt, 2, {"a\nb\n", 1, 2, 5}},   // limit alone
      {"five.txt", 2, 3, {"b\nc\nd\n", 2, 4, 5}},           // middle
      {"five.txt", -2, std::nullopt, {"d\ne\n", 4, 5, 5}},  // tail
      {"five.txt", -3, 1, {"c\n", 3, 3, 5}},                // tail with a limit
      {"five.txt", 5, 1, {"e\n", 5, 5, 5}},                 // the last line by number
      {"five.txt", 4, 10, {"d\ne\n", 4, 5, 5}},             // limit beyond the end
      {"five.txt", 6, std::nullopt, {"", 6, 5, 5}},         // just past the end
      {"five.txt", 100, 10, {"", 6, 5, 5}},                 // far past the end
      {"five.txt", -5, std::nullopt, {"a\nb\nc\nd\ne\n", 1, 5, 5}},
      {"five.txt", -100, 2, {"a\nb\n", 1, 2, 5}},        // negative beyond the start: line 1
      {"five.txt", 0, 0, {"a\nb\nc\nd\ne\n", 1, 5, 5}},  // both 0: all, with line numbers
      {"five.txt", std::nullopt, 0, {"a\nb\nc\nd\ne\n", 1, 5, 5}},
      {"five.txt", 0, std::nullopt, {"a\nb\nc\nd\ne\n", 1, 5, 5}},
      {"open.txt", -1, std::nullopt, {"c", 3, 3, 3}},
      {"open.txt", 2, std::nullopt, {"b\nc", 2, 3, 3}},
      {"open.txt", 2, 1, {"b\n", 2, 2, 3}},
      {"open.txt", 4, std::nullopt, {"", 4, 3, 3}},
      {"crlf.txt", 2, 1, {"two\r\n", 2, 2, 3}},  // line endings kept as they are
      {"crlf.txt", -1, std::nullopt, {"three\r\n", 3, 3, 3}},
      {"empty.txt", 1, std::nullopt, {"", 1, 0, 0}},
      {"empty.txt", -5, 3, {"", 1, 0, 0}},
      {"blank.txt", 2, std::nullopt, {"\n", 2, 2, 2}},
      {"bytes.txt", 2, 1, {"\xff\xfe\xc3\n", 2, 2, 3}},  // invalid UTF-8 passes through as bytes
      {"bytes.txt", -1, std::nullopt, {"\xe4\xb8\xad\n", 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " offset " + (c.offset ? std::to_string(*c.offset) : "-") + " limit " +
                 (c.limit ? std::to_string(*c.limit) : "-"));
    EXPECT_EQ(show(service->ReadFile({c.file, c.offset, c.limit})), show(c.want));
  }
}

TEST_F(SandboxTest, ReadFileWithoutARangeAnswersAsBefore) {
  WriteFile("five.txt", "a\nb\nc\nd\ne\n");
  EXPECT_EQ(show(service->ReadFile({"five.txt"})), R"({"content":"a\nb\nc\nd\ne\n"})");
}

TEST_F(SandboxTest, ReadFileRangeRefusals) {
  WriteFile("f.txt", "x\n");
  fs::create_directory(root / "dir");
  fs::create_symlink(tmp.path() / "outside.txt", root / "out");
  struct Case {
    types::ReadFileRequest req;
    std::string want;
  };
  const Case cases[] = {
      {{"f.txt", 1, -1}, "limit cannot be negative"},
      {{"missing.txt", 1, 1}, "file not found"},
      {{"dir", -1, std::nullopt}, "failed to read file: read " + (root / "dir").string() + ": is a directory"},
      {{"out", -1, std::nullopt}, "path is outside sandbox directory"},
      {{"../f.txt", 1, std::nullopt}, "path is outside sandbox directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Path);
    EXPECT_EQ(Outcome(service->ReadFile(c.req)), c.want);
  }
}

// A range larger than the read limit ends on the last whole line within it and says so; a range
// that fits exactly is whole.
TEST_F(SandboxTest, ReadFileRangeStopsAtTheReadLimitOnALineBoundary) {
  service->SetLimits({.MaxReadBytes = 10});
  WriteFile("lines.txt", "aaaa\nbbbb\ncccc\n");
  WriteFile("exact.txt", "aaaa\nbbbb\n");
  WriteFile("long.txt", std::string(20, 'x') + "\nshort\n");
  WriteFile("open.txt", "aaaa\nbbbbbbbb");
  struct Case {
    const char* file;
    Opt offset, limit;
    Range want;
  };
  const Case cases[] = {
      {"lines.txt", 1, std::nullopt, {"aaaa\nbbbb\n", 1, 2, 3, true}},
      {"lines.txt", 2, std::nullopt, {"bbbb\ncccc\n", 2, 3, 3}},
      {"lines.txt", 1, 2, {"aaaa\nbbbb\n", 1, 2, 3}},  // the lines asked for fit exactly
      {"exact.txt", 1, std::nullopt, {"aaaa\nbbbb\n", 1, 2, 2}},
      {"long.txt", 1, std::nullopt, {"", 1, 0, 2, true}},  // not even the first line fits
      {"long.txt", -1, std::nullopt, {"short\n", 2, 2, 2}},
      {"open.txt", 1, std::nullopt, {"aaaa\n", 1, 1, 2, true}},  // a last line without '\n' is cut whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset.value_or(0)));
    EXPECT_EQ(show(service->ReadFile({c.file, c.offset, c.limit})), show(c.want));
  }
}

// Lines of many lengths over several read chunks, some crossing chunk boundaries: every range
// matches the same lines cut from the text in memory.
TEST_F(SandboxTest, ReadFileRangesAcrossChunksMatchTheText) {
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 60000; ++i) {
    std::string line =
        std::to_string(i) + std::string(static_cast<std::size_t>(i * 7919 % 53), '.') + (i % 3 == 0 ? "\r\n" : "\n");
    lines.push_back(line);
    text += line;
  }
  ASSERT_GT(text.size(), std::size_t{1} << 20);  // several read chunks
  WriteFile("big.txt", text);
  const auto total = static_cast<std::int64_t>(lines.size());
  auto expected = [&](std::int64_t first, std::int64_t count) {
    Range r{"", first, first - 1, total};
    for (std::int64_t n = first; n <= total && (count == 0 || n < first + count); ++n) {
      r.content += lines[static_cast<std::size_t>(n - 1)];
      r.end = n;
    }
    return r;
  };
  struct Case {
    std::int64_t offset, limit, first;
  };
  const Case cases[] = {{1, 3, 1},      {2, 1, 2},         {17000, 5, 17000}, {29999, 2, 29999},   {-20, 0, total - 19},
                        {-1, 0, total}, {59990, 0, 59990}, {-60000, 2, 1},    {33333, 1000, 33333}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(show(service->ReadFile({"big.txt", c.offset, c.limit})), show(expected(c.first, c.limit)));
  }
}

// A pipe cannot be read twice: what it holds is read once and the range cut from that.
TEST_F(SandboxTest, ReadFileRangeOfAPipe) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  int keep = ::open((root / "pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  ASSERT_EQ(::write(keep, "1\n2\n3\n", 6), 6);
  EXPECT_EQ(show(service->ReadFile({"pipe", -2, std::nullopt})), show(Range{"2\n3\n", 2, 3, 3}));
  ::close(keep);
}

TEST(CountNewlines, CountsEveryNewlineWhateverTheAlignment) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i * 31 % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
  for (std::size_t start : {0, 1, 5, 15, 16, 17}) {
    for (std::size_t size : {0, 1, 15, 16, 17, 4095, 4096, 9000}) {
      std::size_t want = 0;
      for (std::size_t i = start; i < start + size; ++i) want += text[i] == '\n';
      EXPECT_EQ(sandbox::files::CountNewlines(text.data() + start, size), want) << start << " " << size;
    }
  }
  // Only newlines: more than a byte counter holds before it is summed.
  const std::string newlines(100000, '\n');
  EXPECT_EQ(sandbox::files::CountNewlines(newlines.data(), newlines.size()), newlines.size());
}

}  // namespace
}  // namespace harborvault
