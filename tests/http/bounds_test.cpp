// The serving bounds of both network transports over real loopback connections: what is refused
// from a request's header before its body is read, the request body limit, tool calls in flight,
// the rate limit and whose address it counts, and the stop that ends streams and answers calls.
#include <gtest/gtest.h>

#include <future>

#include "http/endpoint.hpp"
#include "http/sse_routes.hpp"
#include "loopback_client.hpp"
#include "server_harness.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::ClientResponse;
using testutil::Headers;
using testutil::LoopbackClient;

// Asks for a plain JSON reply, so the tests can search the response body directly.
const Headers kJSON = {{"Accept", "application/json"}};
// Calls the tool that waits at the test's gate. Concurrent callers can share id 1 because each one
// posts on a connection of its own.
constexpr const char* kSlowCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";

// Sessions are off so that a POST or a GET stream is served without an Mcp-Session-Id header,
// which lets one test body drive both transports.
std::shared_ptr<TransportServer> makeHTTP(Logger logger) {
  types::HTTPConfig c = types::DefaultHTTPConfig();
  c.AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  c.EnableSessionManagement = false;
  c.SSEHeartbeatInterval = 1;
  return NewHTTPTransportServer(c, std::move(logger)).value();
}

std::shared_ptr<TransportServer> makeSSE(Logger logger) {
  types::SSEConfig c = types::DefaultSSEConfig();
  c.AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  c.HeartbeatInterval = 1;
  return NewSSETransportServer(c, std::move(logger)).value();
}

// Lets one test body run over both transports: make hides the concrete server type behind
// TransportServer, and messagePath is the other difference the tests need.
struct Transport {
  const char* name;
  std::shared_ptr<TransportServer> (*make)(Logger);
  const char* messagePath;  // where a JSON-RPC POST goes
};
const Transport kTransports[] = {{"HTTP", makeHTTP, "/mcp"}, {"SSE", makeSSE, "/sse/message"}};

// A POST's header claiming a body that is never sent: only an answer made from the header can come.
std::string headerOnly(std::string_view path, std::string_view extra, std::uint64_t length) {
  // extra lands directly before Content-Length, so each line in it must bring its own CRLF. The
  // blank line at the end completes the header, after which a server would start waiting for the
  // body.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(NetworkBounds, RefusalsComeFromTheHeaderBeforeTheBody) {
  struct Case {
    const char* what;
    std::string extra;  // header lines
    std::uint64_t length;
    const char* status;
  };
  // Each row breaks one rule and keeps the others. Only the first row claims a large body, and
  // only the last two come without the right token, so the status shows which check refused.
  const Case cases[] = {
      {"a declared body over the limit", "", std::uint64_t{1} << 30, "HTTP/1.1 413 "},
      {"a foreign Host", "Host: evil.example\r\n", 100, "HTTP/1.1 403 "},
      {"a foreign Origin", "Origin: https://evil.example\r\n", 100, "HTTP/1.1 403 "},
      {"no token", "", 100, "HTTP/1.1 401 "},
      {"a wrong token", "Authorization: Bearer nope\r\n", 100, "HTTP/1.1 401 "},
  };
  for (const Transport& t : kTransports) {
    CapturedLog log;
    auto server = t.make(log.logger);
    // The limit is 1,048,576 bytes. The first case declares 1 << 30, which is 1024 times as much,
    // while the others declare 100 and stay well inside it.
    server->SetMaxBodyBytes(1 << 20);
    ASSERT_TRUE(server->UseAuthToken("sesame").ok());
    testutil::Running<TransportServer> run(server);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.what);
      std::string extra = c.extra;
      // The Host line in extra comes second; a request names its host once.
      std::string raw = headerOnly(t.messagePath, "", c.length);
      if (extra.starts_with("Host:")) {
        // 17 is the length of the default Host line including its CRLF. Clearing extra afterwards
        // keeps the same line from being inserted a second time below.
        raw.replace(raw.find("Host: 127.0.0.1\r\n"), 17, extra);
        extra.clear();
      }
      // The limit, Host and Origin cases carry the right token. Without it a 401 could come first
      // and the check under test would not be seen.
      if (std::string(c.what) != "no token" && std::string(c.what) != "a wrong token") {
        extra += "Authorization: Bearer sesame\r\n";
      }
      // Inserting in front of Content-Length keeps the added lines inside the header, ahead of the
      // blank line that ends it.
      raw.insert(raw.find("Content-Length:"), extra);
      const auto start = std::chrono::steady_clock::now();
      // Were the body awaited, nothing would come before this client gives up.
      std::string answer = LoopbackClient(run.port).SendRaw(raw, 5s);
      EXPECT_TRUE(answer.starts_with(c.status)) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      // One second less than SendRaw's own limit, so an answer that arrives only as the client
      // gives up does not count as prompt.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
  }
}

TEST(NetworkBounds, ChunkedBodyGrowingPastTheLimitIsRefused) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto server = t.make(log.logger);
    server->SetMaxBodyBytes(1000);
    testutil::Running<TransportServer> run(server);
    std::string raw =
        "POST " + std::string(t.messagePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal, so 200 means 512 bytes. The total passes the limit of 1000 with
    // the second chunk, at 1024. No length is declared, so the header alone cannot decide the
    // refusal.
    for (int i = 0; i < 3; ++i) raw += "200\r\n" + std::string(512, ' ') + "\r\n";  // 1536 bytes, never ended
    std::string answer = LoopbackClient(run.port).SendRaw(raw, 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
}

TEST(NetworkBounds, BodyAtTheLimitIsServed) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto server = t.make(log.logger);
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    // The limit is exactly the 40 bytes of this body, so the test fails if the comparison refuses
    // equality.
    server->SetMaxBodyBytes(body.size());
    testutil::Running<TransportServer> run(server);
    ClientResponse r = LoopbackClient(run.port).Post(t.messagePath, body, kJSON);
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_NE(r.body.find("\"id\":7"), std::string::npos) << r.body;
  }
}

TEST(NetworkBounds, CallsInFlightAreBoundedAndPingsDoNotWait) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto gate = std::make_shared<testutil::Gate>();
    auto server = t.make(log.logger);
    // Two calls may run and one may wait, so of four calls sent while the gate is shut the fourth
    // has no place.
    server->SetCallLimits(2, 1);
    testutil::Running<TransportServer> run(server, gate);
    // Declared after run, so on leaving the scope the futures are destroyed first. A future from
    // std::async waits for its thread, which still uses run.port.
    std::vector<std::future<ClientResponse>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(std::async(std::launch::async,
                                 [&] { return LoopbackClient(run.port).Post(t.messagePath, kSlowCall, kJSON); }));
    }
    // Two run, the third waits for one of them: the queue is full.
    ASSERT_TRUE(gate->AwaitInside(2));
    // The fourth call may go out only when the waiting place is known to be taken. Sent earlier,
    // it could take that place itself and block instead of being refused.
    ASSERT_TRUE(testutil::WaitFor([&] { return server->callsWaiting() == 1; }));
    ClientResponse refused = LoopbackClient(run.port).Post(t.messagePath, kSlowCall, kJSON);
    // The refusal is a JSON-RPC error inside a normal HTTP answer, so the status stays 200 and the
    // body has to be checked.
    EXPECT_EQ(refused.status, 200u);
    EXPECT_NE(refused.body.find(R"("code":-32603)"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("failed to call tool: server busy: too many tool calls in progress, try again later"),
              std::string::npos)
        << refused.body;

    // Meanwhile everything that is not a tool call is answered at once.
    LoopbackClient other(run.port);
    EXPECT_EQ(other.Send("GET", "/health").body, "OK");
    ClientResponse ping = other.Post(t.messagePath, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", kJSON);
    EXPECT_EQ(ping.status, 200u) << ping.error;
    EXPECT_NE(ping.body.find("\"id\":9"), std::string::npos) << ping.body;

    // Opening the gate lets the two running calls finish, and the waiting one then gets its turn.
    // All three must succeed: waiting delays a call but does not fail it.
    gate->Open();
    for (auto& f : calls) {
      ClientResponse r = f.get();
      EXPECT_EQ(r.status, 200u) << r.error;
      EXPECT_NE(r.body.find("\"text\":\"done\""), std::string::npos) << r.body;
    }
  }
}

TEST(NetworkBounds, RateLimitCountsThePeerUnlessProxyHeadersAreTrusted) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    CapturedLog log;
    types::HTTPConfig c = types::DefaultHTTPConfig();
    c.AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
    c.EnableSessionManagement = false;
    c.EnableRateLimit = true;
    c.RateLimitRequests = 3;
    // Three requests in 60 seconds. The window is long enough that it should not run out within
    // the test and reset the count.
    c.RateLimitWindow = 60;
    std::shared_ptr<TransportServer> server = NewHTTPTransportServer(c, log.logger).value();
    server->SetTrustProxyHeaders(trusted);
    testutil::Running<TransportServer> run(server);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // Every request on its own connection: the peer's port must not make it another client.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(LoopbackClient(run.port)
                    .Post("/mcp", ping, {{"Accept", "application/json"}, {"X-Forwarded-For", "10.0.0.1"}})
                    .status,
                200u);
    }
    // Sent when the three requests are already used up, so a 200 here shows that health checks are
    // not refused either.
    EXPECT_EQ(LoopbackClient(run.port).Send("GET", "/health").status, 200u);  // never counted
    ClientResponse over =
        LoopbackClient(run.port).Post("/mcp", ping, {{"Accept", "application/json"}, {"X-Forwarded-For", "10.0.0.1"}});
    EXPECT_EQ(over.status, 429u);
    EXPECT_EQ(over.body, "Rate limit exceeded\n");
    // Another claimed address: its own client only when the header is trusted.
    ClientResponse other =
        LoopbackClient(run.port).Post("/mcp", ping, {{"Accept", "application/json"}, {"X-Forwarded-For", "10.0.0.2"}});
    EXPECT_EQ(other.status, trusted ? 200u : 429u);
    // Without the header even a trusting server falls back to the peer's address. No earlier
    // request was counted under it in that mode, so this one passes.
    ClientResponse real = LoopbackClient(run.port).Post("/mcp", ping, kJSON);
    EXPECT_EQ(real.status, trusted ? 200u : 429u);
  }
}

TEST(NetworkBounds, StopWithAGraceEndsStreamsAndAnswersCallsInFlight) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    CapturedLog log;
    auto gate = std::make_shared<testutil::Gate>();
    auto server = t.make(log.logger);
    // Longer than the 10 s allowed for the stream to end, so the stream has to be ended by the
    // stop itself and not by the grace running out.
    server->SetStopGrace(20s);
    testutil::Running<TransportServer> run(server, gate);
    LoopbackClient stream(run.port);
    const char* streamPath = std::string(t.name) == "HTTP" ? "/mcp" : "/sse";
    ASSERT_EQ(stream.OpenStream(streamPath, {{"Accept", "text/event-stream"}}).status, 200u);
    auto call =
        std::async(std::launch::async, [&] { return LoopbackClient(run.port).Post(t.messagePath, kSlowCall, kJSON); });
    // The stop must find the call already running, otherwise it could come before the call is
    // accepted and nothing would be in flight.
    ASSERT_TRUE(gate->AwaitInside(1));
    // Stop returns only when the server is down, which needs the gate opened below, so it runs on
    // a thread of its own.
    auto stopped = std::async(std::launch::async, [&] { return run.Stop(); });
    // The stream ends at once although it carried nothing but heartbeats; the call still runs.
    EXPECT_TRUE(stream.ReadToEnd(10s));
    // A wait of zero only looks at the state: the stop has not returned, because the held call
    // still has to be answered.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    gate->Open();
    ClientResponse r = call.get();
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_NE(r.body.find("\"text\":\"done\""), std::string::npos) << r.body;
    EXPECT_TRUE(stopped.get().ok());
  }
}

}  // namespace
}  // namespace harborvault::http
