/*
 * Drives the streamable HTTP transport from construction to shutdown, mostly with real clients on
 * loopback connections. A test builds a server from a configuration, hands it to the harness that
 * runs it, sends requests to its port, and then checks the answers together with the captured log.
 * Most session tests begin with an initialize whose answer carries the id that later requests
 * repeat. Where timing matters, a gate holds the slow tool in place or a manual clock ages the
 * sessions, so that the order of events is set by the test and not by luck.
 */
#include "http/endpoint.hpp"

#include <gtest/gtest.h>

#include <regex>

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
using RunningHTTP = testutil::Running<HTTPTransportServer>;

types::HTTPConfig baseConfig() {
  types::HTTPConfig c = types::DefaultHTTPConfig();
  // One entry with any port and one exact origin, so the tests can use an allowed page on a free
  // choice of port and anything else as a refused one.
  c.AllowedOrigins = ParseAllowedOrigins("http://localhost:*,https://app.example");
  return c;
}

// A refused configuration throws with its message, so a broken setup fails the test at once
// instead of in a later request. Tests of refusals call the factory directly.
std::shared_ptr<HTTPTransportServer> make(types::HTTPConfig c, Logger logger, SteadyClock clock = nullptr) {
  auto s = NewHTTPTransportServer(std::move(c), std::move(logger), std::move(clock));
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return s.value();
}

const Headers kJSON = {{"Accept", "application/json"}};
constexpr const char* kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// A new session's id, from an initialize over client's connection.
std::string openSession(LoopbackClient& client) {
  ClientResponse init = client.Post("/mcp", kInit, kJSON);
  return std::string(init.headers.Get("Mcp-Session-Id"));
}

// Returns the position of the first line with this message, or lines.size() when there is none. A
// missing line therefore sorts after all found ones, so a comparison of two positions proves both
// only if the later one is also checked against the size.
std::size_t indexOf(const std::vector<std::string>& lines, std::string_view msg) {
  std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(HTTPTransportConstruction, RejectsWithTheExactMessages) {
  struct Case {
    std::function<void(types::HTTPConfig&)> change;
    const char* err;
  };
  // Every change starts from fresh defaults, so the message can only come from the field that was
  // touched.
  const std::vector<Case> cases = {
      {[](auto& c) { c.Port = 0; }, "invalid port: 0 (must be 1-65535)"},
      {[](auto& c) { c.Port = 65536; }, "invalid port: 65536 (must be 1-65535)"},
      {[](auto& c) { c.ReadTimeout = -1; }, "invalid read timeout: -1 (must be >= 0)"},
      {[](auto& c) { c.WriteTimeout = -2; }, "invalid write timeout: -2 (must be >= 0)"},
      {[](auto& c) { c.MaxHeaderBytes = -3; }, "invalid max header bytes: -3 (must be >= 0)"},
      {[](auto& c) { c.SessionTimeout = -4; }, "invalid session timeout: -4 (must be >= 0)"},
      {[](auto& c) { c.SSEHeartbeatInterval = -5; }, "invalid SSE heartbeat interval: -5 (must be >= 0)"},
      {[](auto& c) { c.RateLimitRequests = -6; }, "invalid rate limit requests: -6 (must be >= 0)"},
      // validated although rate limiting is off
      {[](auto& c) { c.EnableRateLimit = false, c.RateLimitWindow = -1; },
       "invalid rate limit window: -1 (must be >= 0)"},
      {[](auto& c) { c.Port = 0, c.ReadTimeout = -1; }, "invalid port: 0 (must be 1-65535)"},  // the first error wins
      {[](auto& c) { c.Path = "/health"; }, R"(invalid path: "/health" (must be an absolute path other than /health))"},
      {[](auto& c) { c.Path = ""; }, R"(invalid path: "" (must be an absolute path other than /health))"},
  };
  CapturedLog log;
  for (const Case& c : cases) {
    types::HTTPConfig cfg = types::DefaultHTTPConfig();
    c.change(cfg);
    auto s = NewHTTPTransportServer(cfg, log.logger);
    ASSERT_FALSE(s.ok()) << c.err;
    EXPECT_EQ(s.error().message(), c.err);
  }
}

TEST(HTTPTransportConstruction, DefaultsAndCompletedZeros) {
  CapturedLog log;
  // No configuration at all gives the full defaults, which are checked field by field because
  // users rely on them without seeing them.
  auto none = NewHTTPTransportServer(std::nullopt, log.logger);
  ASSERT_TRUE(none.ok());
  const types::HTTPConfig& d = none.value()->Config();
  EXPECT_EQ(d.Host, "127.0.0.1");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.Path, "/mcp");
  EXPECT_TRUE(d.EnableCORS);
  EXPECT_EQ(d.AllowedOrigins, ParseAllowedOrigins(kDefaultAllowedOrigins));  // loopback pages only
  EXPECT_EQ(d.ReadTimeout, 30);
  EXPECT_EQ(d.WriteTimeout, 30);
  EXPECT_EQ(d.MaxHeaderBytes, 1048576);
  EXPECT_TRUE(d.EnableSessionManagement);
  EXPECT_EQ(d.SessionTimeout, 1800);
  EXPECT_TRUE(d.EnableSSE);
  EXPECT_EQ(d.SSEHeartbeatInterval, 30);
  EXPECT_FALSE(d.EnableRateLimit);
  EXPECT_TRUE(none.value()->ToolNames().empty());

  // Here zero means not given. Timeouts, header size and the enabled rate limiter's settings are
  // filled in from the defaults, while the session timeout and the heartbeat interval are left at
  // 0.
  types::HTTPConfig zeros;
  zeros.Port = 9000;
  zeros.Path = "/mcp";
  zeros.EnableRateLimit = true;
  auto z = NewHTTPTransportServer(zeros, log.logger);
  ASSERT_TRUE(z.ok());
  const types::HTTPConfig& c = z.value()->Config();
  EXPECT_EQ(c.ReadTimeout, 30);
  EXPECT_EQ(c.WriteTimeout, 30);
  EXPECT_EQ(c.MaxHeaderBytes, 1048576);
  EXPECT_EQ(c.SessionTimeout, 0);  // session management is off
  EXPECT_EQ(c.SSEHeartbeatInterval, 0);
  EXPECT_EQ(c.RateLimitRequests, 100);
  EXPECT_EQ(c.RateLimitWindow, 60);
  // The log has to report the completed values 100 and 60, not the zeros that were passed in.
  auto enabled = log.Events("rate limiter enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].at("max_requests"), 100);
  EXPECT_EQ(enabled[0].at("window_seconds"), 60);
}

struct RouteCase {
  const char* method;
  const char* target;
  Headers headers;
  unsigned status;
  const char* body;  // nullptr: not checked
};

void checkRoutes(std::uint16_t port, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A connection for each row, so an answer that closes its connection cannot disturb the next
    // row.
    LoopbackClient client(port);
    ClientResponse r = client.Send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Every refusal has the same form, plain text that a browser must not reinterpret as another
    // type. This holds for the HEAD row too, although its body is empty.
    if (r.status >= 400) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(HTTPTransportRoutes, EveryRowWithEverythingOn) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  // Some rows fix the order of checks. PUT with an unknown protocol version gets 400 and not 405,
  // so the version is looked at before the method. The same header does not matter on /health. A
  // GET with a wrong Accept is told about that before the missing session id.
  const std::vector<RouteCase> cases = {
      {"OPTIONS", "/mcp", {}, 200, ""},
      {"PUT", "/mcp", {}, 405, "Method not allowed\n"},
      {"HEAD", "/mcp", {}, 405, ""},  // no body for HEAD
      {"PUT",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-03-27"}},
       400,
       "unsupported protocol version: 2025-03-27 (supported: [2025-12-26 2025-11-25 2025-06-18 2025-03-26 "
       "2024-11-05])\n"},
      {"GET", "/mcp", {{"Accept", "text/html"}}, 400, "Accept header must include text/event-stream\n"},
      {"GET",
       "/mcp",
       {{"Accept", "text/event-stream, application/json"}},
       400,
       "Accept header must include text/event-stream\n"},
      {"GET", "/mcp", {}, 400, "Accept header must include text/event-stream\n"},
      // With sessions on, a GET stream belongs to a session.
      {"GET", "/mcp", {{"Accept", "text/event-stream"}}, 400, "Missing Mcp-Session-Id header\n"},
      {"GET",
       "/mcp",
       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "never-issued"}},
       404,
       "Session not found\n"},
      {"DELETE", "/mcp", {}, 400, "Missing Mcp-Session-Id header\n"},
      {"DELETE", "/mcp", {{"Mcp-Session-Id", "never-issued"}}, 200, ""},
      {"POST",
       "/mcp",
       {{"Accept", "text/html"}},
       400,
       "Accept header must include application/json or text/event-stream\n"},
      {"POST", "/mcp", {{"Accept", "application/json"}}, 200, nullptr},  // an empty body: a JSON-RPC parse error
      {"GET", "/health", {}, 200, "OK"},
      {"POST", "/health", {{"MCP-Protocol-Version", "bogus"}}, 200, "OK"},
      {"GET", "/mcp/", {}, 404, "404 page not found\n"},
      {"GET", "/elsewhere", {}, 404, "404 page not found\n"},
  };
  checkRoutes(run.port, cases);
  // Only one row is a DELETE with an id, and deleting is idempotent: an unknown id is answered 200
  // and logged like a real one.
  EXPECT_EQ(log.Count("deleted session"), 1u);  // also for an id never issued
  auto invalid = log.Events("invalid protocol version");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].at("level"), "ERROR");
}

TEST(HTTPTransportRoutes, SwitchedOffFeatures) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  c.EnableSSE = false;
  c.EnableSessionManagement = false;
  c.EnableCORS = false;
  RunningHTTP run(make(c, log.logger));
  // Features that are off answer 405 with their own message, even when the request is otherwise
  // complete. OPTIONS still gets its 200.
  checkRoutes(run.port, {
                            {"OPTIONS", "/mcp", {{"Origin", "http://localhost:3000"}}, 200, ""},
                            {"GET", "/mcp", {{"Accept", "text/event-stream"}}, 405, "SSE not enabled\n"},
                            {"DELETE", "/mcp", {{"Mcp-Session-Id", "x"}}, 405, "Session management not enabled\n"},
                        });
  LoopbackClient client(run.port);
  ClientResponse r = client.Send("OPTIONS", "/mcp", {{"Origin", "http://localhost:3000"}});
  // The origin is one the list allows, so only the switch can be the reason for the missing
  // header.
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));  // CORS is off
  // Without sessions a plain call needs no header and gets none.
  ClientResponse list = client.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", kJSON);
  EXPECT_EQ(list.status, 200u);
  EXPECT_FALSE(list.headers.Has("Mcp-Session-Id"));
}

TEST(HTTPTransportMessages, SessionLifecycleOverHTTP) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  LoopbackClient client(run.port);
  ClientResponse init = client.Post("/mcp", kInit, kJSON);
  ASSERT_EQ(init.status, 200u) << init.error;
  std::string id(init.headers.Get("Mcp-Session-Id"));
  // The id is 32 lowercase hexadecimal digits, which is 128 bits.
  ASSERT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
  // The request names no version in its params. The answer is then 2025-11-25, although the
  // supported list starts with a newer one.
  EXPECT_EQ(bj::parse(init.body).at("result").at("protocolVersion"), "2025-11-25");

  Headers withSession = {{"Accept", "application/json"}, {"Mcp-Session-Id", id}};
  ClientResponse call = client.Post(
      "/mcp", R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})",
      withSession);
  ASSERT_EQ(call.status, 200u);
  // Both sides are parsed before comparing, so the order of keys and the spacing do not matter.
  // The echo tool returns its arguments as text, which is why the inner JSON is escaped.
  EXPECT_EQ(bj::parse(call.body),
            bj::parse(R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})"));
  EXPECT_EQ(call.headers.Get("Mcp-Session-Id"), id);

  // Accept absent with the stream feature on: the reply comes as an event stream, a priming event
  // and the reply, each with an id of the session's log.
  ClientResponse event = client.Post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Mcp-Session-Id", id}});
  EXPECT_EQ(event.headers.Get("Content-Type"), "text/event-stream");
  // The backreference demands that both ids share the part before the dash, the stream's number:
  // 3-7 followed by 3-8 would match, 3-7 followed by 4-8 would not.
  EXPECT_TRUE(std::regex_match(
      event.body, std::regex("id: (\\d+)-(\\d+)\nretry: 1000\ndata: \n\n"
                             "id: \\1-\\d+\ndata: \\{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\\{\\}\\}\n\n")))
      << event.body;

  ClientResponse note = client.Post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", withSession);
  // A notification has no id and so no reply; 202 with an empty body only confirms that it was
  // taken.
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");

  EXPECT_EQ(client.Send("DELETE", "/mcp", {{"Mcp-Session-Id", id}}).status, 200u);
  // A deleted session is answered like one that never existed, which tells the client to
  // initialize again.
  ClientResponse gone = client.Post("/mcp", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", withSession);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "Session not found\n");
}

TEST(HTTPTransportMessages, ExpiryTaskRemovesIdleSessionsOnly) {
  CapturedLog log;
  // Session ages come from this clock, so the test sets them exactly and does not have to sleep
  // through the timeout.
  testutil::ManualClock clock;
  types::HTTPConfig c = baseConfig();
  c.SessionTimeout = 3;  // a pass every second
  RunningHTTP run(make(c, log.logger, clock.Fn()));
  auto older = run.server->sessionStore().createSession().value();
  // A pass may run between the two advances. It removes nothing, since the older session is then
  // idle for only one second.
  clock.Advance(1s);
  auto newer = run.server->sessionStore().createSession().value();
  clock.Advance(3s);  // older idle 4 s, newer exactly 3 s
  // The pass runs in the background, so its log line is awaited before the store is examined.
  ASSERT_TRUE(WaitFor([&] { return log.Count("cleaned up expired sessions") > 0; }));
  // Only a session idle for longer than the timeout goes. With a timeout of 3 the one at 4 s is
  // removed and the one at exactly 3 s stays.
  EXPECT_EQ(run.server->sessionStore().count(), 1u);
  auto deleted = log.Events("deleted session");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].at("session_id").as_string(), older->ID);
  EXPECT_EQ(log.Events("cleaned up expired sessions")[0].at("count"), 1);
}

TEST(HTTPTransportRoutes, RateLimitRefusesTheEndpointButNotHealth) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  c.EnableRateLimit = true;
  // Two requests are allowed in the window. The initialize and the PUT below use them up, so the
  // next initialize is refused.
  c.RateLimitRequests = 2;
  auto server = make(c, log.logger);
  server->SetTrustProxyHeaders(true);  // behind a proxy: X-Forwarded-For names the client
  RunningHTTP run(server);
  const Headers client1 = {{"Accept", "application/json"}, {"X-Forwarded-For", "10.1.1.1"}};
  LoopbackClient client(run.port);
  EXPECT_EQ(client.Send("OPTIONS", "/mcp", client1).status, 200u);  // preflights are not counted
  EXPECT_EQ(client.Post("/mcp", kInit, client1).status, 200u);
  // Counted although it ends in 405: the limit is applied before the method is judged.
  EXPECT_EQ(client.Send("PUT", "/mcp", client1).status, 405u);
  ClientResponse refused = client.Post("/mcp", kInit, client1);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Rate limit exceeded\n");
  EXPECT_EQ(client.Send("GET", "/health", client1).body, "OK");
  EXPECT_EQ(client.Post("/mcp", kInit, {{"X-Forwarded-For", "10.1.1.2"}}).status, 200u);  // another client
  auto warned = log.Events("rate limit exceeded");
  ASSERT_EQ(warned.size(), 2u);  // the limiter's and the endpoint's
  EXPECT_EQ(warned[1].at("client_id"), "10.1.1.1");
  // The warning names both sides: client_id is the forwarded address that was counted, remote_addr
  // the peer that really connected.
  EXPECT_TRUE(warned[1].at("remote_addr").as_string().starts_with("127.0.0.1:"));
}

TEST(HTTPTransportRoutes, OriginsAndHosts) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  LoopbackClient client(run.port);

  ClientResponse allowed =
      client.Post("/mcp", kInit, {{"Accept", "application/json"}, {"Origin", "http://localhost:5173"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  // A page can read the session id from the answer only because of this header.
  EXPECT_EQ(allowed.headers.Get("Access-Control-Expose-Headers"), "Mcp-Session-Id");

  ClientResponse refused =
      client.Post("/mcp", kInit, {{"Accept", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "Origin not allowed\n");
  // The refusal itself carries no CORS header, so the page's script cannot read it.
  EXPECT_FALSE(refused.headers.Has("Access-Control-Allow-Origin"));
  auto warned = log.Events("origin not allowed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("origin"), "https://evil.example");
  EXPECT_TRUE(warned[0].contains("remote_addr"));

  // A preflight from a refused origin is answered, but without the headers that would allow it.
  ClientResponse preflight = client.Send("OPTIONS", "/mcp", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_FALSE(preflight.headers.Has("Access-Control-Allow-Origin"));

  // A foreign name can be made to resolve to the loopback address, but the browser still sends
  // that name in Host. Comparing it is how such a request is told from a local one.
  ClientResponse rebound = client.Post("/mcp", kInit, {{"Accept", "application/json"}, {"Host", "evil.example:8080"}});
  EXPECT_EQ(rebound.status, 403u);
  EXPECT_EQ(rebound.body, "Host not allowed\n");
  auto hostWarn = log.Events("host not allowed");
  ASSERT_EQ(hostWarn.size(), 1u);
  EXPECT_EQ(hostWarn[0].at("host"), "evil.example:8080");
  // The health check is outside the Host rule, so a probe may use whatever name it knows the
  // server by.
  EXPECT_EQ(client.Send("GET", "/health", {{"Host", "evil.example"}}).status, 200u);
  // Only the name is compared. Port 1 is not the port the server listens on, and the request
  // passes all the same.
  EXPECT_EQ(client.Post("/mcp", kInit, {{"Accept", "application/json"}, {"Host", "localhost:1"}}).status, 200u);
}

// route is a plain function from request to answer; no socket needed for this one.
TEST(HTTPTransportRoutes, HostCheckOnlyWhenListeningOnLoopback) {
  CapturedLog log;
  // Builds the request afresh for each server, so that both see exactly the same input.
  auto request = [] {
    HttpRequest r;
    r.method = "POST";
    r.path = r.target = "/mcp";
    r.remoteAddr = "10.0.0.1:1234";
    r.headers.Add("Host", "evil.example");
    r.headers.Add("Accept", "application/json");
    r.body = kInit;
    return r;
  };
  types::HTTPConfig everywhere = baseConfig();
  // A server listening on all interfaces can rightly be reached under many names, so there is no
  // fixed set to compare Host with and the foreign name is served.
  everywhere.Host = "0.0.0.0";
  HttpRequest r1 = request();
  EXPECT_EQ(make(everywhere, log.logger)->route(r1).status, 200u);
  HttpRequest r2 = request();
  HttpResponse refused = make(baseConfig(), log.logger)->route(r2);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "Host not allowed\n");
}

TEST(HTTPTransportStream, HeaderAndPrimingEventComeAtOnce) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  // With the heartbeat 30 s away, whatever arrives within the 5 s limits below was sent because
  // the stream opened.
  c.SSEHeartbeatInterval = 30;
  RunningHTTP run(make(c, log.logger));
  LoopbackClient client(run.port);
  const std::string session = openSession(client);
  // Long before the first heartbeat is due.
  ClientResponse head = client.OpenStream("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}}, 5s);
  ASSERT_EQ(head.status, 200u) << head.error;
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(client.ReadUntil("data: \n\n", 5s)) << client.StreamBody();
  // Stream number 0 marks the session's own GET stream. The event has an id to resume from, a
  // reconnect delay of 1000 ms and no data.
  EXPECT_TRUE(std::regex_match(client.StreamBody(), std::regex("id: 0-\\d+\nretry: 1000\ndata: \n\n")))
      << client.StreamBody();
  EXPECT_EQ(log.Count("new SSE stream connection"), 1u);
  client.Close();
  // The server notices the client's departure on its own time, so the closing line is awaited, not
  // read at once.
  ASSERT_TRUE(WaitFor([&] { return log.Count("SSE stream connection closed") == 1; }));
  EXPECT_TRUE(log.Events("SSE stream connection closed")[0].contains("remote_addr"));
}

TEST(HTTPTransportStream, HeartbeatsFollowThePrimingEvent) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  c.SSEHeartbeatInterval = 1;
  c.EnableSessionManagement = false;  // without sessions a GET stream needs no id
  RunningHTTP run(make(c, log.logger));
  LoopbackClient client(run.port);
  ClientResponse head = client.OpenStream("/mcp", {{"Accept", "text/event-stream"}});
  ASSERT_EQ(head.status, 200u) << head.error;
  // A line that starts with a colon is a comment in an event stream. Heartbeats keep the
  // connection busy without an id, so they do not change the position a client resumes from.
  ASSERT_TRUE(client.ReadUntil("data: \n\n: heartbeat\n\n: heartbeat\n\n"));
  EXPECT_EQ(log.Count("new SSE stream connection"), 1u);
  client.Close();
  ASSERT_TRUE(WaitFor([&] { return log.Count("SSE stream connection closed") == 1; }));
  EXPECT_TRUE(log.Events("SSE stream connection closed")[0].contains("remote_addr"));
}

// The ids of the events in a stream body, in order.
std::vector<std::string> eventIDs(const std::string& body) {
  std::vector<std::string> ids;
  // Compiled once and kept. The start of the body or a line break must come before "id: ", so text
  // inside a data line is not taken for an id. The second group holds the id itself.
  static const std::regex id("(^|\n)id: ([0-9]+-[0-9]+)\n");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[2]);
  }
  return ids;
}

TEST(HTTPTransportStream, ADroppedCallStreamIsPickedUpWithLastEventID) {
  CapturedLog log;
  auto gate = std::make_shared<testutil::Gate>();
  // The gate keeps the slow call unfinished until the client has gone, so the reply cannot slip
  // out on the first connection.
  RunningHTTP run(make(baseConfig(), log.logger), gate);
  LoopbackClient setup(run.port);
  const std::string session = openSession(setup);
  ASSERT_FALSE(session.empty());

  LoopbackClient caller(run.port);
  // Accept names both types and the reply comes as a stream. That gives the client an event id
  // before the tool has finished, which is all it needs to fetch the reply later.
  ClientResponse head =
      caller.OpenStream("/mcp", {{"Accept", "application/json, text/event-stream"}, {"Mcp-Session-Id", session}}, 5s,
                        "POST", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow"}})");
  ASSERT_EQ(head.status, 200u) << head.error;
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.headers.Get("Mcp-Session-Id"), session);
  // The priming event comes while the call still waits.
  ASSERT_TRUE(caller.ReadUntil("data: \n\n", 5s)) << caller.StreamBody();
  // The call must be running before the connection is dropped, otherwise the request might never
  // have started.
  ASSERT_TRUE(gate->AwaitInside(1));
  std::vector<std::string> primed = eventIDs(caller.StreamBody());
  ASSERT_EQ(primed.size(), 1u) << caller.StreamBody();
  caller.Close();  // a disconnect is not a cancellation: the call goes on
  gate->Open();

  // The priming event's id is the position before the reply, so resuming from it must deliver the
  // reply.
  const Headers resume = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}, {"Last-Event-ID", primed[0]}};
  LoopbackClient resumer(run.port);
  ASSERT_EQ(resumer.OpenStream("/mcp", resume, 5s).status, 200u);
  // The resumed stream ends by itself once the reply is out. This holds whether the tool finished
  // before or after the client came back.
  ASSERT_TRUE(resumer.ReadToEnd(10s)) << resumer.StreamBody();
  EXPECT_TRUE(resumer.StreamEndedCleanly());  // the reply was the stream's last event
  const std::string body = resumer.StreamBody();
  EXPECT_NE(body.find(R"("id":7,"result")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("text":"done")"), std::string::npos) << body;
  std::vector<std::string> ids = eventIDs(body);
  // For example, a first connection that saw only 1-1 gets 1-1 again and then the reply under a
  // new id.
  ASSERT_EQ(ids.size(), 2u) << body;  // the priming event again, then the reply
  EXPECT_EQ(ids[0], primed[0]);

  // From the reply's own id nothing is left: the stream ends at once, without the reply.
  LoopbackClient again(run.port);
  // The stream is still known after its reply was delivered, so the request gets 200 and a clean
  // end, not an error.
  ASSERT_EQ(
      again
          .OpenStream("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}, {"Last-Event-ID", ids[1]}},
                      5s)
          .status,
      200u);
  ASSERT_TRUE(again.ReadToEnd(10s));
  EXPECT_TRUE(again.StreamEndedCleanly());
  EXPECT_EQ(again.StreamBody().find("result"), std::string::npos) << again.StreamBody();

  // The id belongs to the session: another session's resumption is its own GET stream.
  LoopbackClient stranger(run.port);
  const std::string other = openSession(stranger);
  ASSERT_EQ(
      stranger
          .OpenStream("/mcp",
                      {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", other}, {"Last-Event-ID", primed[0]}}, 5s)
          .status,
      200u);
  ASSERT_TRUE(stranger.ReadUntil("data: \n\n", 5s));
  // Number 0 shows that the stranger got its own session's stream. A foreign id is treated as
  // unknown and reveals nothing of the other session.
  EXPECT_TRUE(std::regex_match(stranger.StreamBody(), std::regex("id: 0-\\d+\nretry: 1000\ndata: \n\n")))
      << stranger.StreamBody();
}

TEST(HTTPTransportStream, TheSessionStreamReplaysWhatWasPublishedAfterTheLastEvent) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  LoopbackClient setup(run.port);
  const std::string id = openSession(setup);
  // The test publishes straight into the session object, standing in for server messages that no
  // request asked for.
  std::shared_ptr<HTTPSession> session = run.server->sessionStore().getSession(id).value();
  const Headers get = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}};

  LoopbackClient first(run.port);
  ASSERT_EQ(first.OpenStream("/mcp", get, 5s).status, 200u);
  ASSERT_TRUE(first.ReadUntil("data: \n\n", 5s));
  session->Publish(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":1}})");
  ASSERT_TRUE(first.ReadUntil(R"("n":1)", 5s)) << first.StreamBody();
  std::vector<std::string> seen = eventIDs(first.StreamBody());
  // seen[0] is the priming event and seen[1] the message with n 1, which becomes the resume
  // position below.
  ASSERT_EQ(seen.size(), 2u);
  first.Close();
  // Published while no stream is open: kept for the next one that names what it saw.
  ASSERT_TRUE(WaitFor([&] { return log.Count("SSE stream connection closed") == 1; }));
  session->Publish(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":2}})");
  session->Publish(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":3}})");

  Headers resume = get;
  // Everything after n 1 is due, so 2 and 3 are replayed in the order they were published and 1 is
  // not repeated.
  resume.emplace_back("Last-Event-ID", seen[1]);
  LoopbackClient second(run.port);
  ASSERT_EQ(second.OpenStream("/mcp", resume, 5s).status, 200u);
  ASSERT_TRUE(second.ReadUntil(R"("n":3)", 5s)) << second.StreamBody();
  const std::string body = second.StreamBody();
  EXPECT_EQ(body.find(R"("n":1)"), std::string::npos) << body;
  EXPECT_LT(body.find(R"("n":2)"), body.find(R"("n":3)"));
  // It stays open as the session's stream.
  session->Publish(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":4}})");
  EXPECT_TRUE(second.ReadUntil(R"("n":4)", 5s)) << second.StreamBody();
  // An id that names nothing of this session opens the stream from now on.
  LoopbackClient third(run.port);
  Headers unknown = get;
  unknown.emplace_back("Last-Event-ID", "not-an-id");
  ASSERT_EQ(third.OpenStream("/mcp", unknown, 5s).status, 200u);
  ASSERT_TRUE(third.ReadUntil("data: \n\n", 5s));
  session->Publish(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"n":5}})");
  ASSERT_TRUE(third.ReadUntil(R"("n":5)", 5s)) << third.StreamBody();
  // Message 4 was published before this stream opened. An unusable id means no replay, so only 5
  // may arrive.
  EXPECT_EQ(third.StreamBody().find(R"("n":4)"), std::string::npos);
}

TEST(HTTPTransportStream, AStreamOutlivesTheWriteTimeout) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  c.SSEHeartbeatInterval = 1;
  // The write timeout is as short as the heartbeat interval. If it covered the whole stream, and
  // not each write, the stream would break off around the first heartbeat.
  c.WriteTimeout = 1;
  RunningHTTP run(make(c, log.logger));
  LoopbackClient client(run.port);
  const std::string session = openSession(client);
  // A wildcard Accept opens a stream as well, unlike text/html or a missing header.
  ASSERT_EQ(client.OpenStream("/mcp", {{"Accept", "*/*"}, {"Mcp-Session-Id", session}}).status, 200u);
  // Each heartbeat is a write of its own: four of them span four write timeouts.
  ASSERT_TRUE(client.ReadUntil(": heartbeat\n\n: heartbeat\n\n: heartbeat\n\n: heartbeat\n\n", 20s));
  EXPECT_EQ(log.Count("failed to send heartbeat"), 0u);
}

TEST(HTTPTransportLifecycle, StopShutsDownGracefullyAndReportsSessions) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  LoopbackClient client(run.port);
  ASSERT_EQ(client.Post("/mcp", kInit, kJSON).status, 200u);
  // Each initialize opens a session of its own, even on the same connection, which is why the
  // cleanup reports 2.
  ASSERT_EQ(client.Post("/mcp", kInit, kJSON).status, 200u);
  Status st = run.Stop();
  EXPECT_TRUE(st.ok()) << st.error().message();
  auto lines = log.Lines();
  std::size_t a = indexOf(lines, "shutting down HTTP transport server");
  std::size_t b = indexOf(lines, "cleaning up sessions");
  std::size_t d = indexOf(lines, "HTTP transport server shutdown complete");
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  // This check makes the two comparisons above meaningful: a position below the size means the
  // last line exists, and then the earlier two do as well.
  ASSERT_LT(d, lines.size());
  EXPECT_EQ(log.Events("cleaning up sessions")[0].at("count"), 2);
  EXPECT_EQ(run.server->sessionStore().count(), 0u);
  // The port is closed now.
  LoopbackClient late(run.port);
  // The client reports status 0 when it gets no HTTP answer at all, here because nothing listens
  // any more.
  EXPECT_EQ(late.Send("GET", "/health").status, 0u);
}

TEST(HTTPTransportLifecycle, ShutdownWaitsForAStreamToEndByItself) {
  CapturedLog log;
  types::HTTPConfig c = baseConfig();
  c.SSEHeartbeatInterval = 1;
  // No stop grace is set in this test. The shutdown therefore waits for the open stream, and does
  // not end it as it would with a grace.
  c.WriteTimeout = 3;
  RunningHTTP run(make(c, log.logger));
  LoopbackClient client(run.port);
  const std::string session = openSession(client);
  ASSERT_EQ(client.OpenStream("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}}).status, 200u);
  ASSERT_TRUE(client.ReadUntil(": heartbeat"));
  // Only asks for the stop and returns, so the test can watch the stream while the shutdown is
  // under way.
  run.stop.request_stop();
  // The stream goes on, and the stop with it, until the client ends the stream.
  EXPECT_EQ(run.result.wait_for(1500ms), std::future_status::timeout);
  // Fresh heartbeats after the stop request show that the stream is still served, not merely left
  // open.
  ASSERT_TRUE(client.ReadUntil(": heartbeat\n\n: heartbeat\n\n"));
  client.Close();
  // With its last connection gone the server can finish. The long limit only guards against a
  // hang.
  ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(run.Stop().ok());
  auto lines = log.Lines();
  // The stream's end has to be logged first, which shows that the shutdown really waited for it.
  EXPECT_LT(indexOf(lines, "SSE stream connection closed"), indexOf(lines, "HTTP transport server shutdown complete"));
  EXPECT_LT(indexOf(lines, "HTTP transport server shutdown complete"), lines.size());
}

TEST(HTTPTransportLifecycle, ShutdownDeadlineWhileACallRuns) {
  CapturedLog log;
  auto gate = std::make_shared<testutil::Gate>();
  types::HTTPConfig c = baseConfig();
  c.EnableSessionManagement = false;
  RunningHTTP run(make(c, log.logger), gate);
  auto call = std::async(std::launch::async, [&] {
    LoopbackClient client(run.port);
    return client.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})", kJSON);
  });
  // Without a call known to be running, a shutdown with no time left could still succeed.
  ASSERT_TRUE(gate->AwaitInside(1));
  // A deadline of zero has passed as soon as it is set, so the held call makes the shutdown fail
  // without any waiting in the test.
  Status st = run.server->Shutdown(0s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(log.Count("error during server shutdown"), 1u);
  // The gate has to open before call.get(), which waits for the held call to return.
  gate->Open();
  call.get();
  // The failed attempt does not spoil the server: once the call is over, an ordinary stop
  // succeeds.
  EXPECT_TRUE(run.Stop().ok());
}

TEST(HTTPTransportConcurrency, ASlowToolHoldsUpNothingElse) {
  CapturedLog log;
  auto gate = std::make_shared<testutil::Gate>();
  types::HTTPConfig c = baseConfig();
  c.EnableSessionManagement = false;
  c.SSEHeartbeatInterval = 1;
  RunningHTTP run(make(c, log.logger), gate);
  const char* slow = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";
  std::vector<std::future<ClientResponse>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      LoopbackClient client(run.port);
      return client.Post("/mcp", slow, kJSON);
    }));
  }
  // Reaching three inside also proves that the calls do not run one after another, since none can
  // leave while the gate is shut.
  ASSERT_TRUE(gate->AwaitInside(3));  // three calls at once, each on its own worker
  LoopbackClient other(run.port);
  EXPECT_EQ(other.Send("GET", "/health").body, "OK");
  // A request that needs the message handler is answered as well, not only the plain health check.
  EXPECT_EQ(other.Post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", kJSON).status, 200u);
  LoopbackClient stream(run.port);
  ASSERT_EQ(stream.OpenStream("/mcp", {{"Accept", "text/event-stream"}}).status, 200u);
  // The heartbeat needs a timer and a write while all three calls are held, so neither may depend
  // on a worker becoming free.
  EXPECT_TRUE(stream.ReadUntil(": heartbeat"));
  gate->Open();
  for (auto& f : calls) {
    ClientResponse r = f.get();
    EXPECT_EQ(r.status, 200u) << r.error;
    EXPECT_NE(r.body.find("\"text\":\"done\""), std::string::npos) << r.body;
  }
}

TEST(HTTPTransportLifecycle, ListenerFailureIsStartsResult) {
  CapturedLog log;
  RunningHTTP first(make(baseConfig(), log.logger));
  types::HTTPConfig c = baseConfig();
  // Takes the port the first server is already listening on, which makes the bind fail for
  // certain.
  c.Port = first.port;
  auto second = make(c, log.logger);
  std::stop_source stop;
  // Start would normally run until it is stopped. When it cannot listen it returns at once with
  // the system's reason, so no thread is needed here.
  Status st = second->Start(stop.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port) + ": bind: address already in use");
  EXPECT_TRUE(second->Shutdown(1s).ok());  // never built: nothing to do
}

TEST(HTTPTransportLimits, LargeBodiesPassAndLargeHeadersDoNot) {
  LoggerOptions quiet;
  // Log lines are dropped, so the test does not collect output alongside its very large body.
  quiet.sink = [](std::string_view) {};
  types::HTTPConfig c = baseConfig();
  c.EnableSessionManagement = false;
  c.MaxHeaderBytes = 1024;
  RunningHTTP run(make(c, NewLogger(quiet)));
  LoopbackClient client(run.port);

  // 100 << 20 is 104,857,600 bytes. The body is a little larger still because of the JSON around
  // it, and it must pass with the server's own body limit, since none is set here.
  std::string content(100u << 20, 'x');
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"size","arguments":{"content":")";
  body += content;
  body += R"("}}})";
  content.clear();
  ClientResponse big = client.Post("/mcp", body, kJSON);
  ASSERT_EQ(big.status, 200u) << big.error;
  // The tool answers with the size of the content it was given, so this number shows that nothing
  // was cut off on the way.
  EXPECT_NE(big.body.find("\"text\":\"104857600\""), std::string::npos) << big.body.substr(0, 200);

  // The 4000 filler bytes exceed the 1024 allowed for a header. The body above was far larger and
  // passed, so the two limits are independent.
  std::string raw = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(4000, 'y') + "\r\n\r\n";
  std::string answer = LoopbackClient(run.port).SendRaw(raw);
  // Even /health is refused, because the header is rejected before the path is used for routing.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
}

TEST(HTTPTransportLimits, MalformedRequestGetsBadRequest) {
  CapturedLog log;
  RunningHTTP run(make(baseConfig(), log.logger));
  // The line has the three parts of a request line but no HTTP version, so it is answered with 400
  // instead of a silent close.
  std::string answer = LoopbackClient(run.port).SendRaw("NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
}

}  // namespace
}  // namespace harborvault::http
