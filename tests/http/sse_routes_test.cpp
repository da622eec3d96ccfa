/*
 * Drives the SSE transport server over real loopback connections, after first checking how its
 * configuration is validated and completed. Most tests build a server with make, let RunningSSE
 * start it on a free port, and talk to it through LoopbackClient. A GET on /sse opens a stream
 * that names its message URL and connection id; a POST to /sse/message is answered in its own
 * response, or on a stream when its URL names one. Server threads act on their own time, so the
 * tests wait for stream text, a log line or a connection count before checking what depends on it.
 */
#include "http/sse_routes.hpp"

#include <gtest/gtest.h>

#include "http/cors.hpp"
#include "loopback_client.hpp"
#include "manual_clock.hpp"
#include "server_harness.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::ClientResponse;
using testutil::Headers;
using testutil::LoopbackClient;
using testutil::WaitFor;
namespace bj = boost::json;
using RunningSSE = testutil::Running<SSETransportServer>;

// A base for tests to change before they pass it to make. The origin list is the one that a server
// built without any configuration is also expected to have.
types::SSEConfig baseConfig() {
  types::SSEConfig c = types::DefaultSSEConfig();
  c.AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  return c;
}

// Turns a refused configuration into an exception, which fails the test with the server's own
// message. The ASSERT macros cannot be used here, since they need a function that returns void.
std::shared_ptr<SSETransportServer> make(types::SSEConfig c, Logger logger, SteadyClock clock = nullptr) {
  auto s = NewSSETransportServer(std::move(c), std::move(logger), std::move(clock));
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return s.value();
}

// The whole event with the blank line that ends it, so waiting for this text also waits for the
// event to be complete.
std::string connected(std::string_view id) {
  return "event: connected\ndata: {\"connectionId\":\"" + std::string(id) + "\"}\n\n";
}

// The standard opening event: where this stream's messages go.
std::string endpoint(std::string_view id) {
  return "event: endpoint\ndata: /sse/message?sessionId=" + std::string(id) + "\n\n";
}

TEST(SSETransportConstruction, RejectsWithTheExactMessages) {
  struct Case {
    std::function<void(types::SSEConfig&)> change;
    const char* err;
  };
  // Each row spoils one field of an otherwise default configuration, so the message can only come
  // from that field's check. The value is repeated in the message, and the path is also put in
  // quotes.
  const std::vector<Case> cases = {
      {[](auto& c) { c.Port = 0; }, "invalid port: 0 (must be 1-65535)"},
      {[](auto& c) { c.Port = -1; }, "invalid port: -1 (must be 1-65535)"},
      {[](auto& c) { c.HeartbeatInterval = -5; }, "invalid heartbeat interval: -5 (must be >= 0)"},
      {[](auto& c) { c.MaxConnections = -1; }, "invalid max connections: -1 (must be >= 0)"},
      {[](auto& c) { c.RateLimitRequests = -2; }, "invalid rate limit requests: -2 (must be >= 0)"},
      {[](auto& c) { c.RateLimitWindow = -3; }, "invalid rate limit window: -3 (must be >= 0)"},
      {[](auto& c) { c.Path = "sse"; }, R"(invalid path: "sse" (must be an absolute path other than /health))"},
  };
  CapturedLog log;
  for (const Case& c : cases) {
    types::SSEConfig cfg = types::DefaultSSEConfig();
    c.change(cfg);
    auto s = NewSSETransportServer(cfg, log.logger);
    ASSERT_FALSE(s.ok()) << c.err;
    EXPECT_EQ(s.error().message(), c.err);
  }
}

TEST(SSETransportConstruction, DefaultsAndCompletedZeros) {
  CapturedLog log;
  auto none = NewSSETransportServer(std::nullopt, log.logger);
  ASSERT_TRUE(none.ok());
  const types::SSEConfig& d = none.value()->Config();
  EXPECT_EQ(d.Host, "127.0.0.1");
  EXPECT_EQ(d.Port, 8081);
  EXPECT_EQ(d.Path, "/sse");
  EXPECT_TRUE(d.EnableCORS);
  EXPECT_EQ(d.AllowedOrigins, ParseAllowedOrigins(kDefaultAllowedOrigins));
  EXPECT_EQ(d.HeartbeatInterval, 30);
  EXPECT_EQ(d.MaxConnections, 100);
  EXPECT_FALSE(d.EnableRateLimit);

  // The port and path are given because they are not completed like the fields below: a port of 0
  // is refused, as the test above shows.
  types::SSEConfig zeros;
  zeros.Port = 9001;
  zeros.Path = "/sse";
  auto z = NewSSETransportServer(zeros, log.logger);
  ASSERT_TRUE(z.ok());
  // Zero means "use the default" for these two: it neither stops the heartbeats nor lifts the
  // connection limit.
  EXPECT_EQ(z.value()->Config().HeartbeatInterval, 30);
  EXPECT_EQ(z.value()->Config().MaxConnections, 100);
  EXPECT_EQ(z.value()->Config().RateLimitRequests, 0);  // rate limiting is off
}

TEST(SSETransportRoutes, EveryRow) {
  CapturedLog log;
  RunningSSE run(make(baseConfig(), log.logger));
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    unsigned status;
    const char* body;
  };
  // The rows also fix the order of the checks: GET on /sse/message with a bogus version gives 405
  // and not 400, so the method is judged first. Paths match exactly, so "/sse/" is not "/sse". The
  // refused version is one day off a supported one, which shows that versions are compared with
  // the list and not taken as a range. Error bodies end in a newline, the health reply does not.
  const std::vector<Case> cases = {
      {"OPTIONS", "/sse/message", {}, 200, ""},
      {"OPTIONS", "/sse", {}, 200, ""},
      {"GET", "/sse/message", {{"MCP-Protocol-Version", "bogus"}}, 405, "Method not allowed\n"},
      {"POST", "/sse", {}, 405, "Method not allowed\n"},
      {"PUT", "/sse/message", {}, 405, "Method not allowed\n"},
      {"POST",
       "/sse/message",
       {{"MCP-Protocol-Version", "2025-03-27"}},
       400,
       "unsupported protocol version: 2025-03-27 (supported: [2025-12-26 2025-11-25 2025-06-18 2025-03-26 "
       "2024-11-05])\n"},
      {"GET", "/health", {}, 200, "OK"},
      {"DELETE", "/health", {}, 200, "OK"},
      {"GET", "/sse/", {}, 404, "404 page not found\n"},
      {"GET", "/mcp", {}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A new connection for each row, so that nothing left over from one exchange can affect the
    // next.
    LoopbackClient client(run.port);
    ClientResponse r = client.Send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(SSETransportMessages, PostsGetTheirReplyInTheirOwnResponse) {
  CapturedLog log;
  RunningSSE run(make(baseConfig(), log.logger));
  LoopbackClient client(run.port);
  ClientResponse init = client.Post(
      "/sse/message", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      {{"MCP-Protocol-Version", "2024-11-05"}});
  ASSERT_EQ(init.status, 200u) << init.error;
  EXPECT_EQ(init.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(bj::parse(init.body).at("result").at("protocolVersion"), "2024-11-05");
  // The transport hands out no session header; a client that wants its replies on a stream names
  // that stream in the URL instead.
  EXPECT_FALSE(init.headers.Has("Mcp-Session-Id"));

  // Off a stream even a notification gets a body: an error without an id member, as the request
  // had none. Both sides are parsed before they are compared, so the order of the members does not
  // matter.
  ClientResponse note = client.Post("/sse/message", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 200u);
  EXPECT_EQ(
      bj::parse(note.body),
      bj::parse(
          R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":"notifications/initialized"}})"));

  ClientResponse call =
      client.Post("/sse/message",
                  R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"k":"v"}}})");
  // The echo tool returns its arguments as JSON text inside a content item, so the expected value
  // is a string and not an object.
  EXPECT_EQ(bj::parse(call.body).at("result").at("content").at(0).at("text"), R"({"k":"v"})");
  auto received = log.Events("received MCP message");
  ASSERT_EQ(received.size(), 3u);
  // The session id is logged only where there is one to log, and this POST named no stream.
  EXPECT_FALSE(received[0].contains("session_id"));
  EXPECT_TRUE(received[0].contains("remote_addr"));
}

TEST(SSETransportStreams, ConnectedEventNumbersStreamsInOrder) {
  CapturedLog log;
  types::SSEConfig c = baseConfig();
  // One second instead of the default 30, so that the wait for a heartbeat below is short.
  c.HeartbeatInterval = 1;
  RunningSSE run(make(c, log.logger));
  LoopbackClient first(run.port);
  ClientResponse head = first.OpenStream("/sse", {{"MCP-Protocol-Version", "bogus"}});  // not checked here
  ASSERT_EQ(head.status, 200u) << head.error;
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(first.ReadUntil(connected("conn-1")));
  // The endpoint event comes before the connected event. Only the start of the body is compared,
  // since a heartbeat may already have followed.
  EXPECT_TRUE(first.StreamBody().starts_with(endpoint("conn-1") + connected("conn-1"))) << first.StreamBody();

  LoopbackClient second(run.port);
  ASSERT_EQ(second.OpenStream("/sse").status, 200u);
  ASSERT_TRUE(second.ReadUntil(connected("conn-2")));
  // A line that begins with a colon is a comment in an event stream, so it keeps the connection
  // busy without reaching the client as an event.
  ASSERT_TRUE(first.ReadUntil(": heartbeat\n\n"));

  // The queue of a registered connection reaches its stream as events.
  auto conn = run.server->findConnection("conn-2");
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->Send(types::SSEMessage{"note", "hello", "id-not-written", 5}));
  ASSERT_TRUE(second.ReadUntil("event: note\ndata: hello\n\n"));
  // The event name and the data reach the stream, but the message's id does not.
  EXPECT_EQ(second.StreamBody().find("id-not-written"), std::string::npos);

  auto added = log.Events("SSE connection added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1].at("conn_id"), "conn-2");
  EXPECT_EQ(added[1].at("total_connections"), 2);
  EXPECT_EQ(log.Count("new SSE connection established"), 2u);

  // The server notices the closed socket on its own thread, so the test waits for the removal
  // line. The next check does not wait: it relies on the "closed by client" line being written no
  // later than the removal.
  first.Close();
  ASSERT_TRUE(WaitFor([&] { return log.Count("SSE connection removed") == 1; }));
  EXPECT_EQ(log.Count("SSE connection closed by client"), 1u);
  auto removed = log.Events("SSE connection removed")[0];
  EXPECT_EQ(removed.at("conn_id"), "conn-1");
  EXPECT_EQ(removed.at("remaining_connections"), 1);
}

// A standard SSE client: it POSTs to the URL the endpoint event named and reads every reply as a
// "message" event on its stream; the POST itself is only accepted.
TEST(SSETransportMessages, PostsNamingAStreamGetTheirReplyOnIt) {
  CapturedLog log;
  // Holds the "slow" tool inside its call until Open, so the test decides when that reply becomes
  // ready.
  auto gate = std::make_shared<testutil::Gate>();
  RunningSSE run(make(baseConfig(), log.logger), gate);
  LoopbackClient stream(run.port);
  ASSERT_EQ(stream.OpenStream("/sse").status, 200u);
  ASSERT_TRUE(stream.ReadUntil(endpoint("conn-1")));
  // The first connection is taken up by its open response, so the POSTs need one of their own.
  LoopbackClient poster(run.port);
  const std::string url = "/sse/message?sessionId=conn-1";

  ClientResponse init =
      poster.Post(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init.status, 202u) << init.body;
  EXPECT_EQ(init.body, "");
  // Reading this reply before posting anything else fixes it as the first of the three on the
  // stream.
  ASSERT_TRUE(stream.ReadUntil("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,")) << stream.StreamBody();

  // A tool call is accepted at once, while it still runs; its reply follows when it is done.
  ClientResponse call =
      poster.Post(url, R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"slow"}})");
  EXPECT_EQ(call.status, 202u) << call.body;
  // Makes sure that the tool is really running, so the ping below is answered during the call and
  // not before it.
  ASSERT_TRUE(gate->AwaitInside(1));
  // A notification is taken in and answered by nothing, on the stream or off it.
  ClientResponse note = poster.Post(url, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");
  ClientResponse ping = poster.Post(url, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping.status, 202u);
  const std::string pingReply = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n";
  ASSERT_TRUE(stream.ReadUntil(pingReply)) << stream.StreamBody();
  // The ping's reply has been read by now, so the tool's reply must come after it although its
  // request was sent first.
  gate->Open();
  ASSERT_TRUE(stream.ReadUntil("\"id\":\"c\"")) << stream.StreamBody();
  ASSERT_TRUE(stream.ReadUntil("\n\n", 5s));

  // Every event on the stream: the opening pair, then exactly the three replies in the order they
  // were ready.
  const std::string body = stream.StreamBody();
  std::vector<std::string> events;
  // Cuts the stream at the blank lines and keeps each event without its ending. In "a\n\nb\n\n"
  // the first end is 1, the search goes on at 3, the second end is 4, and from 6 nothing more is
  // found. Text without a closing blank line is left out.
  for (std::size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    events.push_back(body.substr(at, end - at));
  }
  // Two opening events and three replies; an answer to the notification would make it six.
  ASSERT_EQ(events.size(), 5u) << body;
  EXPECT_TRUE(events[2].starts_with("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":")) << events[2];
  EXPECT_EQ(events[3] + "\n\n", pingReply);
  // The event and data lines are skipped to get at the JSON, which is read in place from the
  // stored event.
  bj::value done = bj::parse(std::string_view(events[4]).substr(std::string_view("event: message\ndata: ").size()));
  EXPECT_EQ(done.at("result").at("content").at(0).at("text"), "done");

  // An id that names no open stream, and one of a stream that has ended.
  ClientResponse unknown = poster.Post("/sse/message?sessionId=conn-99", R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "Session not found\n");
  stream.Close();
  // Until the server has dropped the connection, its id still names an open stream and the next
  // POST could be accepted.
  ASSERT_TRUE(WaitFor([&] { return run.server->connectionCount() == 0; }));
  EXPECT_EQ(poster.Post(url, R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 404u);
  // Without the parameter the reply still comes in the POST's own response.
  ClientResponse plain = poster.Post("/sse/message?other=1", R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  // Another query parameter does not count as naming a stream.
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(bj::parse(plain.body), bj::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
}

TEST(SSETransportStreams, ConnectionLimitRefusesAndRecovers) {
  CapturedLog log;
  types::SSEConfig c = baseConfig();
  c.MaxConnections = 2;
  RunningSSE run(make(c, log.logger));
  LoopbackClient a(run.port), b(run.port);
  ASSERT_EQ(a.OpenStream("/sse").status, 200u);
  ASSERT_EQ(b.OpenStream("/sse").status, 200u);
  {
    LoopbackClient third(run.port);
    ClientResponse refused = third.OpenStream("/sse");
    // The refusal is an ordinary plain-text response that names the limit, not a stream that opens
    // and then reports an error.
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "maximum connections reached: 2\n");
    EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(log.Count("failed to add connection"), 1u);
  a.Close();
  // The place is free only once the server has noticed the close; opening the next stream earlier
  // could be refused as well.
  ASSERT_TRUE(WaitFor([&] { return run.server->connectionCount() == 1; }));
  LoopbackClient fourth(run.port);
  ASSERT_EQ(fourth.OpenStream("/sse").status, 200u);
  EXPECT_TRUE(fourth.ReadUntil(connected("conn-4")));  // the refused stream used up conn-3
  fourth.Close();
  b.Close();
  ASSERT_TRUE(WaitFor([&] { return run.server->connectionCount() == 0; }));
  // Opening and closing streams one after another never runs into the limit.
  for (int i = 0; i < 5; ++i) {
    LoopbackClient one(run.port);
    ASSERT_EQ(one.OpenStream("/sse").status, 200u) << i;
    one.Close();
    // Waiting for zero in each round catches a place that is not given back in the very round that
    // lost it, before the limit of 2 is reached.
    ASSERT_TRUE(WaitFor([&] { return run.server->connectionCount() == 0; }));
  }
}

TEST(SSETransportStreams, StaleStreamIsRemovedAndEnded) {
  CapturedLog log;
  // Moves only the time by which streams are judged stale, so 90 s of idleness take no real
  // waiting.
  testutil::ManualClock clock;
  RunningSSE run(make(baseConfig(), log.logger, clock.Fn()));  // heartbeats every 30 s: none in this test
  LoopbackClient client(run.port);
  ASSERT_EQ(client.OpenStream("/sse").status, 200u);
  ASSERT_TRUE(client.ReadUntil(connected("conn-1")));
  clock.Advance(90s);  // exactly three intervals: not yet stale
  run.server->cleanupStaleConnections();
  EXPECT_EQ(run.server->connectionCount(), 1);
  // At 91 s the stream is past the limit of 3 x 30 s; at exactly 90 s it was still kept.
  clock.Advance(1s);
  run.server->cleanupStaleConnections();
  auto stale = log.Events("removing stale connection");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].at("conn_id"), "conn-1");
  EXPECT_EQ(stale[0].at("timeout").to_number<double>(), 90.0);  // a duration, in seconds
  // The count falls as part of the cleanup itself, so no wait is needed here, while the end of the
  // stream and its log line follow from another thread.
  EXPECT_EQ(run.server->connectionCount(), 0);
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_TRUE(client.StreamEndedCleanly());
  ASSERT_TRUE(WaitFor([&] { return log.Count("SSE connection closed") == 1; }));
  // The stream ends after the cleanup has already removed its connection, and that must not be
  // reported as a second removal.
  EXPECT_EQ(log.Count("SSE connection removed"), 1u);
}

TEST(SSETransportLifecycle, StopEndsEveryStream) {
  CapturedLog log;
  RunningSSE run(make(baseConfig(), log.logger));
  LoopbackClient a(run.port), b(run.port);
  ASSERT_EQ(a.OpenStream("/sse").status, 200u);
  ASSERT_EQ(b.OpenStream("/sse").status, 200u);
  ASSERT_TRUE(b.ReadUntil(connected("conn-2")));
  // Stop returns only when Start has returned, so the log and the count below can be read without
  // waiting.
  Status st = run.Stop();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(a.ReadToEnd());
  EXPECT_TRUE(b.ReadToEnd());
  auto down = log.Events("shutting down SSE transport server");
  ASSERT_EQ(down.size(), 1u);
  // The number is taken before any stream is ended, so it still shows both.
  EXPECT_EQ(down[0].at("active_connections"), 2);
  // A stream may end because it sees the stop or because its connection is closed under it. Which
  // comes first depends on timing, so only the sum is fixed: one line for each of the two streams.
  EXPECT_EQ(log.Count("SSE connection closed by server shutdown") + log.Count("SSE connection closed"), 2u);
  EXPECT_EQ(log.Count("SSE transport server shutdown complete"), 1u);
  EXPECT_EQ(run.server->connectionCount(), 0);
}

TEST(SSETransportLifecycle, ShutdownEndsStreamsWithoutTheStopToken) {
  CapturedLog log;
  RunningSSE run(make(baseConfig(), log.logger));
  LoopbackClient a(run.port);
  ASSERT_EQ(a.OpenStream("/sse").status, 200u);
  ASSERT_TRUE(a.ReadUntil(connected("conn-1")));
  // The stop token has not been triggered at this point, so the stream can end only through
  // Shutdown closing its connection. That is why one exact log line can be expected here, unlike
  // in the test above.
  ASSERT_TRUE(run.server->Shutdown(20s).ok());
  EXPECT_TRUE(a.ReadToEnd());
  EXPECT_EQ(log.Count("SSE connection closed"), 1u);
  auto closed = log.Events("closed SSE connections");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("count"), 1);
  EXPECT_EQ(log.Count("SSE connection removed"), 0u);  // the registry was emptied first
  // Start must also return without an error when the server was already shut down before the stop
  // was requested.
  EXPECT_TRUE(run.Stop().ok());
}

TEST(SSETransportRoutes, RateLimitOriginAndHost) {
  CapturedLog log;
  types::SSEConfig c = baseConfig();
  c.EnableRateLimit = true;
  // A single request uses up the allowance, so the second from the same client is refused.
  c.RateLimitRequests = 1;
  RunningSSE run(make(c, log.logger));
  // Sent with the POSTs and with the stream request, so that all of them are counted for one
  // client.
  const Headers me = {{"X-Real-IP", "10.9.9.9"}};
  LoopbackClient client(run.port);
  EXPECT_EQ(client.Post("/sse/message", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", me).status, 200u);
  ClientResponse refused = client.Post("/sse/message", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", me);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Rate limit exceeded\n");
  LoopbackClient stream(run.port);
  // Messages and streams draw on the same allowance: this is the client's first stream, yet its
  // POST has already used the one request.
  EXPECT_EQ(stream.OpenStream("/sse", me).status, 429u);
  // Two requests have been refused by now, but this line is written for streams only, so it
  // appears once.
  EXPECT_EQ(log.Count("rate limit exceeded for SSE connection"), 1u);

  ClientResponse origin = client.Post("/sse/message", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(origin.status, 403u);
  EXPECT_EQ(origin.body, "Origin not allowed\n");
  LoopbackClient pageStream(run.port);
  // The origin is checked on the stream route as well as on the message route.
  EXPECT_EQ(pageStream.OpenStream("/sse", {{"Origin", "https://evil.example"}}).status, 403u);
  ClientResponse ok = client.Send("OPTIONS", "/sse", {{"Origin", "http://127.0.0.1:3000"}});
  // The reply names the caller's own origin, port included, and not a wildcard.
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  // No Origin is sent here, so the refusal comes from the Host header alone.
  ClientResponse host = client.Post("/sse/message", "{}", {{"Host", "attacker.example"}});
  EXPECT_EQ(host.status, 403u);
  EXPECT_EQ(host.body, "Host not allowed\n");
}

}  // namespace
}  // namespace harborvault::http
