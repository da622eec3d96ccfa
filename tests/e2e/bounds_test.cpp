// The bounds of one call's answer as the built binary keeps them, over standard input and output
// and over the HTTP endpoint: a whole-file read past the read limit is refused with both sizes, the
// largest allowed read is answered within the reply limit, listings and searches stop at the entry
// limit and say so, and a reply over the reply limit is an error after which the connection serves on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "e2e/e2e_util.hpp"
#include "e2e/transports.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::size_t kBigFile = 5347737;     // 5.1 MiB: over the default read limit
constexpr std::size_t kReadLimit = 4194304;   // the default read limit, 4 MiB
constexpr std::size_t kReplyLimit = 9437184;  // the default reply limit, 9 MiB
constexpr std::size_t kWideEntries = 100000;
constexpr std::size_t kEntryLimit = 10000;

// One sandbox for the whole suite.
class Box {
 public:
  Box() {
    root = tmp.path() / "box";
    fs::create_directories(root / "wide");
    fs::create_directories(root / "small");
    std::ofstream(root / "big.bin", std::ios::binary) << std::string(kBigFile, 'b');
    // Exactly the read limit of plain lines; every line feed is escaped on its way out.
    std::string text;
    for (std::size_t i = 0; text.size() < kReadLimit; ++i) text += "line " + std::to_string(i) + " of the text file\n";
    text.resize(kReadLimit);
    text.back() = '\n';
    std::ofstream(root / "text.txt", std::ios::binary) << text;
    textContent = text;
    std::ofstream(root / "mid.txt", std::ios::binary) << std::string(200000, 'm');
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) std::ofstream(root / "small" / n) << "x";
  }
  // A hundred thousand empty files, made only for the tests that list them.
  void MakeWide() {
    if (wideMade) return;
    wideMade = true;
    char name[32];
    for (std::size_t i = 0; i < kWideEntries; ++i) {
      std::snprintf(name, sizeof name, "f%06zu.txt", i);
      int fd = ::open((root / "wide" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
  }
  bool wideMade = false;
  testutil::TempDir tmp;
  fs::path root;
  std::string textContent;
};

enum class Kind { Stdio, HttpJSON, HttpEvents };

class BoundsTest : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() { box = new Box(); }
  static void TearDownTestSuite() {
    delete box;
    box = nullptr;
  }

  std::unique_ptr<Transport> start(const std::vector<std::string>& extra = {}) {
    if (GetParam() == Kind::Stdio) return std::make_unique<StdioTransport>(box->root, extra);
    auto h = std::make_unique<HttpTransport>(box->root, extra, GetParam() == Kind::HttpEvents);
    EXPECT_TRUE(h->ready);
    return h;
  }
  static std::string networkPrefix() { return GetParam() == Kind::Stdio ? "" : "failed to call tool: "; }

  static Box* box;
};
Box* BoundsTest::box = nullptr;

TEST_P(BoundsTest, AReadPastTheReadLimitIsRefusedWithBothSizes) {
  auto t = start();
  Answer a = t->Call("read_file", R"({"path":"big.bin"})");
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.message, networkPrefix() +
                           "failed to read file: file is 5347737 bytes, over the read limit of 4194304 bytes; the "
                           "server's -max-read-bytes option sets the limit; read_file reads part of a file with "
                           "offset and limit");
  // The same connection reads the largest file allowed, whole, within the reply limit.
  Answer text = t->Call("read_file", R"({"path":"text.txt"})");
  ASSERT_FALSE(text.failed) << text.message;
  ASSERT_TRUE(text.hasRecord);
  EXPECT_EQ(text.record.at("content").as_string(), box->textContent);
  EXPECT_LE(text.bytes, kReplyLimit);
  if (GetParam() == Kind::Stdio) {
    EXPECT_GT(text.bytes, 2 * kReadLimit);  // the text item and the record
  }
}

TEST_P(BoundsTest, ListingsAndSearchesStopAtTheEntryLimit) {
  ASSERT_NO_FATAL_FAILURE(box->MakeWide());
  auto t = start();
  for (const char* call : {"list_directory", "search_files"}) {
    SCOPED_TRACE(call);
    std::string wideArgs =
        std::string(call) == "list_directory" ? R"({"path":"wide"})" : R"({"path":"wide","pattern":"*.txt"})";
    Answer cut = t->Call(call, wideArgs);
    ASSERT_FALSE(cut.failed) << cut.message;
    ASSERT_TRUE(cut.hasRecord);
    EXPECT_EQ(cut.record.at("files").as_array().size(), kEntryLimit);
    ASSERT_TRUE(cut.record.contains("truncated"));
    EXPECT_EQ(cut.record.at("truncated"), true);
    EXPECT_LE(cut.bytes, kReplyLimit);

    std::string smallArgs =
        std::string(call) == "list_directory" ? R"({"path":"small"})" : R"({"path":"small","pattern":"*.txt"})";
    Answer whole = t->Call(call, smallArgs);
    ASSERT_FALSE(whole.failed) << whole.message;
    EXPECT_EQ(whole.record.at("files").as_array().size(), 3u);
    EXPECT_FALSE(whole.record.contains("truncated"));
  }
}

TEST_P(BoundsTest, AReplyOverTheReplyLimitIsAnErrorAndTheConnectionServesOn) {
  auto t = start({"-max-reply-bytes=100000"});
  Answer a = t->Call("read_file", R"({"path":"mid.txt"})");
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.message.rfind(networkPrefix() + "reply is ", 0), 0u) << a.message;
  EXPECT_NE(a.message.find(" bytes once encoded, over the reply limit of 100000 bytes"), std::string::npos)
      << a.message;
  Answer small = t->Call("read_file", R"({"path":"small/a.txt"})");
  ASSERT_FALSE(small.failed) << small.message;
  EXPECT_EQ(small.record.at("content").as_string(), "x");
}

INSTANTIATE_TEST_SUITE_P(Transports, BoundsTest, ::testing::Values(Kind::Stdio, Kind::HttpJSON, Kind::HttpEvents),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return std::string(i.param == Kind::Stdio      ? "Stdio"
                                              : i.param == Kind::HttpJSON ? "HttpJSON"
                                                                          : "HttpEvents");
                         });

}  // namespace
}  // namespace harborvault::e2e
