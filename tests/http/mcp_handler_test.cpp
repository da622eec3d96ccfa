#include "http/mcp_handler.hpp"

#include <gtest/gtest.h>

#include <regex>
#include "http/one_reply.hpp"

#include "testutil/testutil.hpp"
#include "testutil/toy_tools.hpp"

namespace harborvault::http {
namespace {

using testutil::CapturedLog;
namespace bj = boost::json;

class McpMessages : public ::testing::Test {
 protected:
  McpMessages() {
    handler = std::make_unique<McpMessageHandler>(log.logger);
    Status st = handler->UseTools(testutil::ToyTools());
    EXPECT_TRUE(st.ok()) << st.error().message();
  }

  static HttpRequest request(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = "POST";
    r.path = r.target = "/mcp";
    r.remoteAddr = "127.0.0.1:4242";
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return r;
  }
  // The HTTP transport's side; JSON replies unless asked otherwise.
  HttpResponse onHTTP(std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"}},
                      bool enableSSE = true, bool withSessions = false) {
    HttpRequest r = request(std::move(body), std::move(headers));
    HttpResponse w;
    handler->handleMCPRequest(w, r, {enableSSE, withSessions ? &sessions : nullptr});
    return w;
  }
  HttpResponse onSSE(std::string body) {
    HttpRequest r = request(std::move(body));
    HttpResponse w;
    handler->handleMCPMessage(w, r);
    return w;
  }
  // The JSON body, or the data of an event stream's last event (its reply).
  static bj::object reply(const HttpResponse& w) {
    std::string_view body = w.body;
    if (std::size_t at = body.rfind("data: {"); at != std::string_view::npos) body = body.substr(at + 6);
    return bj::parse(body).as_object();
  }

  CapturedLog log;
  std::unique_ptr<McpMessageHandler> handler;
  SessionStore sessions{log.logger, 1800};
};

constexpr const char* kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

TEST_F(McpMessages, AcceptDecidesTheReplyFormat) {
  struct Case {
    const char* accept;  // nullptr: no header
    bool enableSSE;
    const char* want;  // "json", "sse" or "400"
  };
  const Case cases[] = {
      {nullptr, true, "sse"},
      {"*/*", true, "sse"},
      {"application/json", true, "json"},
      {"application/json, text/event-stream", true, "sse"},
      {"text/event-stream", true, "sse"},
      {"text/html", true, "400"},
      {"Application/JSON", true, "400"},  // plain case-sensitive substring tests
      {nullptr, false, "json"},
      {"*/*", false, "json"},
      {"text/event-stream", false, "400"},
      {"application/json, text/event-stream", false, "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? c.accept : "(none)") + (c.enableSSE ? " sse on" : " sse off"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept) headers.emplace_back("Accept", c.accept);
    HttpResponse w = onHTTP(kInit, headers, c.enableSSE);
    if (std::string_view(c.want) == "400") {
      EXPECT_EQ(w.status, 400u);
      EXPECT_EQ(w.body, "Accept header must include application/json or text/event-stream\n");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    } else if (std::string_view(c.want) == "sse") {
      EXPECT_EQ(w.status, 200u);
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
      EXPECT_TRUE(w.body.starts_with("id: ") && w.body.ends_with("}\n\n")) << w.body;
      EXPECT_EQ(reply(w).at("result").at("protocolVersion"), "2025-11-25");
    } else {
      EXPECT_EQ(w.status, 200u);
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(reply(w).at("result").at("serverInfo").at("name"), "harborvault");
    }
  }
}

TEST_F(McpMessages, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-12-26"})", "2025-12-26"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-19"})", "2025-11-25"},
      {R"({"protocolVersion":7})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {R"("text")", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string body = std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)") + c.params + "}";
    bj::object got = reply(onHTTP(body));
    EXPECT_EQ(got.at("result").at("protocolVersion"), c.want);
    EXPECT_EQ(got.at("result").at("capabilities"), bj::parse(R"({"tools":{},"logging":{}})"));
    EXPECT_EQ(got.at("result").at("serverInfo"), bj::parse(R"({"name":"harborvault","version":"1.0.1"})"));
    EXPECT_EQ(reply(onSSE(body)).at("result").at("protocolVersion"), c.want);
  }
}

TEST_F(McpMessages, ValidateProtocolVersionListsTheSupportedOnes) {
  for (const char* ok : {"", "2025-12-26", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    HttpRequest r;
    if (*ok) r.headers.Add("MCP-Protocol-Version", ok);
    EXPECT_TRUE(validateProtocolVersion(r).ok()) << ok;
  }
  HttpRequest r;
  r.headers.Add("mcp-protocol-version", "2025-03-27");
  Status st = validateProtocolVersion(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "unsupported protocol version: 2025-03-27 (supported: [2025-12-26 2025-11-25 2025-06-18 2025-03-26 "
            "2024-11-05])");
}

TEST_F(McpMessages, SessionsAreIssuedAtInitializeAndRequiredAfterwards) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Accept", "application/json"}};
  HttpResponse first = onHTTP(kInit, json, true, true);
  std::string id(first.headers.Get("Mcp-Session-Id"));
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
  auto withId = [&](std::string sid) {
    auto h = json;
    h.emplace_back("Mcp-Session-Id", std::move(sid));
    return h;
  };
  // A second initialize gets a new session even when it names the first.
  HttpResponse second = onHTTP(kInit, withId(id), true, true);
  EXPECT_NE(second.headers.Get("Mcp-Session-Id"), id);
  EXPECT_EQ(sessions.count(), 2u);

  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  HttpResponse missing = onHTTP(list, json, true, true);
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Missing Mcp-Session-Id header\n");
  HttpResponse unknown = onHTTP(list, withId("feedface"), true, true);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "Session not found\n");
  HttpResponse found = onHTTP(list, withId(id), true, true);
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.headers.Get("Mcp-Session-Id"), id);

  const char* note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  EXPECT_EQ(onHTTP(note, json, true, true).status, 400u);
  HttpResponse accepted = onHTTP(note, withId(id), true, true);
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, "");
  EXPECT_FALSE(accepted.headers.Has("Mcp-Session-Id"));

  // Error replies never carry the session.
  HttpResponse err = onHTTP(R"({"jsonrpc":"2.0","id":3,"method":"nope"})", withId(id), true, true);
  EXPECT_EQ(reply(err).at("error").at("code"), -32601);
  EXPECT_FALSE(err.headers.Has("Mcp-Session-Id"));

  auto received = log.Events("received MCP request");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].at("session_id"), "");  // the first initialize names none
  EXPECT_EQ(received[0].at("remote_addr"), "127.0.0.1:4242");
}

TEST_F(McpMessages, WithoutSessionsNoHeaderAndNoChecks) {
  HttpResponse w = onHTTP(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(w.status, 200u);
  EXPECT_FALSE(w.headers.Has("Mcp-Session-Id"));
  EXPECT_FALSE(onHTTP(kInit).headers.Has("Mcp-Session-Id"));
}

// The table of differences between the two sides, for the messages that are not ordinary calls.
TEST_F(McpMessages, NotificationsAndOddMethodsOnBothSides) {
  struct Case {
    const char* body;
    unsigned httpStatus;    // 202: empty body; 200: JSON-RPC reply
    std::int64_t httpCode;  // for 200: the error code, 0 for a result
    std::int64_t sseCode;   // 0 for a result
    bool sseHasId;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, 0, -32601, false},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", 202, 0, -32601, false},
      {R"({"jsonrpc":"2.0","id":5,"method":""})", 202, 0, -32601, true},
      {R"({"jsonrpc":"2.0","method":""})", 202, 0, -32601, false},
      {R"({"jsonrpc":"2.0","id":5,"method":"Initialize"})", 200, -32601, -32601, true},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", 200, -32601, -32601, true},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", 200, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse h = onHTTP(c.body);
    EXPECT_EQ(h.status, c.httpStatus);
    if (c.httpStatus == 202) {
      EXPECT_EQ(h.body, "");
    } else if (c.httpCode != 0) {
      EXPECT_EQ(reply(h).at("error").at("code"), c.httpCode);
    } else {
      EXPECT_EQ(reply(h).at("result"), bj::object());
    }
    HttpResponse s = onSSE(c.body);
    EXPECT_EQ(s.status, 200u);
    bj::object got = reply(s);
    EXPECT_EQ(got.contains("id"), c.sseHasId);
    if (c.sseCode != 0) {
      EXPECT_EQ(got.at("error").at("code"), c.sseCode);
      EXPECT_EQ(got.at("error").at("message"), "Method not found");
      bj::value method = bj::parse(c.body).at("method");
      EXPECT_EQ(got.at("error").at("data"), method);
    } else {
      EXPECT_EQ(got.at("result"), bj::object());
    }
  }
}

TEST_F(McpMessages, UndecodableBodiesAreParseErrorsWithoutId) {
  for (const char* body :
       {"", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}]", "{\"id\":1,\"method\":5}", "{\"id\":1,"}) {
    SCOPED_TRACE(body);
    for (const HttpResponse& w : {onHTTP(body), onSSE(body)}) {
      EXPECT_EQ(w.status, 200u);
      bj::object got = reply(w);
      EXPECT_FALSE(got.contains("id"));
      EXPECT_EQ(got.at("jsonrpc"), "2.0");
      EXPECT_EQ(got.at("error").at("code"), -32700);
      EXPECT_EQ(got.at("error").at("message"), "Parse error");
      EXPECT_TRUE(got.at("error").at("data").is_string());
    }
  }
  EXPECT_EQ(log.Count("failed to parse MCP request"), 8u);
}

TEST_F(McpMessages, IdsComeBackAsDecoded) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {{R"("abc-1")", R"("abc-1")"}, {"7", "7"}, {"7.5", "7.5"}, {"-3", "-3"}};
  for (const Case& c : cases) {
    std::string body = std::string(R"({"jsonrpc":"2.0","id":)") + c.id + R"(,"method":"tools/list"})";
    for (const HttpResponse& w : {onHTTP(body), onSSE(body)}) {
      std::string_view text = w.body;
      EXPECT_NE(text.find(std::string(R"("id":)") + c.want + ","), std::string_view::npos) << text;
    }
  }
}

TEST_F(McpMessages, IdsTheReaderCannotHoldComeBackAsSent) {
  for (const char* id : {"-9223372036854775809", "1e999999", "12345678901234567890123456789", "7.50"}) {
    SCOPED_TRACE(id);
    std::string body = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
    std::string want = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})";
    EXPECT_EQ(onHTTP(body).body, want);
    EXPECT_EQ(onSSE(body).body, want);
  }
}

TEST_F(McpMessages, ToolsAreListedInTableOrderOnBothSides) {
  std::vector<std::string> want;
  for (const tools::Tool& t : testutil::ToyTools()) want.push_back(t.name);
  for (const HttpResponse& w : {onHTTP(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
                                onSSE(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"compact":true}})")}) {
    std::vector<std::string> got;
    bj::object listed = reply(w);
    for (const auto& t : listed.at("result").at("tools").as_array()) got.emplace_back(t.at("name").as_string());
    EXPECT_EQ(got, want);
  }
}

TEST_F(McpMessages, ToolCallFailuresAreInternalErrorsWithTheRequestId) {
  struct Case {
    const char* params;   // nullptr: none
    const char* message;  // exact, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {R"({"name":"x"})", "failed to call tool: tool not found: x"},
      {nullptr, "failed to call tool: tool not found: "},
      {R"("just text")", "failed to parse tool call request: …"},
      {R"({"name":5})", "failed to parse tool call request: …"},
      {R"({"name":"fail"})", "failed to call tool: it failed"},
      {R"({"name":"panic"})", "failed to call tool: panic: boom"},
      {R"({"name":"nothing"})", "Internal server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(no params)");
    std::string body = R"({"jsonrpc":"2.0","id":"c","method":"tools/call")";
    if (c.params) body += std::string(R"(,"params":)") + c.params;
    body += "}";
    for (const HttpResponse& w : {onHTTP(body), onSSE(body)}) {
      bj::object got = reply(w);
      EXPECT_EQ(got.at("id"), "c");
      EXPECT_EQ(got.at("error").at("code"), -32603);
      EXPECT_FALSE(got.at("error").as_object().contains("data"));
      std::string message(got.at("error").at("message").as_string());
      std::string want = c.message;
      if (want.ends_with("…")) {
        want.resize(want.size() - std::string_view("…").size());
        EXPECT_TRUE(message.starts_with(want)) << message;
        EXPECT_GT(message.size(), want.size());
      } else {
        EXPECT_EQ(message, want);
      }
    }
  }
}

TEST_F(McpMessages, ToolCallResultCarriesOnlyTheContent) {
  bj::object echo = reply(onHTTP(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","n":7}}})"));
  EXPECT_EQ(echo.at("result"), bj::parse(R"({"content":[{"type":"text","text":"{\"text\":\"hi\",\"n\":7}"}]})"))
      << bj::serialize(echo);
  bj::object mixed = reply(onSSE(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mixed"}})"));
  EXPECT_EQ(mixed.at("result"), bj::parse(R"({"content":[{"type":"text","text":"a"},null]})"));

  auto calling = log.Events("calling tool");
  ASSERT_EQ(calling.size(), 2u);
  EXPECT_EQ(calling[0].at("tool"), "echo");
  EXPECT_EQ(calling[0].at("arguments"), bj::parse(R"({"text":"hi","n":7})"));
  EXPECT_TRUE(calling[1].at("arguments").is_null());
}

TEST_F(McpMessages, CallingToolLogsNoCredentials) {
  const char* body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{
      "url":"https://user:s3cret@example.com/file?x=1&access_token=t0k3n",
      "headers":{"authorization":"Bearer tok","X-API-KEY":"k","Proxy-Authorization":"p","Cookie":"c=1","Accept":"*/*"},
      "list":["Authorization: Basic abc", "plain"]}}})";
  bj::object got = reply(onHTTP(body));
  // The tool itself gets the arguments untouched.
  EXPECT_NE(got.at("result").at("content").at(0).at("text").as_string().find("s3cret"), bj::string::npos);
  auto calling = log.Events("calling tool");
  ASSERT_EQ(calling.size(), 1u);
  const bj::value& args = calling[0].at("arguments");
  EXPECT_EQ(args.at("url"), "https://[REDACTED]@example.com/file?x=1&access_token=[REDACTED]");
  EXPECT_EQ(args.at("headers"), bj::parse(R"({"authorization":"[REDACTED]","X-API-KEY":"[REDACTED]",
      "Proxy-Authorization":"[REDACTED]","Cookie":"[REDACTED]","Accept":"*/*"})"));
  EXPECT_EQ(args.at("list"), bj::parse(R"(["Authorization: [REDACTED]","plain"])"));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_EQ(line.find("t0k3n"), std::string::npos);
    EXPECT_EQ(line.find("Bearer tok"), std::string::npos);
  }
}

TEST_F(McpMessages, CallingToolLineStaysShortForAHugeArgument) {
  // Announced before the tool is even looked up, so a name nobody serves keeps the reply small.
  const std::string content(100u << 20, 'x');
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nosuch","arguments":{"content":")" + content +
      R"("}}})";
  (void)onHTTP(body);
  auto lines = log.Lines();
  std::size_t calling = 0;
  for (const std::string& line : lines) {
    if (line.find("\"calling tool\"") == std::string::npos) continue;
    ++calling;
    EXPECT_LT(line.size(), 2048u);
    EXPECT_NE(line.find("...[cut: 104857600 bytes in all]"), std::string::npos);
  }
  EXPECT_EQ(calling, 1u);
}

TEST_F(McpMessages, ToolsListPlainAndCompact) {
  bj::object full = reply(onHTTP(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"next"}})"));
  const bj::array& tools = full.at("result").at("tools").as_array();
  EXPECT_EQ(tools.size(), 7u);  // the cursor pages nothing
  EXPECT_FALSE(full.at("result").as_object().contains("nextCursor"));
  const bj::object* echo = nullptr;
  for (const auto& t : tools) {
    if (t.at("name") == "echo") echo = &t.as_object();
  }
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->at("description"), "Echo the arguments. Use this tool when you need to: test");
  EXPECT_EQ(echo->at("inputSchema").at("properties").at("text").at("minLength"), 1);

  bj::object compact = reply(onHTTP(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"compact":true}})"));
  for (const auto& t : compact.at("result").at("tools").as_array()) {
    if (t.at("name") != "echo") continue;
    EXPECT_EQ(t.at("description"), "Echo the arguments. Use this tool when you need to: test");  // kept whole
    const bj::object& schema = t.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("description"), "A toy.");
    EXPECT_EQ(schema.at("properties").at("text"), bj::parse(R"({"type":"string","description":"Text to echo."})"));
    EXPECT_EQ(schema.at("required"), bj::parse(R"(["text"])"));
  }
  auto listed = log.Events("tools list request");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("tool_count"), 7);
  EXPECT_EQ(listed[0].at("compact"), false);
  EXPECT_EQ(listed[1].at("compact"), true);
}

TEST_F(McpMessages, EventReplyIsPrimedOneDataLineAndLogged) {
  HttpResponse w = onHTTP(R"({"jsonrpc":"2.0","id":"e","method":"ping"})", {{"Accept", "text/event-stream"}});
  EXPECT_TRUE(std::regex_match(
      w.body, std::regex("id: (\\d+)-\\d+\nretry: 1000\ndata: \n\n"
                         "id: \\1-\\d+\ndata: \\{\"jsonrpc\":\"2.0\",\"id\":\"e\",\"result\":\\{\\}\\}\n\n")))
      << w.body;
  EXPECT_EQ(w.headers.Get("Connection"), "keep-alive");
  auto sent = log.Events("sent SSE response");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("id"), "e");
}

TEST_F(McpMessages, AnErrorDecidedBeforeTheCallStaysPlainJSONOnAStreamRequest) {
  HttpResponse w = onHTTP(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
                          {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(w.status, 200u);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.stream);
  EXPECT_TRUE(reply(w).contains("error")) << w.body;
}

TEST_F(McpMessages, StreamRepliesOfASessionShareItsLog) {
  HttpResponse init = onHTTP(kInit, {{"Accept", "text/event-stream"}}, true, true);
  const std::string id(init.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(id.empty());
  std::shared_ptr<HTTPSession> session = sessions.getSession(id).value();
  HttpResponse ping = onHTTP(R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                             {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}}, true, true);
  // Both replies are kept: the priming event of each names the place to resume from.
  for (const HttpResponse* w : {&init, &ping}) {
    std::optional<EventPosition> primed = ParseEventID(w->body.substr(4, w->body.find('\n') - 4));
    ASSERT_TRUE(primed.has_value()) << w->body;
    std::vector<std::string> kept = session->Events()->EventsAfter(*primed);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(w->body.ends_with(kept[0])) << w->body;
  }
}

// The reply sink of one request, bound to a stream of an event log.
struct BoundReply {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  EventPosition start = log->OpenStream();
  std::shared_ptr<McpMessageHandler::OneReply> sink = std::make_shared<McpMessageHandler::OneReply>(log, start.stream);

  void send(mcp::ReplyKind kind, std::string_view text) {
    ASSERT_TRUE(sink->Send(kind, text.size(), [&](json::Writer& w) { w.Raw(text); }).ok());
  }
};

constexpr std::string_view kNote = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";

TEST(OneReply, OnAStreamNotificationsAndTheReplyBecomeItsEvents) {
  BoundReply b;
  EXPECT_TRUE(b.sink->Notify(std::string(kNote)));
  EXPECT_TRUE(b.sink->GoOnAsStream());
  EXPECT_TRUE(b.sink->Notify(std::string(kNote)));
  b.send(mcp::ReplyKind::Result, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::vector<std::string> events = b.log->EventsAfter(b.start);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find(kNote), std::string::npos);
  EXPECT_NE(events[1].find(kNote), std::string::npos);
  EXPECT_NE(events[2].find(R"("result":{})"), std::string::npos);
  EXPECT_FALSE(b.sink->Ready().has_value());  // it went to the stream
  // The stream is complete: nothing more is added to it.
  EXPECT_FALSE(b.sink->Notify(std::string(kNote)));
}

TEST(OneReply, AReplyHereBeforeTheStreamStaysWithTheSink) {
  BoundReply b;
  b.send(mcp::ReplyKind::Error, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"x"}})");
  EXPECT_FALSE(b.sink->GoOnAsStream());
  std::optional<McpMessageHandler::Reply> r = b.sink->Ready();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->isError);
  EXPECT_TRUE(b.log->EventsAfter(b.start).empty());
}

TEST(OneReply, WithoutAStreamANotificationIsDropped) {
  auto sink = std::make_shared<McpMessageHandler::OneReply>();
  EXPECT_FALSE(sink->Notify(std::string(kNote)));
}

TEST(OneReply, ACallDroppedUnrunEndsItsStream) {
  struct Recorder : EventSink {
    int finished = 0;
    void Deliver(std::string) override {}
    void Finish() override { ++finished; }
  };
  BoundReply b;
  auto carrier = std::make_shared<Recorder>();
  ASSERT_TRUE(b.log->Attach(b.start, carrier));
  EXPECT_TRUE(b.sink->GoOnAsStream());
  b.sink.reset();  // never replied
  EXPECT_EQ(carrier->finished, 1);
}

}  // namespace
}  // namespace harborvault::http
