// What both network transports refuse before any route runs, over real sockets: a request without
// Host, a header field too long to keep, and a client that trickles its header in.
#include <gtest/gtest.h>

#include <thread>

#include "http/cors.hpp"
#include "http/endpoint.hpp"
#include "http/sse_routes.hpp"
#include "loopback_client.hpp"
#include "server_harness.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::LoopbackClient;
using testutil::RawClient;

// One server of each transport; prepare runs before it listens (timeouts, token).
struct Transport {
  const char* name;
  const char* messagePath;  // where a JSON-RPC message goes
  const char* message;      // one the transport answers with a result at once
  std::function<std::shared_ptr<TransportServer>(Logger)> make;
};

std::vector<Transport> transports(std::int64_t httpReadTimeout = 0) {
  return {
      {"HTTP", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       [httpReadTimeout](Logger logger) -> std::shared_ptr<TransportServer> {
         types::HTTPConfig c = types::DefaultHTTPConfig();
         c.ReadTimeout = httpReadTimeout;
         c.AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
         return NewHTTPTransportServer(c, std::move(logger)).value();
       }},
      {"SSE", "/sse/message", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       [](Logger logger) -> std::shared_ptr<TransportServer> {
         return NewSSETransportServer(std::nullopt, std::move(logger)).value();
       }},
  };
}

TEST(TransportHygiene, RequestWithoutHostGetsBadRequest) {
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    testutil::Running<TransportServer> run(t.make(log.logger));
    struct Case {
      const char* name;
      std::string bytes;
      unsigned status;
    };
    const std::string ping = t.message;
    const Case cases[] = {
        {"GET health, HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"GET health, HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 400},
        {"an empty Host", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", 400},
        {"a message",
         "POST " + std::string(t.messagePath) + " HTTP/1.1\r\nContent-Type: application/json\r\n" +
             "Accept: application/json\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
         400},
        {"with Host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client(run.port);
      ASSERT_TRUE(client.Write(c.bytes));
      ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << client.received;
      EXPECT_TRUE(client.received.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << client.received;
      if (c.status == 400) {
        ASSERT_TRUE(client.ReadUntil("Missing Host header\n")) << client.received;
      }
    }
  }
}

TEST(TransportHygiene, HeaderFieldTooLongToKeepGetsItsAnswerAtOnce) {
  // A read timeout far beyond the client's wait: only an answer given at once arrives in time.
  for (const Transport& t : transports(/*httpReadTimeout=*/600)) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto server = t.make(log.logger);
    server->SetHeaderTimeout(600s);
    testutil::Running<TransportServer> run(server);
    struct Case {
      const char* name;
      std::string fields;
      const char* statusLine;
    };
    auto many = [](std::size_t total) {
      std::string out;
      for (std::size_t i = 0; out.size() < total; ++i)
        out += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'y') + "\r\n";
      return out;
    };
    const Case cases[] = {
        {"one field of 256 KiB", "X-Big: " + std::string(256u << 10, 'y') + "\r\n", "HTTP/1.1 431 "},
        {"one field of 128 KiB", "X-Big: " + std::string(128u << 10, 'y') + "\r\n", "HTTP/1.1 431 "},
        {"one field just over 64 KiB", "X-Big: " + std::string(65534, 'y') + "\r\n", "HTTP/1.1 431 "},
        {"one field name of 70 KiB", std::string(70u << 10, 'n') + ": y\r\n", "HTTP/1.1 431 "},
        {"2 MiB of short fields", many(2u << 20), "HTTP/1.1 431 "},
        {"256 KiB of short fields, under the limit", many(256u << 10), "HTTP/1.1 200 "},
        {"one field just short of 64 KiB", "X-Big: " + std::string(65533, 'y') + "\r\n", "HTTP/1.1 200 "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string answer = LoopbackClient(run.port).SendRaw(
          "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.fields + "\r\n", 60s);
      EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer.substr(0, 200);
    }
    // The server is still whole.
    EXPECT_EQ(LoopbackClient(run.port).Send("GET", "/health").status, 200u);
    EXPECT_EQ(log.Count("unexpected failure in HTTP server"), 0u);
  }
}

// Writes the bytes one at a time, every interval, until the server closes the connection; returns
// whether it did so before the bytes ran out.
bool trickle(RawClient& client, std::string_view bytes, std::chrono::milliseconds interval) {
  for (char c : bytes) {
    if (!client.Write(std::string_view(&c, 1))) return true;
    if (client.ReadUntilClosed(interval)) return true;
  }
  return false;
}

TEST(TransportHygiene, SlowHeaderSenderIsClosed) {
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto server = t.make(log.logger);
    server->SetHeaderTimeout(500ms);
    testutil::Running<TransportServer> run(server);

    // 200 bytes at 50 ms each would take 10 s: twenty times the header timeout.
    RawClient slow(run.port);
    std::string header = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'z');
    EXPECT_TRUE(trickle(slow, header, 50ms));
    EXPECT_EQ(slow.received, "");  // closed without an answer

    // A connection that sends nothing at all is closed too.
    RawClient idle(run.port);
    EXPECT_TRUE(idle.ReadUntilClosed(10s));

    // A header that comes in time is served, and the body may take longer than the header did.
    RawClient prompt(run.port);
    const std::string body = t.message;
    ASSERT_TRUE(prompt.Write("POST " + std::string(t.messagePath) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Accept: application/json, text/event-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_FALSE(trickle(prompt, body.substr(0, 20), 50ms));  // 1 s: twice the header timeout
    ASSERT_TRUE(prompt.Write(body.substr(20)));
    ASSERT_TRUE(prompt.ReadUntil("\"result\"")) << prompt.received;
    EXPECT_TRUE(prompt.received.starts_with("HTTP/1.1 200 ")) << prompt.received;
  }
}

TEST(TransportHygiene, OriginComparedWithoutLetterCase) {
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    testutil::Running<TransportServer> run(t.make(log.logger));
    LoopbackClient client(run.port);
    const std::string ping = t.message;
    const testutil::Headers accept = {{"Accept", "application/json, text/event-stream"}};
    struct Case {
      const char* origin;
      unsigned status;
    };
    for (const Case& c : {Case{"HTTP://LOCALHOST:5173", 200}, Case{"Http://LocalHost", 200},
                          Case{"https://[::1]:8443", 200}, Case{"HTTPS://EVIL.EXAMPLE", 403}}) {
      testutil::Headers h = accept;
      h.emplace_back("Origin", c.origin);
      EXPECT_EQ(client.Post(t.messagePath, ping, h).status, c.status) << c.origin;
    }
  }
}

}  // namespace
}  // namespace harborvault::http
