// The bearer token of the network transports, over real sockets: which requests need it, what a
// refusal looks like, and that the token never reaches the log.
#include "http/auth.hpp"

#include <gtest/gtest.h>

#include "http/endpoint.hpp"
#include "http/sse_routes.hpp"
#include "loopback_client.hpp"
#include "server_harness.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using testutil::CapturedLog;
using testutil::ClientResponse;
using testutil::Headers;
using testutil::LoopbackClient;

// The header table below spells this token out, and checkRows searches the log for its middle
// part, so a new value has to be changed in those places as well.
constexpr const char* kToken = "hv-7f3a9c1e-token";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// The scheme may vary in case and be followed by several spaces, while the token must match byte
// for byte up to the end of the header. Near misses differ in one place each, so a failure points
// at the comparison that slipped.
TEST(BearerToken, MatchesOnlyTheWholeTokenAfterTheScheme) {
  struct Case {
    const char* header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer hv-7f3a9c1e-token", true},
      {"bearer hv-7f3a9c1e-token", true},  // the scheme is case-insensitive
      {"BEARER   hv-7f3a9c1e-token", true},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"hv-7f3a9c1e-token", false},          // no scheme
      {"Basic hv-7f3a9c1e-token", false},    // another scheme
      {"Bearerhv-7f3a9c1e-token", false},    // no space after the scheme
      {"Bearer hv-7f3a9c1e-toke", false},    // a prefix of the token
      {"Bearer hv-7f3a9c1e-tokenX", false},  // the token and more
      {"Bearer hv-7f3a9c1e-token hv", false},
      {"Bearer HV-7F3A9C1E-TOKEN", false},  // the token itself is compared exactly
      {"Bearer hv-7f3a9c1e-tokeN", false},  // the last byte differs
      {"Bearer xv-7f3a9c1e-token", false},  // the first byte differs
  };
  for (const Case& c : cases) EXPECT_EQ(BearerTokenMatches(c.header, kToken), c.ok) << c.header;
  // An empty expected token matches nothing, not even a header whose token part is empty as well;
  // otherwise a server with a blank token would let such a request in.
  EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));
  EXPECT_FALSE(BearerTokenMatches("Bearer x", ""));
}

TEST(BearerToken, ConstantTimeEqualsComparesEveryByte) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", ""));
  EXPECT_FALSE(ConstantTimeEquals("", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcabc"));  // b repeats a: the length still counts
  EXPECT_FALSE(ConstantTimeEquals("abcabc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // The explicit length keeps the bytes after the NUL. Built from plain literals, both strings
  // would end at "a" and compare equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0c", 3), std::string("a\0d", 3)));
}

// The refusal comes from UseAuthToken itself, before the server runs, so a blank setting shows up
// as an error at setup.
TEST(BearerToken, EmptyTokenIsRefused) {
  CapturedLog log;
  auto server = NewHTTPTransportServer(std::nullopt, log.logger);
  ASSERT_TRUE(server.ok());
  Status st = server.value()->UseAuthToken("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "auth token is empty");
}

// One request and the status it must get. The method "STREAM" is no HTTP method: it tells
// checkRows to open an event stream on the target. A null body is sent as an empty one.
struct Row {
  const char* name;
  const char* method;
  const char* target;
  const char* authorization;  // nullptr: no Authorization header
  const char* body;
  unsigned status;
};

// Runs every row against a server that requires kToken, then checks what the log holds.
template <class Server>
void checkRows(std::shared_ptr<Server> server, CapturedLog& log, const std::vector<Row>& rows) {
  // The token is set before Running starts the server, so no row can reach it while it is still
  // open to everyone.
  ASSERT_TRUE(server->UseAuthToken(kToken).ok());
  testutil::Running<Server> run(server);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row carries an Origin, because the 401 branch below expects that same origin back in
    // the CORS header.
    Headers headers = {{"Accept", "application/json, text/event-stream"}, {"Origin", "http://localhost:5173"}};
    if (row.authorization) headers.emplace_back("Authorization", row.authorization);
    // A fresh client for each row keeps a refused request or an open stream from affecting the
    // next one.
    LoopbackClient client(run.port);
    ClientResponse got;
    if (std::string_view(row.method) == "STREAM") {
      got = client.OpenStream(row.target, headers);
    } else {
      got = client.Send(row.method, row.target, headers, row.body ? row.body : "");
    }
    // A wrong status ends checkRows here, skipping the later rows and the log check; the trace
    // above names the row that failed.
    ASSERT_EQ(got.status, row.status) << got.error << got.body;
    if (row.status == 401) {
      EXPECT_EQ(got.headers.Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(got.body, "Unauthorized\n");
      // The page may read the refusal: a browser client learns it must authenticate.
      EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
    } else {
      // The challenge belongs to the 401 alone: neither a 200 nor the 404 for an unknown path may
      // carry it.
      EXPECT_FALSE(got.headers.Has("WWW-Authenticate"));
    }
  }
  // At least one refusal must have been logged, or the search below would pass on an empty log
  // without proving anything.
  EXPECT_GE(log.Count("unauthorized request"), 1u);
  for (const std::string& line : log.Lines()) {
    // Searching for the middle part also catches a token logged only in part, and the scheme name
    // on the next line catches a header that was copied into the log.
    EXPECT_EQ(line.find("7f3a9c1e"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
}

// The two rows for an unknown path fix the order of the checks: 401 without the token and 404 with
// it, so a caller without one can't learn which paths exist. Health and the preflight answer 200
// with no token, and health ignores even a wrong one.
TEST(BearerToken, HTTPTransportTable) {
  CapturedLog log;
  auto server = NewHTTPTransportServer(std::nullopt, log.logger);
  ASSERT_TRUE(server.ok());
  // The rows keep only a pointer into this string, so it must outlive the checkRows call.
  const std::string right = std::string("Bearer ") + kToken;
  checkRows(server.value(), log,
            {
                {"POST without a token", "POST", "/mcp", nullptr, kInit, 401},
                {"POST with a wrong token", "POST", "/mcp", "Bearer wrong", kInit, 401},
                {"POST with a prefix of the token", "POST", "/mcp", "Bearer hv-7f3a9c1e", kInit, 401},
                {"POST with the token as Basic", "POST", "/mcp", "Basic hv-7f3a9c1e-token", kInit, 401},
                {"POST with the token", "POST", "/mcp", right.c_str(), kInit, 200},
                {"GET stream without a token", "STREAM", "/mcp", nullptr, nullptr, 401},
                {"DELETE without a token", "DELETE", "/mcp", nullptr, nullptr, 401},
                {"an unknown path without a token", "GET", "/elsewhere", nullptr, nullptr, 401},
                {"an unknown path with the token", "GET", "/elsewhere", right.c_str(), nullptr, 404},
                {"health without a token", "GET", "/health", nullptr, nullptr, 200},
                {"health with a wrong token", "GET", "/health", "Bearer wrong", nullptr, 200},
                {"preflight without a token", "OPTIONS", "/mcp", nullptr, nullptr, 200},
            });
}

// Both the stream and the messages need the token here, and a POST to the stream path is refused
// like one to the message path. The accepted message is a ping, which gets its 200 though no row
// sends an initialize.
TEST(BearerToken, SSETransportTable) {
  CapturedLog log;
  auto server = NewSSETransportServer(std::nullopt, log.logger);
  ASSERT_TRUE(server.ok());
  const std::string right = std::string("Bearer ") + kToken;
  checkRows(server.value(), log,
            {
                {"message without a token", "POST", "/sse/message", nullptr, kPing, 401},
                {"message with a wrong token", "POST", "/sse/message", "Bearer wrong", kPing, 401},
                {"message on the stream path without a token", "POST", "/sse", nullptr, kPing, 401},
                {"message with the token", "POST", "/sse/message", right.c_str(), kPing, 200},
                {"stream without a token", "STREAM", "/sse", nullptr, nullptr, 401},
                {"stream with a wrong token", "STREAM", "/sse", "Bearer wrong", nullptr, 401},
                {"stream with the token", "STREAM", "/sse", right.c_str(), nullptr, 200},
                {"health without a token", "GET", "/health", nullptr, nullptr, 200},
                {"preflight without a token", "OPTIONS", "/sse/message", nullptr, nullptr, 200},
            });
}

// A browser sends its preflight without the token and then sends the real request only if
// Authorization is among the allowed headers. The request goes straight to route, so no socket or
// running server is involved.
TEST(BearerToken, PreflightAllowsTheAuthorizationHeader) {
  CapturedLog log;
  // Both servers are converted to the base pointer because a braced list in a range for needs a
  // single element type.
  for (auto server : {std::shared_ptr<TransportServer>(NewHTTPTransportServer(std::nullopt, log.logger).value()),
                      std::shared_ptr<TransportServer>(NewSSETransportServer(std::nullopt, log.logger).value())}) {
    ASSERT_TRUE(server->UseAuthToken(kToken).ok());
    HttpRequest r;
    r.method = "OPTIONS";
    r.target = r.path = "/mcp";
    r.headers.Add("Host", "127.0.0.1:8080");
    r.headers.Add("Origin", "http://127.0.0.1:3000");
    r.headers.Add("Access-Control-Request-Headers", "authorization, content-type");
    // The SSE server has its stream at another path, so the target and the path are changed
    // together.
    if (dynamic_cast<SSETransportServer*>(server.get())) r.target = r.path = "/sse";
    HttpResponse w = server->route(r);
    EXPECT_EQ(w.status, 200u);
    EXPECT_NE(w.headers.Get("Access-Control-Allow-Headers").find("Authorization"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace harborvault::http
