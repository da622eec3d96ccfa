// The stdio framing over real pipes: how bytes become lines (split reads, CR LF, blank lines, an
// over-long line, the end of input in the middle of a line) and that concurrent replies never
// interleave on the wire.
#include "stdio/line_framing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace harborvault::stdio {
namespace {

// Two pipes take the place of standard input and output. The test writes to toServer and the
// framing reads readEnd; the framing writes to writeEnd and the test reads fromServer. The object
// owns all four descriptors, so the tests declare it before the LineFraming that borrows two of
// them, which is then destroyed first.
class Pipes {
 public:
  Pipes() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd = in[0];
    toServer = in[1];
    fromServer = out[0];
    writeEnd = out[1];
  }
  ~Pipes() {
    // A descriptor set to -1 was closed earlier. Whoever closes one by hand has to set it so, or
    // this loop would close the same number twice, and by then it may belong to another file.
    for (int fd : {readEnd, toServer, fromServer, writeEnd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Send(std::string_view bytes) const {
    // A write to a pipe may take just part of the bytes, so the loop drops what was taken and
    // sends the rest.
    while (!bytes.empty()) {
      ssize_t n = ::write(toServer, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    ::close(toServer);
    toServer = -1;
  }
  int readEnd = -1, toServer = -1, fromServer = -1, writeEnd = -1;
};

struct Got {
  LineFraming::ReadStatus status;
  std::string line;
};

// Collects results until the input ends or fails, and both look the same to the caller: the list
// stops. TooLong and Woken are kept as entries. The writing end must get closed, or the last
// ReadLine waits for ever.
std::vector<Got> readAll(LineFraming& conn) {
  std::vector<Got> out;
  for (;;) {
    std::string_view line;
    LineFraming::ReadStatus st = conn.ReadLine(line, nullptr);
    if (st == LineFraming::ReadStatus::EndOfInput || st == LineFraming::ReadStatus::Failed) return out;
    out.push_back({st, std::string(line)});
  }
}

using RS = LineFraming::ReadStatus;

TEST(StdioFraming, BytesBecomeLines) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // written one after another, the input closed after them
    std::size_t limit;
    std::vector<Got> want;
  };
  // The limit counts the bytes before the newline: "01234567" is 8 bytes and passes a limit of 8.
  const Case cases[] = {
      {"a line split across many writes", {"{\"a\"", ":", "1}", "\n"}, 1024, {{RS::Line, "{\"a\":1}"}}},
      {"two lines in one write", {"one\ntwo\n"}, 1024, {{RS::Line, "one"}, {RS::Line, "two"}}},
      {"CR LF ends a line like LF", {"one\r\ntwo\r\n"}, 1024, {{RS::Line, "one"}, {RS::Line, "two"}}},
      {"a CR inside a line stays", {"a\rb\n"}, 1024, {{RS::Line, "a\rb"}}},
      {"blank lines are lines", {"\n\n x\n"}, 1024, {{RS::Line, ""}, {RS::Line, ""}, {RS::Line, " x"}}},
      {"the end of input in the middle of a line", {"one\ntw", "o"}, 1024, {{RS::Line, "one"}, {RS::Line, "two"}}},
      {"a line of exactly the limit passes", {"01234567\n"}, 8, {{RS::Line, "01234567"}}},
      {"nothing at all", {}, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipes p;
    LineFraming conn(p.readEnd, p.writeEnd, c.limit);
    ASSERT_TRUE(conn.Open().ok());
    std::thread writer([&] {
      for (const std::string& w : c.writes) p.Send(w);
      p.CloseInput();
    });
    std::vector<Got> got = readAll(conn);
    // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    writer.join();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.want[i].status) << i;
      if (got[i].status == RS::Line) {
        EXPECT_EQ(got[i].line, c.want[i].line) << i;
      }
    }
  }
}

TEST(StdioFraming, ALineThatPassesTheLimitBeforeItsNewlineIsRefusedAndSkipped) {
  Pipes p;
  LineFraming conn(p.readEnd, p.writeEnd, 8);
  ASSERT_TRUE(conn.Open().ok());
  std::string_view line;
  // The limit bounds what is held while no newline has come: the rest of the line, whenever it
  // arrives, is dropped up to its newline, and the next line is read as usual.
  p.Send("0123456789abcdef");
  // Sixteen bytes against a limit of 8, with no newline yet: the refusal comes while the line is
  // still open.
  EXPECT_EQ(conn.ReadLine(line, nullptr), RS::TooLong);
  p.Send("ghij");
  p.Send("klmn\nok\n");
  // This one call drops "ghijklmn" with its newline and goes on to "ok", so a refused line is
  // reported once and not again for its tail.
  EXPECT_EQ(conn.ReadLine(line, nullptr), RS::Line);
  EXPECT_EQ(line, "ok");
  p.CloseInput();
  EXPECT_EQ(conn.ReadLine(line, nullptr), RS::EndOfInput);
}

TEST(StdioFraming, WakeEndsABlockedRead) {
  Pipes p;
  LineFraming conn(p.readEnd, p.writeEnd, 1024);
  ASSERT_TRUE(conn.Open().ok());
  // Nothing is written and the input stays open, so Wake alone can end the read. The two threads
  // race: a Wake that comes before ReadLine has to count as well.
  std::thread waker([&] { conn.Wake(); });
  std::string_view line;
  EXPECT_EQ(conn.ReadLine(line, nullptr), RS::Woken);
  waker.join();
}

TEST(StdioFraming, ConcurrentRepliesNeverInterleave) {
  Pipes p;
  LineFraming conn(p.readEnd, p.writeEnd, 1024);
  ASSERT_TRUE(conn.Open().ok());
  constexpr int kWriters = 6;
  constexpr int kEach = 4;
  // Large enough to go out in many pieces, with escapes all through.
  const std::string body(600 * 1024, 'x');
  std::string wire;
  // The large messages are far bigger than a pipe holds, so something must drain it while the
  // writers run. No lock guards wire, because the test looks at it after joining this thread.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p.fromServer, buf, sizeof buf);
      if (n <= 0) return;
      wire.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Even rounds build the message piece by piece through WriteMessage, odd ones hand over a
        // finished string through Write, so the two ways compete for the same pipe.
        if (i % 2 == 0) {
          Status st = conn.WriteMessage([&](json::Writer& w) {
            w.Raw("{\"tag\":");
            w.String(tag);
            w.Raw(",\"body\":");
            w.String(body + "\"\n\\");
            w.Raw('}');
          });
          EXPECT_TRUE(st.ok());
        } else {
          std::string small = "{\"tag\":\"" + tag + "\"}";
          EXPECT_TRUE(conn.Write(small).ok());
        }
      }
    });
  }
  // The order matters: once the writers are done, closing the write end makes the reader's read
  // return 0, and then the reader can be joined.
  for (auto& w : writers) w.join();
  ::close(p.writeEnd);
  p.writeEnd = -1;
  reader.join();

  std::set<std::string> tags;
  std::size_t start = 0;
  while (start < wire.size()) {
    std::size_t end = wire.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    boost::json::value v = boost::json::parse(std::string_view(wire).substr(start, end - start));
    tags.insert(std::string(v.at("tag").as_string()));
    if (v.as_object().contains("body")) {
      EXPECT_EQ(v.at("body").as_string(), body + "\"\n\\");
    }
    start = end + 1;
  }
  // 6 writers with 4 messages each give 24 different tags; a lost message would leave fewer.
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace harborvault::stdio
