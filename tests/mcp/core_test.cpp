// The MCP core called directly: one table of message in -> reply out for each profile, no pipes
// and no sockets; then cancellation and deadlines on a reply route with workers, and the tool sets
// the core refuses to serve.
#include "mcp/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/direct_client.hpp"
#include "mcp/modern.hpp"
#include "testutil/testutil.hpp"
#include "testutil/toy_tools.hpp"
#include "tools/handlers.hpp"
#include "tools/output_schema.hpp"

namespace harborvault::mcptest {
namespace {

namespace bj = boost::json;
using mcp::Core;
using mcp::NetworkProfile;
using mcp::Profile;
using mcp::StdioProfile;
namespace jsonrpc = mcp::jsonrpc;

using testutil::DoneResponse;
using testutil::EchoRequest;
using testutil::EmptyRequest;
using testutil::Gate;

// With no arguments this gives an empty map and an empty list, both set rather than null. The
// difference matters: the stdio side refuses a tool whose properties or required list is null, as
// the refusal table further down shows.
types::JSONSchema objectSchema(std::map<std::string, types::Property> properties = {},
                               std::vector<std::string> required = {}) {
  types::JSONSchema s;
  s.Type = "object";
  s.Properties = std::move(properties);
  s.Required = std::move(required);
  return s;
}

// Builds one typed row with DoneResponse as its output type. The two descriptions differ only in
// their prefix, so a listing shows which side's text a profile picked: "echo" is listed as "stdio:
// echo" or "network: echo".
template <class Req, class Fn>
tools::Tool row(std::string name, types::JSONSchema input, Fn fn) {
  // The name is still needed by the two description strings, so it is passed as a copy; only the
  // schema and the handler are moved.
  return testutil::TypedToyTool<Req, DoneResponse>(name, "network: " + name, "stdio: " + name, std::move(input),
                                                   std::move(fn));
}

// Makes a successful output that carries both a record and some text. The record is what comes
// back as "structuredContent":{"done":true} on the stdio side, while the network side sends only
// the content.
tools::Output done(std::string text = "") {
  tools::Output out;
  out.record = tools::MakeRecord(DoneResponse{.Done = true});
  if (!text.empty()) {
    out.content.push_back(types::TextContent{"text", std::move(text)});
  } else {
    // Without a text the content stays empty and this flag is set instead, so an output from here
    // has either a text item or the flag.
    out.textFromRecord = true;
  }
  return out;
}

// echo (the text back), fail (an error), throw (an exception), wait (at the gate, or until its
// context ends), and two network-only shapes: nothing (no result at all) and mixed (a non-text item).
std::vector<tools::Tool> toyRows(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> runs) {
  // The two limits below tell a side that checks arguments from one that does not. Under the stdio
  // profile an empty text is refused and a left-out count becomes 1, giving "hi/1". Under the
  // network profile the same empty text reaches the handler and the count stays 0, giving "/0".
  types::Property text;
  text.Type = "string";
  text.MinLength = 1;
  types::Property count;
  count.Type = "integer";
  count.Default = 1;
  std::vector<tools::Tool> rows;
  rows.push_back(row<EchoRequest>("echo", objectSchema({{"text", text}, {"count", count}}, {"text"}),
                                  [runs](const CallContext&, const EchoRequest& req) -> Result<tools::Output> {
                                    // Counts only the calls that reach the handler, so a test can
                                    // tell a refused call from one that ran. The counter is atomic
                                    // and shared because handlers may run on worker threads and
                                    // the rows own copies of the pointer.
                                    ++*runs;
                                    // Both decoded arguments go into the text, so the reply shows
                                    // what the handler really received: text "hi" with count 3.0
                                    // gives "hi/3".
                                    return done(req.Text + "/" + std::to_string(req.Count));
                                  }));
  rows.push_back(row<EmptyRequest>(
      "fail", objectSchema(),
      [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> { return Error("it failed"); }));
  rows.push_back(row<EmptyRequest>(
      "throw", objectSchema(),
      [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> { throw std::runtime_error("boom"); }));
  rows.push_back(row<EmptyRequest>("wait", objectSchema(),
                                   [gate](const CallContext& ctx, const EmptyRequest&) -> Result<tools::Output> {
                                     // Pass gives false when the context ended before the gate was
                                     // opened. The handler then returns an error of its own, whose
                                     // words the deadline test looks for in the reply.
                                     if (!gate->Pass(ctx)) return Error("context ended");
                                     return done("opened");
                                   }));
  // The row is built the typed way first, to get its name, descriptions and schemas. A typed
  // handler has to return an Output, so it cannot express "no result", and the raw handler is
  // swapped in afterwards.
  tools::Tool nothing = row<EmptyRequest>(
      "nothing", objectSchema(),
      [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> { return tools::Output{}; });
  // Succeeds with an empty optional, which is neither a result nor an error. The core has to turn
  // that into "Internal server error": a failed tool result on the stdio side, a -32603 error on
  // the network side.
  nothing.handler = [](const CallContext&, const json::Value&,
                       tools::ArgumentReading) -> Result<std::optional<tools::Output>> {
    return std::optional<tools::Output>();
  };
  rows.push_back(std::move(nothing));
  rows.push_back(
      row<EmptyRequest>("mixed", objectSchema(), [](const CallContext&, const EmptyRequest&) -> Result<tools::Output> {
        // The second item is a TextContent whose type word is "image". The modern stdio listing of
        // results writes it out as it stands, while the network profile writes null in its place,
        // so the item count stays two.
        tools::Output out = done("a");
        out.content.push_back(types::TextContent{"image", ""});
        return out;
      }));
  // The order is part of the contract with the tests: listings are expected in exactly this order,
  // annotations are matched by position, and some tests take row 0 (echo) or row 1 (fail) by
  // index.
  return rows;
}

// Holds what the toy handlers share with the test body: the gate, the run counter and the captured
// log. GoogleTest builds a new fixture object for every test, so the counter starts at zero, the
// gate is closed and the log is empty each time.
class CoreTest : public ::testing::Test {
 protected:
  // Builds a core over the toy rows, tied to this fixture's gate, counter and log. Calling it
  // twice gives two cores that share those three. It uses EXPECT_TRUE because the ASSERT macros
  // need a function that returns void.
  std::shared_ptr<const Core> make(Profile profile) {
    Result<std::shared_ptr<const Core>> core = Core::New(toyRows(gate, runs), std::move(profile), log.logger);
    EXPECT_TRUE(core.ok()) << core.error().message();
    return core.value();
  }

  testutil::CapturedLog log;
  // Shared ownership, because the lambda in the "wait" row keeps its own pointer to the gate and
  // lives as long as the core that holds the row.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

// One message and the reply it must get. The reply is compared as text, so member order, spacing
// and the way a number is written all count.
struct Case {
  const char* in;
  const char* out;  // the exact reply; nullptr: none
};

// Sends the rows in order through one client, so state set by an earlier row is still there for
// the later ones. A row that follows a successful initialize, for example, runs with that revision
// already settled.
void runTable(DirectClient& client, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> got = client.Send(c.in);
    if (c.out == nullptr) {
      // GoogleTest evaluates the streamed part only when the check fails, and here a failure means
      // that a reply exists, so dereferencing it is valid.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // Ends the whole table when a reply is missing, because the next line dereferences it. A
      // reply with the wrong text only records a failure and the table goes on.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.out);
    }
  }
}

// The strict reading: version, id, method and params are checked, and a message without an id gets
// no reply even when it names a tool. An id that cannot be used is answered with null, while a
// fault elsewhere keeps the id, as with id 3 and the version "1.0".
TEST_F(CoreTest, StdioProfileAnswersEveryKindOfMessage) {
  DirectClient client(make(StdioProfile("9.9.9")));
  runTable(
      client,
      {
          // parse errors and invalid requests
          {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: syntax error"}})"},
          {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: extra data"}})"},
          {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
          {"42",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"}})"},
          {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
          {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
          {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
          {R"({"jsonrpc":"2.0","id":5,"method":7})",
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: method must be a string"}})"},
          {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})",
           R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"}})"},
          {R"({"jsonrpc":"2.0","id":7})",
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: missing method"}})"},
          // unknown methods, ping, notifications and responses
          {R"({"jsonrpc":"2.0","id":"s","method":"resources/list"})",
           R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"Method not found"}})"},
          {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
          {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", nullptr},
          {R"({"method":"notifications/initialized"})", nullptr},
          {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", nullptr},
          {R"({"jsonrpc":"2.0","id":"r1","result":{}})", nullptr},
          // ids come back exactly as sent
          {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":1e999999,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e999999,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
          {R"({"jsonrpc":"2.0","id" : 2.50 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":2.50,"result":{}})"},
          {R"({"id":1,"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":"\u00e9\"","method":"ping"})", R"({"jsonrpc":"2.0","id":"é\"","result":{}})"},
          // initialize
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false},"logging":{}},"serverInfo":{"name":"harborvault","version":"9.9.9"}}})"},
          {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-10-07"}})",
           R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false},"logging":{}},"serverInfo":{"name":"harborvault","version":"9.9.9"}}})"},
          {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})",
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: \"protocolVersion\" must be a string"}})"},
          // tools/call
          {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi/1"}],"structuredContent":{"done":true}}})"},
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","count":3.0}}})",
           R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi/3"}],"structuredContent":{"done":true}}})"},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":""}}})",
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: argument \"text\": must not be empty"}})"},
          {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})",
           R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: missing required argument \"text\""}})"},
          {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params: unknown tool \"nope\""}})"},
          {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})",
           R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params: \"name\" must be a string"}})"},
          {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: expected an object with the tool name"}})"},
          {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"fail"}})",
           R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"it failed"}],"isError":true}})"},
          {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"throw"}})",
           R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"panic: boom"}],"isError":true}})"},
          {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nothing"}})",
           R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"Internal server error"}],"isError":true}})"},
      });
  // Of the five echo messages only ids 1 and 2 run. The one sent as a notification is dropped, and
  // the calls with an empty and with a missing text are refused before the handler.
  EXPECT_EQ(runs->load(), 2);
  // Only the "throw" row logs this. The "fail" row returns an ordinary error, and the "nothing"
  // row raises no exception.
  EXPECT_EQ(log.Count("panic recovered"), 1u);
  // Three initialize rows came before. The first settled on 2025-06-18, the second asked for the
  // unknown 2024-10-07 and was given 2025-11-25, and the third was refused. The value left is the
  // second one's, so a refused initialize does not disturb it.
  EXPECT_EQ(client.route->ProtocolVersion(), "2025-11-25");
}

// The 2026-07-28 revision: _meta first, then the method; every result marked complete with the
// server named in it; tools/list and discover with caching hints; refused arguments as the tool's
// failure; no initialize, ping or logging.
TEST_F(CoreTest, ModernProfileAnswersEveryKindOfMessage) {
  // The modern profile is made from a stdio profile and keeps its server version and its stdio
  // descriptions, which the checks below rely on.
  DirectClient client(make(mcp::modern::ModernProfile(StdioProfile("9.9.9"))));
// A macro rather than a constant, so that the compiler joins it with the neighbouring string
// literals into one const char*. It has no braces or commas around it, which lets a row place
// other params in front of it.
#define HV_META \
  R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})"
// The two members that open every successful result in this table. It ends without a comma, so the
// literal that follows it in a row has to begin with one.
#define HV_HEAD \
  R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"harborvault","version":"9.9.9"}})"
  // Two kinds of bad call are told apart here. Arguments that break the schema (id 3) come back as
  // a result with isError, whereas an unknown tool (id 5) is a -32602 protocol error. Id 10 shows
  // the order of checks: ping without _meta is refused for the _meta, not for the method.
  runTable(
      client,
      {
          {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":1,"result":{)" HV_HEAD
           R"(,"supportedVersions":["2026-07-28","2025-12-26","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":{"tools":{}},"ttlMs":300000,"cacheScope":"public"}})"},
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},)" HV_META
           "}}",
           R"({"jsonrpc":"2.0","id":2,"result":{)" HV_HEAD
           R"(,"content":[{"type":"text","text":"hi/1"}],"structuredContent":{"done":true}}})"},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":""},)" HV_META
           "}}",
           R"({"jsonrpc":"2.0","id":3,"result":{)" HV_HEAD
           R"(,"content":[{"type":"text","text":"invalid params: argument \"text\": must not be empty"}],"isError":true}})"},
          {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail",)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":4,"result":{)" HV_HEAD
           R"(,"content":[{"type":"text","text":"it failed"}],"isError":true}})"},
          {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope",)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params: unknown tool \"nope\""}})"},
          {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"mixed",)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":6,"result":{)" HV_HEAD
           R"(,"content":[{"type":"text","text":"a"},{"type":"image","text":""}],"structuredContent":{"done":true}}})"},
          // methods this revision does not have
          {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: ping"}})"},
          {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":"2026-07-28",)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: initialize"}})"},
          {R"({"jsonrpc":"2.0","id":9,"method":"logging/setLevel","params":{"level":"info",)" HV_META "}}",
           R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: logging/setLevel"}})"},
          // _meta refused before the method is looked at
          {R"({"jsonrpc":"2.0","id":10,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid params: params._meta must be an object naming \"io.modelcontextprotocol/protocolVersion\" and \"io.modelcontextprotocol/clientCapabilities\""}})"},
          {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
           R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid params: params._meta \"io.modelcontextprotocol/clientCapabilities\" must be an object"}})"},
          {R"({"jsonrpc":"2.0","id":12,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7,"io.modelcontextprotocol/clientCapabilities":{}}}})",
           R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid params: params._meta \"io.modelcontextprotocol/protocolVersion\" must be a string"}})"},
          {R"({"jsonrpc":"2.0","id":13,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
           R"({"jsonrpc":"2.0","id":13,"error":{"code":-32022,"message":"Unsupported protocol version: 2025-11-25","data":{"supported":["2026-07-28","2025-12-26","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2025-11-25"}}})"},
          // notifications stay unanswered
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      });
#undef HV_META
#undef HV_HEAD
  // The listing carries the hints after the tools, with every output schema.
  std::optional<std::string> list = client.Send(
      R"({"jsonrpc":"2.0","id":20,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  ASSERT_TRUE(list.has_value());
  // The parsed document is a temporary that ends with this statement, so the result object is
  // taken out by value and not by reference.
  bj::object result = bj::parse(*list).at("result").as_object();
  EXPECT_EQ(result.at("resultType").as_string(), "complete");
  // Compared with the server's constant, whereas the discover row above spells its hint out as
  // 300000. A change to that number would have to be made in the table by hand.
  EXPECT_EQ(result.at("ttlMs").as_int64(), mcp::modern::kListTTLMillis);
  EXPECT_EQ(result.at("cacheScope").as_string(), "public");
  // One entry for every row of toyRows, including the rows whose calls fail; listing a tool does
  // not depend on what its handler does.
  EXPECT_EQ(result.at("tools").as_array().size(), 6u);
  for (const auto& t : result.at("tools").as_array()) {
    EXPECT_TRUE(t.as_object().contains("outputSchema"));
    // The prefix shows that wrapping a profile as modern leaves its choice of description alone.
    EXPECT_EQ(t.at("description").as_string(), "stdio: " + std::string(t.at("name").as_string()));
  }
}

// A stdio process's revision is settled by its first request that says which: initialize, or one
// carrying modern _meta; other requests before it leave it open.
TEST(ModernEra, TheFirstRequestThatSaysDecides) {
  using mcp::modern::Era;
  // Parses and classifies the text in the same way for every row, so Settle is tested on a real
  // classified message without a core or a client.
  auto message = [](std::string_view text) { return jsonrpc::Classify(bj::parse(text)); };
  // The version named here, 2099-01-01, is not one the server supports. It still settles the
  // process as Modern, so what counts is that the version is named, not that it can be served.
  const std::string modern =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})";
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  // A request with neither initialize nor _meta says nothing about the revision, so the state has
  // to stay Undecided after it.
  const std::string plain = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Carries the same _meta as a modern request but has no id, which makes it a notification. Only
  // requests may decide, so this one must change nothing.
  const std::string note =
      R"({"jsonrpc":"2.0","method":"notifications/x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  // The state before, the message, and the state after. The text is held by pointer; the strings
  // above outlive the loop.
  struct Case {
    Era from;
    const std::string* text;
    Era to;
  };
  // The first four rows start undecided. The last two start from a settled state and send the
  // message that would have chosen the other one: the state must hold, since a decision once made
  // is final.
  for (const Case& c : {Case{Era::Undecided, &plain, Era::Undecided}, Case{Era::Undecided, &note, Era::Undecided},
                        Case{Era::Undecided, &modern, Era::Modern}, Case{Era::Undecided, &init, Era::Legacy},
                        Case{Era::Legacy, &modern, Era::Legacy}, Case{Era::Modern, &init, Era::Modern}}) {
    SCOPED_TRACE(*c.text);
    EXPECT_EQ(mcp::modern::Settle(c.from, message(*c.text)), c.to);
  }
}

// The lenient reading. Keys match in any case but method names do not, so "METHOD" works while
// "Initialize" is not found. A message without an id is answered too, and the reply simply has no
// id member, which is also how a null id comes back.
TEST_F(CoreTest, NetworkProfileAnswersEveryKindOfMessage) {
  DirectClient client(make(NetworkProfile()));
  // Arguments are decoded into the request type without consulting the schema. An empty text
  // therefore passes and count falls to 0, giving "/0", but a number for text still fails because
  // it cannot be decoded as a string. With "id" and "Id" both present, the later one, 7.5, is
  // echoed.
  runTable(
      client,
      {
          // undecodable bodies: no id, the reader's words as data
          {"{not json",
           R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"json: syntax error"}})"},
          {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])",
           R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"json: cannot unmarshal array into value of type MCPRequest"}})"},
          // read loosely: no version check, keys in any case, every message answered
          {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
          {R"({"ID":4,"METHOD":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":"notifications/initialized"}})"},
          {R"({"jsonrpc":"2.0","id":5,"method":"Initialize"})",
           R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found","data":"Initialize"}})"},
          // ids come back exactly as sent
          {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":1e999999,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e999999,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":"abc-1","Id":7.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.5,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"result":{}})"},
          {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
          // initialize, leniently
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{},"logging":{}},"serverInfo":{"name":"harborvault","version":"1.0.1"}}})"},
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{},"logging":{}},"serverInfo":{"name":"harborvault","version":"1.0.1"}}})"},
          // tools/call: content only, failures are -32603 errors
          {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","count":2}}})",
           R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi/2"}]}})"},
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":""}}})",
           R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"/0"}]}})"},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"failed to call tool: json: cannot unmarshal number into field EchoRequest.text of type string"}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"x"}})",
           R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"failed to call tool: tool not found: x"}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call"})",
           R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"failed to call tool: tool not found: "}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"fail"}})",
           R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"failed to call tool: it failed"}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"throw"}})",
           R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"failed to call tool: panic: boom"}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"nothing"}})",
           R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"Internal server error"}})"},
          {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"mixed"}})",
           R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"a"},null]}})"},
      });
}

TEST_F(CoreTest, ToolsListIsInTableOrderWithEachSidesDescriptionAndSchemas) {
  // The compact flag goes to both sides. The stdio profile does not offer compact schemas and has
  // to ignore it, not refuse it.
  const char* list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"compact":true}})";
  for (bool stdio : {true, false}) {
    SCOPED_TRACE(stdio ? "stdio" : "network");
    DirectClient client(make(stdio ? StdioProfile("1") : NetworkProfile()));
    // The array is stored by value, because the document it is taken from is gone at the end of
    // the statement.
    bj::array tools = bj::parse(*client.Send(list)).at("result").at("tools").as_array();
    std::vector<std::string> names;
    for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
    // Table order, not alphabetical: sorting would put "mixed" and "nothing" ahead of "throw" and
    // "wait".
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "throw", "wait", "nothing", "mixed"}));
    EXPECT_EQ(tools[0].at("description"), stdio ? "stdio: echo" : "network: echo");
    // Only the stdio listing publishes output schemas, which is also why only that side insists on
    // having one when a core is built.
    EXPECT_EQ(tools[0].as_object().contains("outputSchema"), stdio);
    // Compact schemas only where asked for and offered: the limits are gone from the compact form.
    EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("text").as_object().contains("minLength"), stdio);
  }
  // Two listings were asked for on the same log, one per profile, and a single event is expected,
  // so exactly one of the two profiles records a listing.
  EXPECT_EQ(log.Events("tools list request").size(), 1u);
}

// Every listing, full or compact, of every profile carries each row's annotations with all five
// members written out, as the last member of the tool's entry so that everything before it is
// where clients found it.
TEST_F(CoreTest, EveryListingCarriesEachToolsAnnotationsLast) {
  // Matched to toyRows by position. The flags differ from row to row, so a swapped or shared set
  // of annotations would show, and the quotes in the last title check that it is escaped properly.
  const tools::Annotations hints[] = {
      {"Echo text", true, false, true, false}, {"Fail always", false, true, false, false},
      {"Throw", false, true, true, true},      {"Wait at the gate", false, false, false, true},
      {"Nothing", false, false, true, false},  {"Mixed \"content\"", true, false, false, false},
  };
  std::vector<tools::Tool> rows = toyRows(gate, runs);
  // The loop below indexes both lists with one counter, so adding a toy row without adding its
  // hints must stop here.
  ASSERT_EQ(rows.size(), std::size(hints));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].annotations = hints[i];

  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  // One profile and the params to list with. A null params stands for the modern _meta, which the
  // loop puts in, because a modern profile refuses a request without it.
  struct Side {
    const char* name;
    Profile profile;
    const char* params;
  };
  const Side sides[] = {
      {"stdio", StdioProfile("1"), "{}"},
      {"network", NetworkProfile(), "{}"},
      {"network compact", NetworkProfile(), R"({"compact":true})"},
      {"modern", mcp::modern::ModernProfile(StdioProfile("1")), nullptr},
      {"modern network", mcp::modern::ModernProfile(NetworkProfile()), nullptr},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    // The rows are passed as a copy, since the same vector is used again for the next profile and
    // for the size check below.
    Result<std::shared_ptr<const Core>> core = Core::New(rows, side.profile, log.logger);
    ASSERT_TRUE(core.ok()) << core.error().message();
    DirectClient client(core.value());
    const std::string params = side.params ? side.params : "{" + meta + "}";
    std::optional<std::string> reply =
        client.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + params + "}");
    ASSERT_TRUE(reply.has_value());
    // Kept in a named variable because the array and object references taken below point into it.
    const bj::value parsed = bj::parse(*reply);
    const bj::array& listed = parsed.at("result").at("tools").as_array();
    ASSERT_EQ(listed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bj::object& t = listed[i].as_object();
      SCOPED_TRACE(std::string(t.at("name").as_string()));
      std::vector<std::string> keys;
      // Boost.JSON iterates an object in insertion order, so the keys collected here follow the
      // order in the reply text, and the first and last of them can be checked.
      for (const auto& kv : t) keys.emplace_back(kv.key());
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.back(), "annotations");
      EXPECT_EQ(keys.front(), "name");
      const tools::Annotations& a = hints[i];
      const bj::value want = {{"title", a.title},
                              {"readOnlyHint", a.readOnlyHint},
                              {"destructiveHint", a.destructiveHint},
                              {"idempotentHint", a.idempotentHint},
                              {"openWorldHint", a.openWorldHint}};
      // Equality of JSON objects ignores the order of members. This check covers the values alone;
      // the search in the raw reply that follows is what pins the order and the spelling.
      EXPECT_EQ(t.at("annotations"), want);
      // Written in this order, every hint present even when false.
      EXPECT_NE(reply->find(bj::serialize(want)), std::string::npos);
    }
  }
}

// ---- cancellation and deadlines, with the calls on workers ----

TEST_F(CoreTest, ACancelledCallIsNotAnsweredAndItsContextEnds) {
  // Calls have to run on workers here. Without a pool, Send would stay inside the waiting handler
  // and the cancellation could not be sent.
  std::shared_ptr<util::WorkerPool> pool = util::NewWorkerPool(4);
  DirectClient client(make(StdioProfile("1")), pool);
  // The handler is held at the gate, so no reply can exist when Send returns.
  EXPECT_FALSE(client.Send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})"));
  // The cancellation must meet a call that is already running. Sending it earlier would test a
  // different case, a call cancelled before its handler began.
  ASSERT_TRUE(gate->AwaitInside(1));
  EXPECT_FALSE(client.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"));
  // The handler sees its context end and returns without the gate being opened; no reply follows.
  ASSERT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Checked only after the pool is idle. Before that, an empty sink could just mean that a wrong
  // reply had not been written yet.
  EXPECT_EQ(client.sink->Count(), 0u);
  // The route goes on; a cancellation of a finished or unknown call changes nothing.
  EXPECT_FALSE(client.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"));
  // The gate opens before the last call, so that call passes straight through. It uses the id "w"
  // once more, which shows that neither the earlier cancellation nor the repeated one clings to
  // the id.
  gate->Open();
  // Handed to the core directly on the same route, with the reply read from the sink once the pool
  // is idle, because a worker writes it at a time this thread cannot know.
  client.core->Handle(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})", client.route);
  ASSERT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(
      client.sink->Take(),
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":"w","result":{"content":[{"type":"text","text":"opened"}],"structuredContent":{"done":true}}})"});
  // Stopped after the last check, when the pool is already idle and no call is left at the gate.
  pool->Stop();
}

TEST_F(CoreTest, ACancelReachesOnlyTheCallsOfItsOwnClient) {
  std::shared_ptr<util::WorkerPool> pool = util::NewWorkerPool(4);
  // All clients use one core, so the separation tested here has to come from the client state and
  // not from the core.
  std::shared_ptr<const Core> core = make(NetworkProfile());
  // Two requests of one client (one HTTP session) share its state; another client has its own.
  auto session = std::make_shared<mcp::Client>();
  // Holds no call with id 7. Ids are chosen by clients and may clash, so the core must look one up
  // within the sender's own calls.
  auto other = std::make_shared<mcp::Client>();
  DirectClient first(core, pool, session);
  first.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})");
  ASSERT_TRUE(gate->AwaitInside(1));
  // Sends the cancellation through a fresh route with its own sink but with the given client
  // state, as a second request of the same session would. It builds the message by hand as a
  // Notification, since the network profile answers even notifications that it reads from text, as
  // its table shows.
  auto cancel = [&](std::shared_ptr<mcp::Client> from) {
    DirectClient c(core, nullptr, std::move(from));
    jsonrpc::Message m;
    m.kind = jsonrpc::Kind::Notification;
    m.method = "notifications/cancelled";
    m.params = bj::parse(R"({"requestId":7})");
    core->Handle(std::move(m), c.route);
    EXPECT_EQ(c.sink->Count(), 0u);
  };
  // The same id from another client names nothing of this one: the call still waits.
  cancel(other);
  // A timeout is the expected outcome: false means the call is still at the gate 100 ms after the
  // other client's cancellation.
  EXPECT_FALSE(pool->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  // Comes over a different route than the call did. That it works shows that the shared client
  // state links the two, not the connection.
  cancel(session);
  ASSERT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(first.sink->Count(), 0u);
  pool->Stop();
}

TEST_F(CoreTest, ACallWithAProgressTokenGetsItsReportsAheadOfTheReply) {
  std::vector<tools::Tool> rows;
  rows.push_back(row<EmptyRequest>("report", objectSchema(),
                                   [](const CallContext& ctx, const EmptyRequest&) -> Result<tools::Output> {
                                     // Without a total and with an empty message, both members are
                                     // left out of the note, which then holds just the token and
                                     // "progress":1.
                                     ctx.Progress(1, std::nullopt, "");
                                     ctx.Progress(1.5, std::nullopt, "too soon: dropped");
                                     // Reports that follow each other too closely are dropped, as
                                     // happens to 1.5 just above. The pause puts enough time
                                     // between the first report and the last for the last to go
                                     // out.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(120));
                                     ctx.Progress(2, 10, "two of ten");
                                     return done("ok");
                                   }));
  // Both profiles must treat tokens alike, so the same expectations are run against each.
  for (Profile p : {StdioProfile("1"), NetworkProfile()}) {
    std::shared_ptr<const Core> core = Core::New(rows, p, log.logger).value();
    struct Case {
      const char* token;     // as sent in _meta
      const char* expected;  // as echoed; nullptr: no reports
    };
    // A string and a number are valid tokens and are echoed in their own type. The value true is
    // not valid: the call still succeeds, but without reports, the same as when no token is sent.
    for (const Case& c :
         {Case{R"("abc")", R"("abc")"}, Case{"42", "42"}, Case{"true", nullptr}, Case{nullptr, nullptr}}) {
      SCOPED_TRACE(c.token ? c.token : "none");
      DirectClient client(core);
      // Begins with a comma because it is placed right after the tool name; when there is no token
      // it is empty and the params stay valid.
      std::string meta = c.token ? std::string(R"(,"_meta":{"progressToken":)") + c.token + "}" : "";
      std::optional<std::string> reply =
          client.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"report")" + meta + "}}");
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->find("ok"), std::string::npos) << *reply;
      std::vector<std::string> notes = client.sink->TakeNotes();
      if (c.expected == nullptr) {
        EXPECT_TRUE(notes.empty());
        continue;
      }
      // Stops inside the params object after the token. The two expectations below add the rest,
      // including both closing braces.
      const std::string head =
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + std::string(c.expected);
      // The handler reports three times, and the middle report is the one dropped.
      ASSERT_EQ(notes.size(), 2u);
      // Parsed before comparing, so the order of members in a note does not matter.
      EXPECT_EQ(bj::parse(notes[0]), bj::parse(head + R"(,"progress":1}})"));
      EXPECT_EQ(bj::parse(notes[1]), bj::parse(head + R"(,"progress":2,"total":10,"message":"two of ten"}})"));
    }
  }
}

TEST_F(CoreTest, LogEventsReachAClientOnlyAfterItSetsALevelAndAtOrAboveIt) {
  std::mutex mu;
  std::vector<bj::object> got;
  // Takes the events out and leaves an empty list, so every check sees only what was logged since
  // the one before. The lock is the one the delivery callback uses.
  auto taken = [&] {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  };
  for (Profile p : {StdioProfile("1"), NetworkProfile()}) {
    // The callback stands in for the client's connection and records what would have been sent. It
    // captures the list and the mutex by reference, which is valid because both are declared
    // outside the loop and outlive the client.
    auto client = std::make_shared<mcp::Client>([&](std::string message) {
      std::lock_guard lock(mu);
      got.push_back(bj::parse(message).as_object());
      return true;
    });
    {
      // Lives in an inner block so that the route and its core are gone before the client's end of
      // life is tested below.
      DirectClient c(make(p), nullptr, client);
      log.logger.Warn("before any level");
      EXPECT_TRUE(taken().empty());

      struct Case {
        const char* params;
        const char* reply;
      };
      const std::string invalid =
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: \"level\" must be one of debug, info, notice, warning, error, critical, alert, emergency"}})";
      // The order of the rows matters. Three requests are refused first, for an unknown word, a
      // wrong type and a missing level, and only the last row sets "warning", the level the events
      // below depend on.
      for (const Case& k :
           {Case{R"({"level":"loud"})", invalid.c_str()}, Case{R"({"level":3})", invalid.c_str()},
            Case{"{}", invalid.c_str()}, Case{R"({"level":"warning"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"}}) {
        SCOPED_TRACE(k.params);
        EXPECT_EQ(
            *c.Send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":)") + k.params + "}"),
            k.reply);
      }
      log.logger.Info("below the level");
      // The secret is in a field of the event, not in its message, so the check below covers the
      // structured data as well.
      log.logger.Named("audit").Warn("at the level", {{"command", "run TOKEN=hunter2"}});
      log.logger.Error("above the level");
      std::vector<bj::object> events = taken();
      // Info ranks below "warning" and is held back; the warning and the error pass, so the chosen
      // level itself is included.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].at("method").as_string(), "notifications/message");
      EXPECT_EQ(events[0].at("params").at("level").as_string(), "warning");
      EXPECT_EQ(events[0].at("params").at("logger").as_string(), "audit");
      EXPECT_EQ(events[0].at("params").at("data").at("msg").as_string(), "at the level");
      // Redacted as the log line is.
      EXPECT_EQ(bj::serialize(events[0]).find("hunter2"), std::string::npos);
      EXPECT_EQ(events[1].at("params").at("level").as_string(), "error");
      // An event logged without Named carries the server's own name as its logger.
      EXPECT_EQ(events[1].at("params").at("logger").as_string(), "harborvault");

      // A flood is cut at the client's budget for the second.
      for (int i = 0; i < 300; ++i) log.logger.Named("flood").Error("flood " + std::to_string(i));
      EXPECT_LE(taken().size(), static_cast<std::size_t>(mcp::Client::kMaxLogEventsPerSecond));
      // The 300 events exceed one second's budget. What is cut is counted, so a loss can be seen
      // afterwards.
      EXPECT_GT(client->DroppedLogEvents(), 0u);
      // The next second's budget, so that what follows is not cut by the flood's.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      // Raising the level must take effect at once: even an error is below "emergency" and stays
      // away.
      EXPECT_EQ(*c.Send(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"emergency"}})"),
                R"({"jsonrpc":"2.0","id":1,"result":{}})");
      log.logger.Error("now below the level");
      EXPECT_TRUE(taken().empty());
      EXPECT_EQ(*c.Send(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"debug"}})"),
                R"({"jsonrpc":"2.0","id":1,"result":{}})");
      log.logger.Info("at debug everything written goes");
      // Exactly one, so the replies to logging/setLevel do not pass through this callback; they
      // come back from Send.
      EXPECT_EQ(taken().size(), 1u);
    }
    // Once the client is gone nothing is delivered any more.
    std::weak_ptr<mcp::Client> weak = client;
    // The route above is already gone, so this should release the last owner. The expired weak
    // pointer then proves that the logger, which is still alive, does not keep clients alive.
    client.reset();
    EXPECT_TRUE(weak.expired());
    log.logger.Error("after the client went");
    EXPECT_TRUE(taken().empty());
  }
}

TEST_F(CoreTest, ACallsDeadlineComesFromTheProfile) {
  Profile p = NetworkProfile();
  // Changed on a copy of the profile, so the limit belongs to this core alone. Nobody opens the
  // gate in this test, which means that only the deadline can end the call.
  p.callTimeout = std::chrono::milliseconds(20);
  DirectClient client(make(p));
  // The handler waits at the closed gate until its deadline passes.
  EXPECT_EQ(*client.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to call tool: context ended"}})");
}

TEST_F(CoreTest, TheNetworkSideAnnouncesEveryCallBeforeItRuns) {
  Profile p = NetworkProfile();
  std::vector<std::string> seen;
  // Notes the tool and its arguments as the profile's hook receives them. The list is captured by
  // reference and is declared before the client, so it outlives it.
  p.announceCall = [&](std::string_view tool, const json::Value& args) {
    seen.push_back(std::string(tool) + " " + bj::serialize(args));
  };
  DirectClient client(make(p));
  client.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","n":7}}})");
  client.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})");
  // The 7 is printed as 7E0 because numbers are decoded as doubles on this side. The member "n" is
  // not in the schema but is passed on. The unknown tool is announced too, with null for its
  // absent arguments.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(echo {"text":"a","n":7E0})", "nope null"}));
}

TEST_F(CoreTest, NetworkHandlersSeeTheArgumentsAsSentAndAPanicLeavesTheToolServing) {
  std::vector<json::Value> seen;
  std::atomic<int> calls{0};
  // Row 1, the "fail" tool, is borrowed only for its schemas; its name and handler are replaced.
  tools::Tool flaky = toyRows(gate, runs)[1];
  flaky.name = "flaky";
  flaky.handler = [&](const CallContext&, const json::Value& args,
                      tools::ArgumentReading reading) -> Result<std::optional<tools::Output>> {
    EXPECT_EQ(reading, tools::ArgumentReading::Loose);
    // Recorded before the possible throw, so the arguments of the failing first call are kept as
    // well.
    seen.push_back(args);
    // The counter is read before it is raised: the first call sees 0 and throws, the second sees 1
    // and succeeds.
    if (calls++ == 0) throw std::out_of_range("map::at");
    return std::optional<tools::Output>(done("fine"));
  };
  Result<std::shared_ptr<const Core>> core = Core::New({flaky}, NetworkProfile(), log.logger);
  ASSERT_TRUE(core.ok());
  DirectClient client(core.value());
  EXPECT_EQ(
      *client.Send(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"flaky","arguments":{"path":"","n":[1,2]}}})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to call tool: panic: map::at"}})");
  // The exception's text reaches both the client's error and the log, and the log entry has a
  // stack in addition.
  auto events = log.Events("panic recovered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("panic").as_string(), "map::at");
  EXPECT_TRUE(events[0].contains("stack"));
  // The same core and client again: an exception ends one call and must leave the tool usable.
  EXPECT_EQ(*client.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"flaky"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"fine"}]}})");
  // Guards the two index accesses below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], bj::parse(R"({"path":"","n":[1E0,2E0]})"));  // numbers arrive as doubles
  EXPECT_TRUE(seen[1].is_null());                                 // absent arguments arrive as null
}

TEST_F(CoreTest, ASlowCallHoldsUpNoOtherCallOnTheSameCore) {
  std::shared_ptr<const Core> core = make(NetworkProfile());
  // No pool is used, so the call runs inside Send and blocks the thread that makes it. It needs a
  // thread of its own.
  std::thread slow([&] {
    DirectClient c(core);
    EXPECT_EQ(*c.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"opened"}]}})");
  });
  // The quick call proves something only if the slow one is already held inside its handler.
  ASSERT_TRUE(gate->AwaitInside(1));
  DirectClient fast(core);
  EXPECT_EQ(
      *fast.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"x/0"}]}})");
  // Opened only after the quick call has been answered, since otherwise the two need not have
  // overlapped, and before the join, which waits for the held call.
  gate->Open();
  slow.join();
}

// ---- tool sets the core refuses ----

TEST_F(CoreTest, ToolSetsTheStdioSideCannotServeAreRefused) {
  // Returns a change that adds one property, or replaces it, in a tool's input schema. The
  // property is captured by value because the change runs later, in the loop. The tool's property
  // map has to be present, which objectSchema sees to.
  auto withProp = [](const char* name, types::Property p) {
    return [name, p](tools::Tool& t) { (*t.inputSchema.Properties)[name] = p; };
  };
  auto prop = [](const char* type) {
    types::Property p;
    p.Type = type;
    return p;
  };
  types::Property badPattern = prop("string");
  // The character class is not closed, so the pattern cannot compile. The table checks only the
  // refusal for it, not the words.
  badPattern.Pattern = "([a-z";
  types::Property badDefault = prop("integer");
  badDefault.Default = "thirty";
  types::Property outOfRangeDefault = prop("integer");
  outOfRangeDefault.Maximum = 10;
  // Right type but wrong value: 30 is above the maximum of 10. A default has to satisfy the schema
  // it belongs to.
  outOfRangeDefault.Default = 30;
  // A name for the trace, the single change that spoils a good tool, and the error it must lead
  // to.
  struct Refusal {
    const char* what;
    std::function<void(tools::Tool&)> change;
    const char* error;  // nullptr: only that it is refused
  };
  const Refusal cases[] = {
      {"empty name", [](tools::Tool& t) { t.name = ""; }, "tool name must not be empty"},
      {"no handler", [](tools::Tool& t) { t.handler = nullptr; }, "tool \"t\": handler must not be empty"},
      {"not an object schema", [](tools::Tool& t) { t.inputSchema.Type = "string"; },
       "tool \"t\": input schema type must be \"object\", not \"string\""},
      {"null properties", [](tools::Tool& t) { t.inputSchema.Properties.reset(); },
       "tool \"t\": input schema properties must not be null"},
      {"null required", [](tools::Tool& t) { t.inputSchema.Required.reset(); },
       "tool \"t\": input schema required list must not be null"},
      {"unknown type word", withProp("p", prop("strin")),
       "tool \"t\": invalid input schema: property \"p\": unknown type \"strin\""},
      {"pattern that does not compile", withProp("p", badPattern), nullptr},
      {"default of the wrong type", withProp("p", badDefault),
       "tool \"t\": invalid input schema: property \"p\": default \"thirty\" does not fit: arguments: expected "
       "integer, got string"},
      {"default out of range", withProp("p", outOfRangeDefault),
       "tool \"t\": invalid input schema: property \"p\": default 30 does not fit: arguments: 30 is greater than "
       "the maximum 10"},
      {"no output schema", [](tools::Tool& t) { t.outputSchema = nullptr; },
       "tool \"t\": output schema must be an object schema"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy of the "fail" row for every case, so that a refusal can only come from the one
    // change made to it.
    tools::Tool t = toyRows(gate, runs)[1];
    // Set before the change is applied; the other way round it would overwrite the empty name that
    // the first case tests.
    t.name = "t";
    c.change(t);
    Result<std::shared_ptr<const Core>> core = Core::New({t}, StdioProfile("1"), log.logger);
    ASSERT_FALSE(core.ok());
    if (c.error) {
      EXPECT_EQ(core.error().message(), c.error);
    }
  }
  // Two complete rows with one name. Both profiles must refuse them, because a call finds its tool
  // by name alone.
  std::vector<tools::Tool> twice = {toyRows(gate, runs)[0], toyRows(gate, runs)[0]};
  for (const Profile& p : {StdioProfile("1"), NetworkProfile()}) {
    Result<std::shared_ptr<const Core>> core = Core::New(twice, p, log.logger);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().message(), "tool \"echo\": a tool of this name is already registered");
  }
  // The network side publishes no output schema and checks no arguments, so it asks for neither.
  tools::Tool bare = toyRows(gate, runs)[1];
  // Two of the faults the stdio side refuses, put together on one tool. The network side must
  // still accept it.
  bare.outputSchema = nullptr;
  bare.inputSchema.Properties.reset();
  EXPECT_TRUE(Core::New({bare}, NetworkProfile(), log.logger).ok());
}

// A reply over the cap never goes out: a tool's result becomes the tool's failure the way each
// side reports one, any other reply an internal error, and the connection goes on serving. The
// size named is the size the reply would have had (measured here under a cap it fits).
TEST_F(CoreTest, NoReplyGoesOutOverTheReplyCap) {
  // Each long part is 400 characters, more than the cap of 300 by itself, so a reply that repeats
  // it cannot fit whatever surrounds it.
  const std::string longText(400, 'x');
  const std::string longName(400, 'n');
  // The quotes belong to the string, because it is pasted into the message as the raw id.
  const std::string longID = "\"" + std::string(400, 'i') + "\"";
  const std::string echoLong =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" + longText +
      R"("}}})";
  const std::string unknownTool =
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":")" + longName + R"("}})";
  const std::string pingLongID = R"({"jsonrpc":"2.0","id":)" + longID + R"(,"method":"ping"})";
  const std::string echoShort =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ok"}}})";
  // Builds the expected wording. The 300 is written into the text and has to agree with the cap
  // set on the tight profile below.
  auto over = [](std::size_t size) {
    return "reply is " + std::to_string(size) +
           " bytes once encoded, over the reply limit of 300 bytes; the server's -max-reply-bytes option sets the "
           "limit";
  };
  for (bool stdio : {true, false}) {
    SCOPED_TRACE(stdio ? "stdio" : "network");
    Profile roomy = stdio ? StdioProfile("1") : NetworkProfile();
    // Differs from the roomy profile only in its cap, so any difference between the two replies
    // comes from that.
    Profile tight = roomy;
    tight.maxReplyBytes = 300;
    DirectClient wide(make(roomy)), narrow(make(tight));
    // Gives the length of the reply when nothing cuts it. For the ping with the long id that is
    // 437 bytes: 402 for the quoted id and 35 for the rest.
    auto sizeOf = [&](const std::string& msg) { return wide.Send(msg).value().size(); };

    std::string echoed = over(sizeOf(echoLong));
    // An oversized tool result is reported like a failing tool: a result with isError on the stdio
    // side, a -32603 error with the "failed to call tool" prefix on the network side.
    std::string wantEcho =
        stdio
            ? R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + echoed +
                  R"("}],"isError":true}})"
            : R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"failed to call tool: )" + echoed + R"("}})";
    EXPECT_EQ(narrow.Send(echoLong).value(), wantEcho);
    // The oversized reply here is itself an error that repeats the long name, not a tool's result.
    // Both sides therefore send the same plain internal error, without the prefix, and the id is
    // kept because it is short.
    EXPECT_EQ(narrow.Send(unknownTool).value(),
              R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":")" + over(sizeOf(unknownTool)) + R"("}})");
    // An id that alone passes the cap cannot be echoed: the refusal goes without it.
    std::string noID = stdio ? R"({"jsonrpc":"2.0","id":null,)" : R"({"jsonrpc":"2.0",)";
    // The two sides leave the id out in different ways: stdio writes null, the network side omits
    // the member.
    EXPECT_EQ(narrow.Send(pingLongID).value(),
              noID + R"("error":{"code":-32603,"message":")" + over(sizeOf(pingLongID)) + R"("}})");
    std::string fine = narrow.Send(echoShort).value();
    // Only the part before the count is checked, because the sides differ there: 1 on stdio, 0 on
    // the network.
    EXPECT_NE(fine.find("ok/"), std::string::npos) << fine;
    // After three refusals on this connection a small reply must be the same, byte for byte, as
    // without the tight cap.
    EXPECT_EQ(fine, wide.Send(echoShort).value());

    // A cap below even the refusal's size still answers, with the refusal: never silence.
    Profile tiny = roomy;
    // Smaller than any valid reply, so the refusal itself breaks the cap. It must go out all the
    // same, or the caller would wait for an answer that does not come.
    tiny.maxReplyBytes = 10;
    DirectClient starved(make(tiny));
    std::optional<std::string> refused = starved.Send(echoShort);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("over the reply limit of 10 bytes"), std::string::npos) << *refused;
  }
}

TEST(MemberText, FindsTheLastTopLevelMemberOfAKey) {
  // The document to search, whether the key matches in any letter case, and the raw text of the
  // value that should be found.
  struct Row {
    const char* json;
    bool fold;
    const char* want;  // nullptr: not found
  };
  const Row rows[] = {
      {R"({"id":1})", false, "1"},
      {R"( { "a" : {"id":2} , "id" : -3e5 } )", false, "-3e5"},
      {R"({"a":"\"id\":4","id":[1,{"x":"]"}]})", false, R"([1,{"x":"]"}])"},
      {R"({"id":1,"ID":2})", false, "1"},
      {R"({"id":1,"ID":2})", true, "2"},
      {R"({"\u0069d":5})", false, "5"},
      {R"({"idx":1})", false, nullptr},
      {R"([{"id":1}])", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    // The value comes back as written, not as a parsed number: -3e5 stays "-3e5", without the
    // spaces around it. That is what lets a reply repeat a number id unchanged.
    std::optional<std::string_view> got = jsonrpc::MemberText(r.json, "id", r.fold);
    if (r.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.want);
    }
  }
}

}  // namespace
}  // namespace harborvault::mcptest
