// The HTTP engine's connection over real sockets on 127.0.0.1: refusals the parser decides, keep-alive
// and pipelining, and the read and write deadlines, against a listener whose handler answers by path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/listener.hpp"
#include "testutil/raw_client.hpp"
#include "server_harness.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::RawClient;
using testutil::WaitFor;

constexpr std::size_t kBig = 32u << 20;

// A listener serving on a free port. Paths: "/big" answers a body of kBig bytes, "/slow" answers
// only after the write deadline has passed; everything else echoes "<method> <target> <body>". handled counts the requests that reached the handler.
class Engine {
 public:
  explicit Engine(ListenerOptions opts) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    slowFor = opts.writeTimeout + 500ms;
    auto l = HttpListener::Listen(opts, [this](HttpRequest& r) { return answer(r); }, log.logger);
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

 private:
  HttpResponse answer(const HttpRequest& r) {
    ++handled;
    HttpResponse w;
    if (r.path == "/big") {
      w.body.assign(kBig, 'b');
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

TEST(HTTPConnection, WriteDeadlineDropsAClientThatStopsReading) {
  Engine engine({.writeTimeout = 1s});
  RawClient client(engine.Port(), 4096);
  ASSERT_TRUE(client.Write(get("/big")));
  ASSERT_TRUE(WaitFor([&] { return engine.handled.load() == 1; }));
  // Nothing is read: the answer cannot go out, and the deadline ends the connection.
  ASSERT_TRUE(WaitFor([&] { return engine.listener->openConnections() == 0; }))
      << "a stalled reader kept its connection past the write deadline";
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_LT(client.received.size(), kBig);
}

TEST(HTTPConnection, WriteDeadlineCountsFromTheRequestNotTheAnswer) {
  Engine engine({.writeTimeout = 1s});
  RawClient client(engine.Port());
  // The handler takes longer than the deadline: the answer is not worth sending any more.
  ASSERT_TRUE(client.Write("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_EQ(client.received, "");
  EXPECT_EQ(engine.handled.load(), 1);
}

}  // namespace
}  // namespace harborvault::http
