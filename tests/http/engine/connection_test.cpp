// The HTTP engine's connection over real sockets on 127.0.0.1: refusals the parser decides, keep-alive
// and pipelining, and the deadlines (read, idle, each write, none while an answer is made; event
// streams on their heartbeats), against a listener whose handler answers by path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../server_harness.hpp"
#include "http/engine/listener.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::RawClient;
using testutil::WaitFor;

constexpr std::size_t kBig = 32u << 20;

// An event stream whose heartbeats are `beat` every 100 ms; it records what its connection told it.
class BeatStream : public EventStream {
 public:
  explicit BeatStream(std::string beat) : beat(std::move(beat)) {}
  void Opened(const std::shared_ptr<StreamControl>&) override {}
  std::string Opening() override { return "open\n"; }
  std::chrono::milliseconds Interval() const override { return 100ms; }
  std::string Tick() override { return beat; }
  void Written(WriteKind, const std::string* error) override {
    std::lock_guard lock(mu);
    if (error) errors.push_back(*error);
  }
  void Closed(StreamEnd why) override {
    std::lock_guard lock(mu);
    end = why;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  std::optional<StreamEnd> End() {
    std::lock_guard lock(mu);
    return end;
  }

 private:
  const std::string beat;
  std::mutex mu;
  std::vector<std::string> errors;
  std::optional<StreamEnd> end;
};

// An event stream that carries one answer and ends once it is written, as a tool call's reply does.
class ReplyStream : public EventStream {
 public:
  void Opened(const std::shared_ptr<StreamControl>& c) override { control = c; }
  std::string Opening() override { return "data: reply\n\n"; }
  std::chrono::milliseconds Interval() const override { return 10s; }
  std::string Tick() override { return ": beat\n\n"; }
  void Written(WriteKind kind, const std::string* error) override {
    if (kind == WriteKind::Opening && error == nullptr) control->End(StreamEnd::Ended);
  }
  void Closed(StreamEnd) override { control.reset(); }

 private:
  std::shared_ptr<StreamControl> control;
};

// A listener serving on a free port. Paths: "/big" answers a body of kBig bytes, "/slow" answers
// only after the write timeout has passed (half a second more), "/stream" and "/fat-stream" are
// event streams of short and of 64 KiB heartbeats (the last one opened is `stream`); everything
// else echoes "<method> <target> <body>". handled counts the requests that reached the handler.
class Engine {
 public:
  explicit Engine(ListenerOptions opts) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    slowFor = opts.writeTimeout + 500ms;
    auto l = HttpListener::Listen(
        opts, [this](HttpRequest& r) { return answer(r); }, log.logger);
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener = l.value();
    listener->Serve([](Error) {});
  }
  ~Engine() {
    {
      std::lock_guard lock(mu);
      leaving = true;
    }
    cv.notify_all();
    (void)listener->Shutdown(std::chrono::steady_clock::now() + 5s);
    listener->Stop();
  }
  std::uint16_t Port() const { return listener->Port(); }

  CapturedLog log;
  std::shared_ptr<HttpListener> listener;
  std::atomic<int> handled{0};
  std::shared_ptr<BeatStream> Stream() {
    std::lock_guard lock(mu);
    return stream;
  }

 private:
  HttpResponse answer(const HttpRequest& r) {
    ++handled;
    HttpResponse w;
    if (r.path == "/big") {
      w.body.assign(kBig, 'b');
    } else if (r.path == "/stream" || r.path == "/fat-stream") {
      auto made =
          std::make_shared<BeatStream>(r.path == "/stream" ? std::string("beat\n") : std::string(64u << 10, 'f'));
      std::lock_guard lock(mu);
      stream = made;
      w.stream = made;
    } else if (r.path == "/reply-stream") {
      w.stream = std::make_shared<ReplyStream>();
    } else if (r.path == "/slow") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, slowFor, [&] { return leaving; });
      w.body = "late";
    } else {
      w.body = r.method + " " + r.target + " " + r.body;
    }
    return w;
  }

  std::chrono::milliseconds slowFor{};
  std::shared_ptr<BeatStream> stream;  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  bool leaving = false;
};

std::string get(std::string_view target, std::string_view version = "HTTP/1.1", std::string_view extra = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

TEST(HTTPConnection, RequestsTheParserRefusesNeverReachARoute) {
  Engine engine({.headerLimit = 1024});
  struct Case {
    const char* name;
    std::string bytes;
    const char* statusLine;
  };
  const Case cases[] = {
      {"not HTTP at all", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header line without a colon", "GET /x HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length that is no number", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two different lengths", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"header over the limit", get("/x", "HTTP/1.1", "X-Filler: " + std::string(2000, 'y') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(engine.Port());
    ASSERT_TRUE(client.Write(c.bytes));
    ASSERT_TRUE(client.ReadUntilClosed()) << client.received;  // a refusal ends the connection
    EXPECT_TRUE(client.received.starts_with(c.statusLine)) << client.received;
    EXPECT_NE(client.received.find("Connection: close\r\n"), std::string::npos) << client.received;
  }
  EXPECT_EQ(engine.handled.load(), 0);

  // Just under the limit is an ordinary request.
  RawClient fits(engine.Port());
  ASSERT_TRUE(fits.Write(get("/x", "HTTP/1.1", "X-Filler: " + std::string(900, 'y') + "\r\n")));
  ASSERT_TRUE(fits.ReadUntil("GET /x "));
  EXPECT_TRUE(fits.received.starts_with("HTTP/1.1 200 OK\r\n")) << fits.received;
}

TEST(HTTPConnection, KeepAliveFollowsVersionAndConnectionHeader) {
  Engine engine({});
  struct Case {
    const char* version;
    const char* extra;
    bool stays;
    const char* connectionField;  // in the answer; nullptr: none
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true, nullptr},
      {"HTTP/1.1", "Connection: close\r\n", false, "Connection: close\r\n"},
      {"HTTP/1.0", "", false, "Connection: close\r\n"},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true, "Connection: keep-alive\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.extra);
    RawClient client(engine.Port());
    ASSERT_TRUE(client.Write(get("/x", c.version, c.extra)));
    ASSERT_TRUE(client.ReadUntil("GET /x "));
    const std::string head = client.received.substr(0, client.received.find("\r\n\r\n") + 2);
    if (c.connectionField) {
      EXPECT_NE(head.find(c.connectionField), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    }
    if (c.stays) {
      client.received.clear();
      ASSERT_TRUE(client.Write(get("/x", c.version, c.extra)));
      EXPECT_TRUE(client.ReadUntil("GET /x ")) << "second request on the same connection not answered";
      EXPECT_FALSE(client.closed);
    } else {
      EXPECT_TRUE(client.ReadUntilClosed());
    }
  }
}

TEST(HTTPConnection, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Engine engine({});
  RawClient client(engine.Port());
  // A POST runs on a worker and a GET on the I/O thread; the second must still wait for the first.
  std::string both = "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nfirst" + get("/two") +
                     "POST /three HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nthird";
  ASSERT_TRUE(client.Write(both));
  ASSERT_TRUE(client.ReadUntil("POST /three third"));
  std::size_t one = client.received.find("POST /one first");
  std::size_t two = client.received.find("GET /two ");
  std::size_t three = client.received.find("POST /three third");
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(engine.handled.load(), 3);
}

TEST(HTTPConnection, HeadAndContinueKeepTheConnectionInStep) {
  Engine engine({});
  RawClient client(engine.Port());
  // HEAD: the length of the body that GET would send, and no body, or the next answer would be read as one.
  ASSERT_TRUE(client.Write("HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  EXPECT_NE(client.received.find("Content-Length: " + std::to_string(kBig) + "\r\n"), std::string::npos);
  client.received.clear();
  // Expect: the interim answer first, the body only after it.
  ASSERT_TRUE(client.Write("POST /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(client.Write("hi"));
  ASSERT_TRUE(client.ReadUntil("POST /c hi")) << client.received;
  EXPECT_TRUE(client.received.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << client.received;
}

TEST(HTTPConnection, ReadDeadlineClosesSlowAndIdleClients) {
  const auto timeout = 1s;
  Engine engine({.readTimeout = timeout});
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;  // the bytes hold one whole request
  };
  const Case cases[] = {
      {"half a header", "GET /x HTTP/1.1\r\nHost: a\r\n", false},
      {"half a body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789", false},
      {"idle after an answer", get("/x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = engine.handled.load();
    RawClient client(engine.Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Write(c.bytes));
    ASSERT_TRUE(client.ReadUntilClosed()) << "still open long after the read deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout - 100ms) << "closed before the deadline";
    EXPECT_EQ(client.received.starts_with("HTTP/1.1 200 OK\r\n"), c.answered) << client.received;
    if (!c.answered) {
      EXPECT_EQ(client.received, "");
    }
    EXPECT_EQ(engine.handled.load() - before, c.answered ? 1 : 0);
  }
}

TEST(HTTPConnection, EveryRequestGetsAFreshReadDeadline) {
  Engine engine({.readTimeout = 1s});
  RawClient client(engine.Port());
  // Three requests 600 ms apart: 1.2 s in all, more than one deadline, but each within its own.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(600ms);  // the client's pace is the point of the test
    client.received.clear();
    ASSERT_TRUE(client.Write(get("/x"))) << "request " << i;
    ASSERT_TRUE(client.ReadUntil("GET /x ")) << "request " << i << " not answered";
  }
  EXPECT_EQ(engine.handled.load(), 3);
}

TEST(HTTPConnection, WriteTimeoutDropsAClientThatStopsReading) {
  Engine engine({.writeTimeout = 1s});
  RawClient client(engine.Port(), 4096);
  ASSERT_TRUE(client.Write(get("/big")));
  ASSERT_TRUE(WaitFor([&] { return engine.handled.load() == 1; }));
  // Nothing is read: the answer cannot go out, and the write timeout ends the connection.
  ASSERT_TRUE(WaitFor([&] { return engine.listener->openConnections() == 0; }))
      << "a stalled reader kept its connection past the write timeout";
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_LT(client.received.size(), kBig);
  ASSERT_EQ(engine.log.Count("dropped client that stopped reading"), 1u);
  EXPECT_EQ(engine.log.Events("dropped client that stopped reading")[0].at("timeout").to_number<double>(), 1.0);
}

TEST(HTTPConnection, WriteTimeoutCountsEachWriteNotTheWholeAnswer) {
  Engine engine({.writeTimeout = 2s});
  // A client that reads steadily but slowly (64 KiB every 5 ms at most): the 32 MiB answer takes
  // several write timeouts, and arrives whole, as every part of it goes out in time.
  RawClient client(engine.Port(), 64 << 10);
  ASSERT_TRUE(client.Write(get("/big")));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  const std::size_t total = client.received.find("\r\n\r\n") + 4 + kBig;
  const auto deadline = start + 60s;
  while (client.received.size() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // the reader's pace is the point of the test
    if (!client.ReadAtLeast(client.received.size() + 1, 5s)) break;
  }
  EXPECT_EQ(client.received.size(), total) << "the answer was cut short";
  EXPECT_GT(std::chrono::steady_clock::now() - start, 4s) << "the reader was not slow enough to matter";
  EXPECT_EQ(engine.log.Count("dropped client that stopped reading"), 0u);
}

TEST(HTTPConnection, AnAnswerMayTakeLongerThanTheWriteTimeoutToMake) {
  Engine engine({.readTimeout = 1s, .writeTimeout = 1s});
  // The handler works past both timeouts (on a worker for POST, on the I/O thread for GET): no
  // timer counts while the server makes its answer.
  for (const std::string& request :
       {std::string("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"), get("/slow")}) {
    SCOPED_TRACE(request.substr(0, 4));
    RawClient client(engine.Port());
    ASSERT_TRUE(client.Write(request));
    ASSERT_TRUE(client.ReadUntil("late")) << client.received;
    EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
    EXPECT_FALSE(client.closed);
  }
}

TEST(HTTPConnection, IdleTimeoutBoundsTheWaitBetweenRequests) {
  Engine engine({.readTimeout = 2s, .idleTimeout = 1s});
  // Idle after an answer: closed after the idle timeout, well before the read timeout.
  {
    RawClient client(engine.Port());
    ASSERT_TRUE(client.Write(get("/x")));
    ASSERT_TRUE(client.ReadUntil("GET /x "));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.ReadUntilClosed(10s));
    const auto idle = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(idle, 900ms);
    EXPECT_LT(idle, 1900ms);
  }
  // The next request's read timeout starts with its first byte: a request begun late in the idle
  // wait still has the whole read timeout to arrive.
  {
    RawClient client(engine.Port());
    ASSERT_TRUE(client.Write(get("/x")));
    ASSERT_TRUE(client.ReadUntil("GET /x "));
    client.received.clear();
    std::this_thread::sleep_for(700ms);  // the client's pace is the point of the test
    ASSERT_TRUE(client.Write("GET /y HTTP/1.1\r\n"));
    std::this_thread::sleep_for(1500ms);  // 2.2 s after the answer: past idle + read counted from it
    ASSERT_TRUE(client.Write("Host: a\r\n\r\n"));
    EXPECT_TRUE(client.ReadUntil("GET /y ")) << client.received;
  }
  // A new connection that says nothing has the read timeout from the accept, not the idle timeout.
  {
    RawClient client(engine.Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.ReadUntilClosed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  }
}

// A stream that answered a request ends with its last chunk, and the connection then serves the
// next request, also one the client sent before the stream was over; a request that asked for
// the connection to close gets that.
TEST(HTTPConnection, AnAnswerAsAnEventStreamKeepsTheConnection) {
  Engine engine({});
  RawClient client(engine.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Write(get("/reply-stream")));
    ASSERT_TRUE(client.ReadUntil("data: reply\n\n\r\n0\r\n\r\n", 5s)) << client.received;
    EXPECT_NE(client.received.find("Connection: keep-alive"), std::string::npos) << client.received;
    client.received.clear();
  }
  // The next request written at once behind the stream's, before its answer came.
  ASSERT_TRUE(client.Write(get("/reply-stream") + get("/after")));
  ASSERT_TRUE(client.ReadUntil("GET /after ", 5s)) << client.received;
  EXPECT_LT(client.received.find("data: reply"), client.received.find("GET /after "));
  client.received.clear();
  ASSERT_TRUE(client.Write(get("/reply-stream", "HTTP/1.1", "Connection: close\r\n")));
  EXPECT_TRUE(client.ReadUntilClosed(5s)) << client.received;
  EXPECT_NE(client.received.find("Connection: close"), std::string::npos) << client.received;
  EXPECT_EQ(engine.handled.load(), 6);
}

TEST(HTTPConnection, AStreamLivesOnItsWritesPastTheWriteTimeout) {
  Engine engine({.readTimeout = 1s, .idleTimeout = 1s, .writeTimeout = 1s});
  RawClient client(engine.Port());
  ASSERT_TRUE(client.Write(get("/stream")));
  ASSERT_TRUE(client.ReadUntil("open\n"));
  const auto start = std::chrono::steady_clock::now();
  // Heartbeats for three times every timeout, read as they come.
  while (std::chrono::steady_clock::now() - start < 3s) {
    ASSERT_TRUE(client.ReadAtLeast(client.received.size() + 1, 2s)) << "the stream stopped";
  }
  EXPECT_FALSE(client.closed);
  auto stream = engine.Stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->Errors().empty());
  EXPECT_FALSE(stream->End().has_value());
}

TEST(HTTPConnection, AStreamWhoseClientStopsReadingEndsOnce) {
  Engine engine({.writeTimeout = 1s});
  RawClient client(engine.Port(), 4096);
  ASSERT_TRUE(client.Write(get("/fat-stream")));
  // 64 KiB every 100 ms fill both sockets' buffers within seconds; the write that stalls ends it.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = engine.Stream();
        return s && s->End().has_value();
      },
      60s))
      << "a stream nobody reads stayed open";
  auto stream = engine.Stream();
  EXPECT_EQ(*stream->End(), StreamEnd::WriteFailed);
  EXPECT_EQ(stream->Errors(), std::vector<std::string>{std::string(kWriteTimedOut)});
  ASSERT_TRUE(WaitFor([&] { return engine.listener->openConnections() == 0; }));
  EXPECT_EQ(engine.log.Count("dropped client that stopped reading"), 0u);  // the stream's owner reports it
}

}  // namespace
}  // namespace harborvault::http
