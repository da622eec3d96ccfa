// stdio::Server::Run over real pipes, serving the stdio core with small tools of its own: the
// protocol answers as a client sees them on the wire, argument checking, result shaping,
// concurrency, cancellation and the ways a session ends. Longer than most files: one fixture's
// behaviours, kept together so the toy tools are declared once.
#include "stdio/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/core.hpp"
#include "mcp/schema_check.hpp"
#include "stdio/pipe_client.hpp"
#include "testutil/testutil.hpp"
#include "testutil/toy_tools.hpp"
#include "tools/handlers.hpp"
#include "tools/output_schema.hpp"

namespace harborvault::stdiotest {

#define EXPECT_OK(...)                                                \
  do {                                                                \
    Status st_ = (__VA_ARGS__);                                       \
    EXPECT_TRUE(st_.ok()) << (st_.ok() ? "" : st_.error().message()); \
  } while (0)

using testutil::DoneResponse;
using testutil::EchoEntry;
using testutil::EchoRequest;
using testutil::EchoResponse;
using testutil::EmptyRequest;
using testutil::Gate;

types::Property prop(std::string type) {
  types::Property p;
  p.Type = std::move(type);
  return p;
}

types::Tool descriptor(std::string name, std::map<std::string, types::Property> properties,
                       std::vector<std::string> required = {}) {
  types::Tool t;
  t.Name = std::move(name);
  // Built from t.Name because name has already been moved from. The Chinese words make the listing
  // carry multi-byte text.
  t.Description = "Toy tool " + t.Name + " / 玩具工具";
  t.InputSchema.Type = "object";
  t.InputSchema.Properties = std::move(properties);
  t.InputSchema.Required = std::move(required);
  t.InputSchema.Description = "A toy.";
  return t;
}

// Each property carries a rule of its own for the argument checks: a minimum length, a range of 0
// to 10 with default 1, a fixed set of values, a pattern and an item type. The messages and counts
// expected by the tests below come from these values, so change them together.
types::Tool echoDescriptor() {
  types::Property text = prop("string");
  text.MinLength = 1;
  types::Property count = prop("integer");
  count.Minimum = 0;
  count.Maximum = 10;
  count.Default = 1;
  types::Property mode = prop("string");
  mode.Enum = std::vector<std::string>{"plain", "loud"};
  types::Property url = prop("string");
  url.Pattern = "^https?://.*$";
  types::Property tags = prop("array");
  tags.ItemsOf = types::Items{"string", "a tag", std::nullopt};
  return descriptor("echo", {{"text", text}, {"count", count}, {"mode", mode}, {"url", url}, {"tags", tags}}, {"text"});
}

tools::Output echoOutput(const EchoRequest& req) {
  EchoResponse resp;
  resp.Text = req.Text;
  resp.Count = req.Count;
  resp.Tags = req.Tags;
  resp.At = Time::Now();
  resp.Ratio = 0.25;
  resp.Counts = {{"a", 1}};
  // A loud call sets the three members that a plain one leaves unset, so the two modes together
  // cover both shapes of the record.
  if (req.Mode == "loud") {
    resp.Extra = boost::json::object{{"loud", true}};
    resp.Entry = std::make_shared<EchoEntry>(EchoEntry{"e", 7});
    resp.Note = "loud";
  }
  tools::Output out;
  out.record = tools::MakeRecord(std::move(resp));
  // No content is added here: the text item of the result is then written from the record itself,
  // which lets a test compare the two.
  out.textFromRecord = true;
  return out;
}

EchoResponse echoResponse(const EchoRequest& req) {
  // The record is held without its type, and the cast is right because echoOutput always stores an
  // EchoResponse. The result is returned by value since the Output holding the record is a
  // temporary that dies with this statement.
  return static_cast<const tools::TypedRecord<EchoResponse>&>(*echoOutput(req).record).value();
}

// A row for a toy tool whose structured result is a Resp.
template <class Req, class Resp, class Fn>
tools::Tool toy(types::Tool d, Fn fn) {
  return testutil::TypedToyTool<Req, Resp>(d.Name, d.Description, d.Description, std::move(d.InputSchema),
                                           std::move(fn));
}

// Builds the core with five toy tools, in the order the tools/list test expects. The handlers
// capture runs and gate as shared pointers by value, so both stay alive for a call that is still
// running after Run has given up on it.
std::shared_ptr<const mcp::Core> toyCore(Logger logger, std::shared_ptr<std::atomic<int>> runs,
                                         std::shared_ptr<Gate> gate) {
  std::vector<tools::Tool> rows;
  rows.push_back(toy<EchoRequest, EchoResponse>(
      echoDescriptor(), [runs](const CallContext&, const EchoRequest& req) -> Result<tools::Output> {
        // Counts entries into the echo handler and no other tool. It is atomic because calls may
        // run on several threads at once.
        ++*runs;
        return echoOutput(req);
      }));
  rows.push_back(toy<EmptyRequest, DoneResponse>(descriptor("fail", {}),
                                                 [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> {
                                                   return Error(
                                                       "failed to read file: open /box/missing.txt: no such file or "
                                                       "directory");
                                                 }));
  rows.push_back(toy<EmptyRequest, DoneResponse>(
      descriptor("throw", {}),
      [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> { throw std::runtime_error("boom"); }));
  rows.push_back(toy<EmptyRequest, DoneResponse>(
      descriptor("slow", {}), [gate](const CallContext&, const EmptyRequest&) -> Result<tools::Output> {
        // Holds the call inside its handler until the test opens the gate, which lets a test
        // decide what happens while a call is running.
        gate->Pass();
        tools::Output out;
        out.record = tools::MakeRecord(DoneResponse{.Done = true});
        out.content.push_back(types::TextContent{"text", "done"});
        return out;
      }));
  rows.push_back(toy<EmptyRequest, EchoResponse>(descriptor("nan", {}),
                                                 [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> {
                                                   EchoResponse resp;
                                                   // JSON has no way to write NaN, so this record is
                                                   // built without trouble but fails when it is written
                                                   // out.
                                                   resp.Ratio = std::numeric_limits<double>::quiet_NaN();
                                                   tools::Output out;
                                                   out.record = tools::MakeRecord(resp);
                                                   out.textFromRecord = true;
                                                   return out;
                                                 }));
  Result<std::shared_ptr<const mcp::Core>> core = mcp::Core::New(std::move(rows), mcp::StdioProfile("1.0.1"), logger);
  EXPECT_TRUE(core.ok()) << core.error().message();
  return core.value();
}

class ServerTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own limits; the server keeps what it was constructed with for the
  // whole test.
  explicit ServerTest(stdio::ServingLimits limits = {}) : server(toyCore(log.logger, runs, gate), limits) {}

  testutil::CapturedLog log;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Must stay the last member: it is built from log, runs and gate, and members are initialized in
  // the order of declaration, whatever the constructor's list says.
  stdio::Server server;
};

boost::json::value J(std::string_view text) { return boost::json::parse(text); }

// Returns a reference into reply, so the reply has to outlive it. Passing c.Next() directly is
// fine within one expression; to keep the reference, store the reply in a variable first. Without
// a result object the test is marked as failed and an empty object with static lifetime is
// returned.
const boost::json::object& resultOf(const boost::json::object& reply) {
  static const boost::json::object empty;
  auto* r = reply.if_contains("result");
  EXPECT_TRUE(r != nullptr && r->is_object()) << boost::json::serialize(reply);
  return r != nullptr && r->is_object() ? r->get_object() : empty;
}

TEST_F(ServerTest, InitializeAnswersTheClientsVersionWhenSpokenElseItsOwn) {
  struct Case {
    const char* requested;
    const char* answered;
  };
  // A version the server speaks is answered as it came. Anything else gets 2025-11-25: an older
  // version, an empty string, a later date, and a known version with a trailing space, since the
  // comparison is exact.
  const Case cases[] = {
      {"2025-12-26", "2025-12-26"}, {"2025-11-25", "2025-11-25"},  {"2025-06-18", "2025-06-18"},
      {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},  {"2024-10-07", "2025-11-25"},
      {"", "2025-11-25"},           {"2025-11-25 ", "2025-11-25"}, {"2026-07-28", "2025-11-25"},
  };
  PipeClient c(server);
  int id = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.requested);
    c.Request(++id, "initialize",
              boost::json::object{{"protocolVersion", row.requested},
                                  {"capabilities", boost::json::object{}},
                                  {"clientInfo", boost::json::object{{"name", "t"}, {"version", "1"}}}});
    boost::json::object reply = c.Next();
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    EXPECT_EQ(reply.at("id"), id);
    // The whole result is compared, so an added or missing member fails too.
    EXPECT_EQ(resultOf(reply), J(std::string(R"({"protocolVersion":")") + row.answered +
                                 R"(","capabilities":{"tools":{"listChanged":false},"logging":{}},)"
                                 R"("serverInfo":{"name":"harborvault","version":"1.0.1"}})"));
  }
  // Leaving the version out is an error, unlike sending an empty one, which the table above shows
  // being answered with the default.
  c.Request("no-version", "initialize", boost::json::object{});
  boost::json::object reply = c.Next();
  EXPECT_EQ(reply.at("id"), "no-version");
  EXPECT_EQ(reply.at("error").at("code"), -32602);
}

TEST_F(ServerTest, ToolsListPublishesInputSchemasUnchangedAndDerivedOutputSchemas) {
  PipeClient c(server);
  c.Request(1, "tools/list");
  boost::json::object reply = c.Next();
  const boost::json::array& tools = resultOf(reply).at("tools").as_array();
  // An ASSERT, because the code below indexes into the array.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "throw", "slow", "nan"}));

  const boost::json::object& echo = tools[0].as_object();
  EXPECT_EQ(echo.at("description"), "Toy tool echo / 玩具工具");
  EXPECT_EQ(echo.at("inputSchema"), J(json::Marshal(echoDescriptor().InputSchema).value()));
  // The schema follows how each member is written. The member "tags" may be null but is always
  // present, so it is required with the types array and null, and "entry" works alike. The members
  // "extra" and "note" can be left out and so are missing from "required".
  EXPECT_EQ(echo.at("outputSchema"), J(R"({"type":"object","properties":{
      "text":{"type":"string"},
      "count":{"type":"integer"},
      "tags":{"type":["array","null"],"items":{"type":"string"}},
      "at":{"type":"string"},
      "ratio":{"type":"number"},
      "extra":{},
      "entry":{"type":["object","null"],"properties":{"name":{"type":"string"},
                                                      "size":{"type":"integer","minimum":0}},
               "required":["name","size"]},
      "counts":{"type":"object","additionalProperties":{"type":"integer"}},
      "note":{"type":"string"}},
    "required":["text","count","tags","at","ratio","entry","counts"]})"));
  EXPECT_EQ(tools[1].at("outputSchema"),
            J(R"({"type":"object","properties":{"done":{"type":"boolean"}},"required":["done"]})"));
  // A tool without arguments still publishes an empty "properties" and an empty "required".
  EXPECT_EQ(tools[1].at("inputSchema"), J(R"({"type":"object","properties":{},"required":[],"description":"A toy."})"));
}

TEST_F(ServerTest, OutputSchemaAcceptsEveryShapeTheRecordTakes) {
  Result<std::shared_ptr<const mcp::Schema>> schema = mcp::Schema::Compile(tools::OutputSchemaFor<EchoResponse>());
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  // The quiet request leaves its tags unset and gets no entry, extra or note; the loud one has an
  // empty tag list and all three. Both must pass the same schema.
  EchoRequest quiet;
  quiet.Text = "x";
  EchoRequest loud = quiet;
  loud.Mode = "loud";
  loud.Tags = std::vector<std::string>{};
  for (const EchoRequest& req : {quiet, loud}) {
    std::string text = json::Marshal(echoResponse(req)).value();
    SCOPED_TRACE(text);
    EXPECT_TRUE(schema.value()->Validate(J(text)).ok());
  }
  // The counterpart: just "text" has the wrong type here, which shows that the schema does refuse
  // something and that the message names the member.
  Status wrong =
      schema.value()->Validate(J(R"({"text":1,"count":1,"tags":null,"at":"","ratio":0,"entry":null,"counts":{}})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "argument \"text\": expected string, got integer");
}

TEST_F(ServerTest, BadArgumentsAreRefusedWithInvalidParamsAndTheHandlerDoesNotRun) {
  struct Case {
    const char* arguments;  // JSON, or nullptr for no arguments member
    const char* message;
  };
  // Each row breaks one rule of echoDescriptor. For example, 11 is over the maximum of 10, and 2.5
  // is a number but not an integer. The index in "tags[1]" counts from zero. In the row with a
  // line break in the URL, the pattern's "." does not match the line feed, and the message shows
  // it escaped.
  const Case cases[] = {
      {nullptr, "invalid params: missing required argument \"text\""},
      {R"({})", "invalid params: missing required argument \"text\""},
      {R"([])", "invalid params: arguments: expected object, got array"},
      {R"({"text":""})", "invalid params: argument \"text\": must not be empty"},
      {R"({"text":null})", "invalid params: argument \"text\": expected string, got null"},
      {R"({"text":"a","count":"3"})", "invalid params: argument \"count\": expected integer, got string"},
      {R"({"text":"a","count":2.5})", "invalid params: argument \"count\": expected integer, got number"},
      {R"({"text":"a","count":11})", "invalid params: argument \"count\": 11 is greater than the maximum 10"},
      {R"({"text":"a","count":-1})", "invalid params: argument \"count\": -1 is less than the minimum 0"},
      {R"({"text":"a","mode":"quiet"})",
       "invalid params: argument \"mode\": \"quiet\" is not one of \"plain\", \"loud\""},
      {R"({"text":"a","url":"ftp://x"})",
       "invalid params: argument \"url\": \"ftp://x\" does not match the pattern \"^https?://.*$\""},
      {R"({"text":"a","url":"https://x\ny"})",
       "invalid params: argument \"url\": \"https://x\\ny\" does not match the pattern \"^https?://.*$\""},
      {R"({"text":"a","tags":["x",2]})", "invalid params: argument \"tags[1]\": expected string, got integer"},
  };
  PipeClient c(server);
  int id = 100;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.arguments ? row.arguments : "(none)");
    // A null value makes the client leave the "arguments" member out altogether, which is a
    // different case from sending an empty object.
    c.Call(++id, "echo", row.arguments ? J(row.arguments) : boost::json::value());
    boost::json::object reply = c.Next();
    EXPECT_EQ(reply.at("id"), id);
    ASSERT_TRUE(reply.contains("error")) << boost::json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), -32602);
    EXPECT_EQ(reply.at("error").at("message"), row.message);
  }
  // Every row was refused before the handler was entered. The call below is then the first to
  // raise the count, to 1.
  EXPECT_EQ(runs->load(), 0);

  // A URL far longer than a recursive matcher survives is still checked, not a crash.
  c.Call(++id, "echo", boost::json::object{{"text", "a"}, {"url", "https://" + std::string(1 << 20, 'a')}});
  EXPECT_FALSE(c.Next().contains("error"));
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(ServerTest, DefaultsAreFilledInAndWholeNumbersReachIntegerFields) {
  PipeClient c(server);
  // The count is left out, so the handler sees the default of 1 from the descriptor.
  c.Call(1, "echo", boost::json::object{{"text", "hi"}});
  EXPECT_EQ(resultOf(c.Next()).at("structuredContent").at("count"), 1);
  // 3.0 has no fractional part and arrives as the integer 3, where 2.5 is refused above. A member
  // that the schema does not know is no error.
  c.Call(2, "echo", J(R"({"text":"hi","count":3.0,"unknown":true})"));
  EXPECT_EQ(resultOf(c.Next()).at("structuredContent").at("count"), 3);
}

TEST_F(ServerTest, UnknownToolAndMalformedCallParamsAreInvalidParams) {
  PipeClient c(server);
  // Three ways to get the call's own parameters wrong: a tool that does not exist, params without
  // a name, and no params at all. The method itself exists, so the code is -32602 and not -32601.
  c.Call(1, "nope");
  boost::json::object reply = c.Next();
  EXPECT_EQ(reply.at("error").at("code"), -32602);
  EXPECT_EQ(reply.at("error").at("message"), "invalid params: unknown tool \"nope\"");
  c.Request(2, "tools/call", boost::json::object{{"arguments", boost::json::object{}}});
  EXPECT_EQ(c.Next().at("error").at("code"), -32602);
  c.Request(3, "tools/call");
  EXPECT_EQ(c.Next().at("error").at("code"), -32602);
}

TEST_F(ServerTest, SuccessKeepsTheTextAndAddsTheSameRecordAsStructuredContent) {
  PipeClient c(server);
  c.Call(1, "echo", J(R"({"text":"héllo <&> \"q\"","mode":"loud","tags":["a"]})"));
  boost::json::object reply = c.Next();
  const boost::json::object& result = resultOf(reply);
  ASSERT_EQ(result.at("content").as_array().size(), 1u);
  const boost::json::object& item = result.at("content").at(0).as_object();
  EXPECT_EQ(item.at("type"), "text");
  // The text is the record as JSON, so once parsed it must equal the structured content. That
  // includes the time taken inside the handler, so both have to come from the same record.
  EXPECT_EQ(J(item.at("text").as_string()), result.at("structuredContent"));
  EXPECT_EQ(result.at("structuredContent").at("text"), "héllo <&> \"q\"");
  EXPECT_EQ(result.at("structuredContent").at("entry"), J(R"({"name":"e","size":7})"));
  // On success the flag is left out, not written as false.
  EXPECT_FALSE(result.contains("isError"));
}

TEST_F(ServerTest, ARecordThatCannotBeWrittenGoesWithoutStructuredContent) {
  PipeClient c(server);
  c.Call(1, "nan");
  boost::json::object reply = c.Next();
  // The text should have come from the record too, so it ends up empty. The call still counts as a
  // success: there is no isError.
  EXPECT_EQ(resultOf(reply), J(R"({"content":[{"type":"text","text":""}]})"));
  c.Call(2, "slow");  // a text of the handler's own, and the record beside it
  // No need to wait for the call to reach the gate: once opened, it lets later arrivals through as
  // well.
  gate->Open();
  EXPECT_EQ(resultOf(c.Next()), J(R"({"content":[{"type":"text","text":"done"}],"structuredContent":{"done":true}})"));
}

TEST_F(ServerTest, HandlerErrorsAndEscapedExceptionsBecomeErrorResults) {
  PipeClient c(server);
  c.Call(1, "fail", boost::json::object{});
  // An error from a handler is a result with isError, not a JSON-RPC error, and its message is
  // passed on unchanged as the text.
  EXPECT_EQ(
      resultOf(c.Next()),
      J(R"({"content":[{"type":"text","text":"failed to read file: open /box/missing.txt: no such file or directory"}],"isError":true})"));
  c.Call(2, "throw");
  EXPECT_EQ(resultOf(c.Next()), J(R"({"content":[{"type":"text","text":"panic: boom"}],"isError":true})"));
  // Counted over both calls: the exception is logged, while the error returned by "fail" adds no
  // such entry.
  EXPECT_EQ(log.Count("panic recovered"), 1u);
  // The loop goes on after both.
  c.Request(3, "ping");
  EXPECT_EQ(resultOf(c.Next()), boost::json::object{});
}

TEST_F(ServerTest, ASlowCallHoldsUpNeitherPingNorAnotherCall) {
  PipeClient c(server);
  c.Call(1, "slow");
  // Waits until the call is really inside its handler; without this the ping could be answered
  // before the slow call had even started.
  ASSERT_TRUE(gate->AwaitInside(1));
  c.Request(2, "ping");
  c.Call(3, "echo", boost::json::object{{"text", "fast"}});
  c.Call(4, "slow");
  ASSERT_TRUE(gate->AwaitInside(2));  // a second slow call runs beside the first
  // Compared as a set because the ping and the echo may finish in either order. What counts is
  // that both come before either slow call.
  std::set<std::int64_t> first{c.Next().at("id").as_int64(), c.Next().at("id").as_int64()};
  EXPECT_EQ(first, (std::set<std::int64_t>{2, 3}));
  gate->Open();
  std::set<std::int64_t> last{c.Next().at("id").as_int64(), c.Next().at("id").as_int64()};
  EXPECT_EQ(last, (std::set<std::int64_t>{1, 4}));
}

TEST_F(ServerTest, ConcurrentLargeRepliesAreNeverInterleaved) {
  PipeClient c(server);
  // Escapes and multi-byte characters all through, so the pieces a reply goes out in split them.
  std::string big;
  while (big.size() < 512 * 1024) big += "é\"\\\n汉\xf0\x9d\x84\x9e\u2028x";
  constexpr int kCalls = 12;
  // All twelve requests go out before any reply is read. The replies soon fill the pipe, so the
  // server has to keep reading while its writers wait. The number added to each text ties it to
  // its id.
  for (int i = 0; i < kCalls; ++i) c.Call(i, "echo", boost::json::object{{"text", big + std::to_string(i)}});
  std::set<std::int64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    boost::json::object reply = c.Next();
    std::int64_t id = reply.at("id").as_int64();
    seen.insert(id);
    const boost::json::object& result = resultOf(reply);
    // Compares with the text sent under this id, so a reply carrying another call's text fails
    // even if it is valid JSON.
    EXPECT_EQ(result.at("structuredContent").at("text").as_string(), big + std::to_string(id));
    EXPECT_EQ(J(result.at("content").at(0).at("text").as_string()), result.at("structuredContent"));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(ServerTest, ALargeRequestLineRoundTrips) {
  PipeClient c(server);
  // Many times the reading buffer, and small enough that the echo (the text twice, as text item
  // and as structured content) stays within the default reply limit.
  std::string text(4 * 1024 * 1024, 'a');
  // One line feed in every 4096 bytes makes 1024 of them. Unescaped, each would cut the request
  // into two lines.
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = '\n';  // escaped on the wire
  c.Call(1, "echo", boost::json::object{{"text", text}});
  boost::json::object reply = c.Next();
  const boost::json::object& result = resultOf(reply);
  // The reply is cut to 400 characters so that a failure does not print megabytes.
  ASSERT_TRUE(result.contains("structuredContent")) << boost::json::serialize(reply).substr(0, 400);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 4 MiB texts on a mismatch.
  EXPECT_TRUE(result.at("structuredContent").at("text").as_string() == text);
}

TEST_F(ServerTest, ProtocolErrorsAreAnsweredAndTheLoopGoesOn) {
  struct Case {
    const char* line;
    const char* reply;  // expected reply without the message text
  };
  // The id comes back when it could be read as a string or a number; otherwise it is null, as for
  // broken JSON, an id of true, or an array, which is refused as a whole. Text that does not parse
  // gives -32700, JSON that is no proper request -32600, and an unknown method -32601.
  const Case cases[] = {
      {"{not json", R"({"id":null,"code":-32700})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", R"({"id":null,"code":-32700})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", R"({"id":2,"code":-32601})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"prompts/get","params":{}})", R"({"id":"s","code":-32601})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", R"({"id":3,"code":-32600})"},
      {R"({"id":4,"method":"ping"})", R"({"id":4,"code":-32600})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"code":-32600})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", R"({"id":null,"code":-32600})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", R"({"id":5,"code":-32600})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})", R"({"id":6,"code":-32600})"},
      {R"({"jsonrpc":"2.0","id":7})", R"({"id":7,"code":-32600})"},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", R"({"id":null,"code":-32600})"},
      {"42", R"({"id":null,"code":-32600})"},
  };
  PipeClient c(server);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    c.SendLine(row.line);
    boost::json::object reply = c.Next();
    boost::json::value want = J(row.reply);
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    EXPECT_EQ(reply.at("id"), want.at("id"));
    EXPECT_EQ(reply.at("error").at("code"), want.at("code"));
    EXPECT_FALSE(reply.contains("result"));
  }
  c.Request(9, "ping");
  // This being the very next reply also shows that each bad line above was answered exactly once.
  EXPECT_EQ(c.Next(), J(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
  c.Request(10, "resources/list");
  EXPECT_EQ(c.Next().at("error").at("message"), "Method not found");
}

TEST_F(ServerTest, NotificationsAndResponsesGetNoReply) {
  PipeClient c(server);
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{"a":1}})");
  c.SendLine(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})");  // no id: nobody waits
  c.SendLine(R"({"method":"notifications/initialized"})");                            // malformed, still no reply
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"r1","result":{}})");
  c.SendLine("");
  c.SendLine("   ");
  // The ping marks the end: if one of the lines before it had been answered at once, that reply
  // would be read here instead.
  c.Request(1, "ping");
  EXPECT_EQ(c.Next(), J(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(runs->load(), 0);
}

TEST_F(ServerTest, TheEndOfInputEndsRunWithoutError) {
  PipeClient c(server);
  c.Request(1, "ping");
  EXPECT_EQ(c.Next().at("id"), 1);
  c.CloseInput();
  std::optional<Status> result = c.RunResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().message();
}

TEST_F(ServerTest, ALastLineWithoutNewlineIsStillAnswered) {
  PipeClient c(server);
  c.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The end of input takes the place of the missing newline and completes the request.
  c.CloseInput();
  EXPECT_EQ(c.Next().at("id"), 1);
  ASSERT_TRUE(c.RunResult().has_value());
}

TEST_F(ServerTest, CallsRunningAtTheEndOfInputAreAnsweredWithinTheGrace) {
  PipeClient c(server);  // default grace: seconds, far longer than the call needs once let through
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  // Closed before the gate opens, so the call cannot have finished by the time the input ends.
  c.CloseInput();
  gate->Open();
  EXPECT_EQ(c.Next().at("id"), 1);
  std::optional<Status> result = c.RunResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

TEST_F(ServerTest, AStopRequestLetsARunningCallAnswerWithinTheGrace) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  // The input stays open here, so the stop token has to end the session even though the server is
  // waiting for the next line.
  c.RequestStop();
  gate->Open();
  EXPECT_EQ(c.Next().at("id"), 1);
  std::optional<Status> result = c.RunResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

TEST_F(ServerTest, AClientThatStopsReadingEndsTheSession) {
  // A small reply goes out whole; a large one in pieces, the pipe closing under them.
  for (bool large : {false, true}) {
    PipeClient c(server);
    // Closed before the request is sent, so every write of the reply meets a pipe without a
    // reader.
    c.CloseOutputReader();
    if (large) {
      c.Call(1, "echo", boost::json::object{{"text", std::string(4 << 20, 'x')}});
    } else {
      c.Request(1, "ping");  // its reply meets a closed pipe: EPIPE, not a SIGPIPE that kills the test
    }
    // The client's input is still open: the failed write alone must end Run, and a client that has
    // gone counts as a normal end, not an error.
    std::optional<Status> result = c.RunResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok()) << (large ? "large" : "small");
  }
}

TEST_F(ServerTest, RunCanServeAgainAfterItReturned) {
  {
    // The inner scope matters: the first client's destructor joins its thread, so the first Run is
    // over before the second one starts on the same server.
    PipeClient c(server);
    c.CloseInput();
    ASSERT_TRUE(c.RunResult().has_value());
  }
  PipeClient again(server);
  again.Request(1, "ping");
  EXPECT_EQ(again.Next().at("id"), 1);
}

class OneWorkerServerTest : public ServerTest {
 protected:
  // With a single worker, tool calls run one after another in the order they were sent, so the
  // tests can rely on the order of their replies.
  OneWorkerServerTest() : ServerTest(stdio::ServingLimits{.maxConcurrentCalls = 1}) {}
};

TEST_F(OneWorkerServerTest, ACancelledCallIsNotAnswered) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  c.Call(2, "echo", boost::json::object{{"text", "queued behind the slow call"}});
  c.Send(J(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})"));
  // Lines are handled in order, so the answer to this ping proves that the cancellation before it
  // has been dealt with. Opening the gate earlier could let the slow call answer first.
  c.Request(3, "ping");
  EXPECT_EQ(c.Next().at("id"), 3);  // the reading thread is never behind the worker
  gate->Open();
  // With one worker, the echo runs only after the slow call has finished: had the slow call been
  // answered, its reply would come first.
  EXPECT_EQ(c.Next().at("id"), 2);
}

TEST_F(OneWorkerServerTest, ACallCancelledBeforeItStartsNeverRuns) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  c.Call(2, "echo", boost::json::object{{"text", "cancelled while queued"}});
  c.Send(J(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"));
  // Sent so that there is something to see after the cancelled call: its reply coming straight
  // after that of call 1 shows that call 2 was skipped and is not just late.
  c.Call(3, "echo", boost::json::object{{"text", "queued after it"}});
  c.Request(4, "ping");
  EXPECT_EQ(c.Next().at("id"), 4);
  gate->Open();
  EXPECT_EQ(c.Next().at("id"), 1);
  EXPECT_EQ(c.Next().at("id"), 3);
  // The one run is that of call 3; the slow tool does not touch this counter.
  EXPECT_EQ(runs->load(), 1);
}

class ShortGraceServerTest : public ServerTest {
 protected:
  // A grace of zero makes Run return without waiting for running calls. The limit of 4096 bytes is
  // there for the test with the overlong line.
  ShortGraceServerTest()
      : ServerTest(stdio::ServingLimits{.shutdownGrace = std::chrono::milliseconds(0), .maxMessageBytes = 4096}) {}
};

TEST_F(ShortGraceServerTest, ACallStillRunningAfterTheGraceIsAbandoned) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  c.CloseInput();
  std::optional<Status> result = c.RunResult();  // returns while the call is still inside its handler
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  // Opened after Run has returned, since opening it earlier would let the call finish and leave
  // nothing to abandon. It must still be opened, or the handler would stay blocked.
  gate->Open();
}

TEST_F(ShortGraceServerTest, AStopRequestEndsRunAtOnceEvenWithACallRunning) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  c.RequestStop();
  std::optional<Status> result = c.RunResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  gate->Open();  // the abandoned call finishes on its own; its reply is dropped
}

class BoundedCallsServerTest : public ServerTest {
 protected:
  // One call running and one waiting is all this server takes, so a third has to be turned away.
  BoundedCallsServerTest() : ServerTest(stdio::ServingLimits{.maxConcurrentCalls = 1, .maxQueuedCalls = 1}) {}
};

TEST_F(BoundedCallsServerTest, ACallPastTheFullQueueIsRefusedAtOnce) {
  PipeClient c(server);
  c.Call(1, "slow");
  ASSERT_TRUE(gate->AwaitInside(1));
  c.Call(2, "slow");  // waits for the one worker
  c.Call(3, "slow");  // finds the queue full
  c.Request(4, "ping");
  // The refusal arrives before the ping's reply and while the gate is still shut, so it did not
  // wait for the worker.
  boost::json::object refused = c.Next();
  EXPECT_EQ(refused.at("id"), 3);
  const boost::json::object& r = resultOf(refused);
  // Being busy is reported as a tool result with isError, not as a protocol error.
  EXPECT_EQ(r.at("isError"), true);
  EXPECT_EQ(r.at("content").at(0).at("text"), "server busy: too many tool calls in progress, try again later");
  EXPECT_EQ(c.Next().at("id"), 4);
  // Opening once is enough for both: call 2 reaches the gate after call 1 has left the only
  // worker, and finds it open.
  gate->Open();
  EXPECT_EQ(c.Next().at("id"), 1);
  EXPECT_EQ(c.Next().at("id"), 2);
}

TEST_F(ShortGraceServerTest, AnOverlongLineIsRefusedAndSkipped) {
  PipeClient c(server);
  c.Call(1, "echo", boost::json::object{{"text", std::string(64 * 1024, 'a')}});
  boost::json::object reply = c.Next();
  // The text alone is 65536 bytes against a limit of 4096. The line is dropped without being
  // parsed, so its id is unknown and the reply carries null.
  EXPECT_EQ(reply.at("id"), nullptr);
  EXPECT_EQ(reply.at("error").at("code"), -32700);
  c.Request(2, "ping");
  // The next reply belongs to the ping, so the rest of the long line was skipped and not taken for
  // further requests.
  EXPECT_EQ(c.Next().at("id"), 2);
  EXPECT_EQ(runs->load(), 0);
}

}  // namespace harborvault::stdiotest
