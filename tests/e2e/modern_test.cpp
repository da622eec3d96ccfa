// The 2026-07-28 revision against the built binary, over standard input and output and over the
// HTTP endpoint: no handshake, each request's _meta checked before anything else, the same answers
// on both transports, the HTTP headers checked against the body, and the older revisions' flows
// untouched beside it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"
#include "testutil/tool_table.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr const char* kModern = "2026-07-28";

// A complete _meta, with the version, the capabilities and the client's name. The capabilities
// object is empty but present: sharedCases shows that leaving the key out is refused with -32602.
bj::object meta(const std::string& version = kModern) {
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientCapabilities", bj::object{}},
          {"io.modelcontextprotocol/clientInfo", bj::object{{"name", "e2e"}, {"version", "1"}}}};
}

// params is taken by value, so the caller's object stays as it was; a _meta already in it would be
// replaced.
bj::object withMeta(bj::object params, const std::string& version = kModern) {
  params["_meta"] = meta(version);
  return params;
}

std::string request(int id, const std::string& method, const bj::object& params) {
  return bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// One answer of the binary, from either transport.
struct Answer {
  // Stays 0 when the exchange failed, which no expected status equals.
  int status = 0;      // HTTP only
  std::string head;    // HTTP only: the status line and headers
  bj::object message;  // the JSON-RPC message (empty when none came)
};

// The binary over pipes, one message per line.
class StdioPeer {
 public:
  explicit StdioPeer(const fs::path& box) { child = Spawn({"-sandbox", box.string()}); }
  // The order matters: closing the input tells the process to end, Wait then collects it, and the
  // remaining descriptors are closed last.
  ~StdioPeer() {
    CloseFd(child.in);
    Wait(child);
    CloseAll(child);
  }
  // id has to be the one inside text, since the reply is picked out by it.
  Answer Ask(int id, const std::string& text) {
    WriteAll(child.in, text + "\n");
    return Answer{0, "", ReplyWithID(child, pending, id)};
  }
  Child child;
  // Output read beyond one reply is kept here for the next Ask, so it must live as long as the
  // child.
  std::string pending;
};

// One POST (or another method) to the HTTP endpoint, with the given extra header lines.
Answer httpExchange(std::uint16_t port, const std::string& method, const std::string& headers,
                    const std::string& body) {
  testutil::RawClient c(port);
  // Connection: close is what lets ReadUntilClosed below finish; on a connection kept alive it
  // would wait for a close that does not come with the answer.
  std::string req = method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nAccept: application/json, text/event-stream\r\n" + headers;
  // With an empty body, as for GET and DELETE, no content headers are sent.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Answer a;
  // A failed write, an unfinished read or a head without its blank line returns the default
  // Answer: status 0 and an empty message.
  if (!c.Write(req) || !c.ReadUntilClosed()) return a;
  std::size_t split = c.received.find("\r\n\r\n");
  if (split == std::string::npos) return a;
  a.head = c.received.substr(0, split);
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 404 Not Found" the three from offset 9
  // are "404".
  a.status = std::stoi(a.head.substr(9, 3));
  std::string rest = c.received.substr(split + 4);
  // The older revisions may answer as an event stream: a priming event, then the reply's event.
  if (a.head.find("text/event-stream") != std::string::npos) {
    std::string last;
    // The first search may match at the very start of the body, the later ones match with the
    // newline before "data: ", hence the skip of 6 or 7. For "data: \n\ndata: {}\n\n" the first
    // match is at 0 and its line is empty; the next is at 7, the text starts at 14 and gives "{}".
    for (std::size_t at = rest.find("data: "); at != std::string::npos; at = rest.find("\ndata: ", at + 1)) {
      std::size_t from = rest[at] == '\n' ? at + 7 : at + 6;
      std::string line = rest.substr(from, rest.find('\n', from) - from);
      // The last data line that isn't empty wins, so the priming event does not count as the
      // reply.
      if (!line.empty()) last = line;
    }
    rest = last;
  }
  if (!rest.empty()) {
    // With an error code parse does not throw, so a plain text refusal leaves message empty. The
    // test of the older revisions' refusal relies on that.
    boost::system::error_code ec;
    bj::value v = bj::parse(rest, ec);
    if (!ec && v.is_object()) a.message = v.as_object();
  }
  return a;
}

// The headers a modern client sends with a request.
std::string modernHeaders(const std::string& method, const std::string& name = "") {
  std::string h = "MCP-Protocol-Version: " + std::string(kModern) + "\r\nMcp-Method: " + method + "\r\n";
  // Without a name the header is left out altogether, which the "no name header" case needs.
  if (!name.empty()) h += "Mcp-Name: " + name + "\r\n";
  return h;
}

// Header names are compared without regard to case. The line break before and the colon after make
// the whole name match, so "Session-Id" is not found inside "Mcp-Session-Id".
bool hasHeader(const std::string& head, std::string_view name) {
  std::string lower = head;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string n(name);
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("\r\n" + n + ":") != std::string::npos;
}

std::int64_t errorCode(const bj::object& m) {
  // 0 stands for "no error member", and an empty message gives it too. Where a result is expected,
  // the tests therefore call expectModernResult instead of comparing with 0.
  if (!m.contains("error")) return 0;
  return m.at("error").at("code").as_int64();
}

void expectModernResult(const bj::object& m, const std::string& what) {
  // A failed ASSERT leaves this function but not its caller, so a caller that goes on to read the
  // result has to check HasFatalFailure itself, as checkDetails does.
  ASSERT_TRUE(m.contains("result")) << what << ": " << bj::serialize(m);
  const bj::object& r = m.at("result").as_object();
  // resultType is what tells the two kinds of answer apart: the tests of the older revisions check
  // that it is absent.
  EXPECT_EQ(r.at("resultType").as_string(), "complete") << what;
  const bj::object& info = r.at("_meta").at("io.modelcontextprotocol/serverInfo").as_object();
  EXPECT_EQ(info.at("name").as_string(), "harborvault") << what;
  EXPECT_FALSE(info.at("version").as_string().empty()) << what;
}

// What a case expects, on both transports alike.
struct Case {
  // Also selects the checks in checkDetails, so it is more than a label.
  const char* what;
  std::string method;
  bj::object params;
  std::int64_t code;  // 0: a result
  int httpStatus;
  // The default fits rows whose header names the modern version. The unsupported version row sets
  // its own, so that header and body agree and the refusal is about the version (-32022), not
  // about a mismatch (-32020).
  std::string versionHeader = kModern;  // what an HTTP client puts in MCP-Protocol-Version
};

// The rows are run in this order against a single process or server, with ids counted up from 1.
// The first row carries a full modern _meta, so a stdio process has begun with this revision
// before the rows that lack it arrive.
std::vector<Case> sharedCases() {
  bj::object unknownVersion = withMeta({}, "2099-01-01");
  // Each of these two objects lacks one required key and holds the other, so a refusal can be put
  // down to the missing one.
  bj::object noCapabilities{{"_meta", bj::object{{"io.modelcontextprotocol/protocolVersion", kModern}}}};
  bj::object noVersion{{"_meta", bj::object{{"io.modelcontextprotocol/clientCapabilities", bj::object{}}}}};
  // A tool that fails, or arguments its schema refuses, still give a result (code 0, status 200)
  // with isError set. An unknown tool is a JSON-RPC error, yet also with status 200. A bad _meta
  // or version gives 400, and a method this revision does not have gives 404.
  return {
      {"discover", "server/discover", withMeta({}), 0, 200},
      {"tools/list", "tools/list", withMeta({}), 0, 200},
      {"a tool's result", "tools/call", withMeta({{"name", "read_file"}, {"arguments", {{"path", "hello.txt"}}}}), 0,
       200},
      {"a tool's failure", "tools/call", withMeta({{"name", "read_file"}, {"arguments", {{"path", "none.txt"}}}}), 0,
       200},
      {"arguments the schema refuses", "tools/call", withMeta({{"name", "read_file"}, {"arguments", bj::object{}}}), 0,
       200},
      {"an unknown tool", "tools/call", withMeta({{"name", "no_such_tool"}, {"arguments", bj::object{}}}), -32602, 200},
      {"no _meta", "tools/list", bj::object{}, -32602, 400},
      {"no client capabilities", "tools/list", noCapabilities, -32602, 400},
      {"no protocol version", "tools/list", noVersion, -32602, 400},
      {"an unsupported version", "server/discover", unknownVersion, -32022, 400, "2099-01-01"},
      {"ping", "ping", withMeta({}), -32601, 404},
      {"logging/setLevel", "logging/setLevel", withMeta({{"level", "info"}}), -32601, 404},
      {"initialize", "initialize", withMeta({{"protocolVersion", kModern}}), -32601, 404},
  };
}

// The details a case's answer must show beyond its code.
void checkDetails(const Case& c, const bj::object& m) {
  if (c.code != 0) {
    EXPECT_EQ(errorCode(m), c.code) << c.what << ": " << bj::serialize(m);
    // This refusal has to tell the client what it asked for and what it could use instead, with
    // the modern version first.
    if (c.code == -32022) {
      const bj::object& data = m.at("error").at("data").as_object();
      EXPECT_EQ(data.at("requested").as_string(), "2099-01-01");
      EXPECT_EQ(data.at("supported").at(0).as_string(), kModern);
    }
    return;
  }
  expectModernResult(m, c.what);
  // Without this a message lacking its result would make the at below throw instead of stopping at
  // the failure already reported.
  if (testing::Test::HasFatalFailure()) return;
  const bj::object& r = m.at("result").as_object();
  const std::string what = c.what;
  // The branches go by the row's text. Renaming "discover", "tools/list" or "a tool's result" in
  // sharedCases would send that row to the last branch, which demands isError.
  if (what == "discover") {
    const bj::array& versions = r.at("supportedVersions").as_array();
    ASSERT_GE(versions.size(), 2u);
    EXPECT_EQ(versions.at(0).as_string(), kModern);
    // An older revision must be offered as well, because the same binary still serves the
    // handshake.
    EXPECT_NE(std::find(versions.begin(), versions.end(), bj::value("2025-11-25")), versions.end());
    EXPECT_TRUE(r.at("capabilities").at("tools").is_object());
    EXPECT_GE(r.at("ttlMs").as_int64(), 0);
    EXPECT_EQ(r.at("cacheScope").as_string(), "public");
  } else if (what == "tools/list") {
    EXPECT_GE(r.at("ttlMs").as_int64(), 0);
    EXPECT_EQ(r.at("cacheScope").as_string(), "public");
    const bj::array& tools = r.at("tools").as_array();
    // The peers run without options that narrow the tools, so the count must be that of the whole
    // table.
    EXPECT_EQ(tools.size(), testutil::TableToolNames().size());
    for (const auto& t : tools) EXPECT_TRUE(t.as_object().contains("outputSchema")) << t.at("name");
  } else if (what == "a tool's result") {
    EXPECT_EQ(r.at("structuredContent").at("content").as_string(), "hello\n");
    // The text item repeats the structured content as JSON. Parsing it first compares values, so
    // spacing and key order do not matter.
    EXPECT_EQ(bj::parse(r.at("content").at(0).at("text").as_string()), r.at("structuredContent"));
  } else {  // a failure, the tool's own or its arguments'
    EXPECT_TRUE(r.at("isError").as_bool()) << what;
  }
}

void writeHello(const fs::path& box) {
  // An existing directory is no error here, so this also works on the box of a server already
  // running.
  fs::create_directories(box);
  // The stream is a temporary, closed at the end of the statement, so the content is on file
  // before a request asks for it.
  std::ofstream(box / "hello.txt") << "hello\n";
}

class ModernRevision : public ::testing::Test {
 protected:
  // Prepares the box of the stdio peers. The HTTP tests use the box of their ServedBinary and call
  // writeHello on it themselves.
  void SetUp() override { writeHello(box()); }
  fs::path box() const { return tmp.path() / "box"; }
  testutil::TempDir tmp;
};

TEST_F(ModernRevision, StdioServesItWithoutAHandshake) {
  StdioPeer peer(box());
  int id = 1;
  for (const Case& c : sharedCases()) {
    SCOPED_TRACE(c.what);
    Answer a = peer.Ask(id, request(id, c.method, c.params));
    ++id;
    checkDetails(c, a.message);
  }
}

TEST_F(ModernRevision, HttpServesItStatelesslyWithTheStatusOfEachRefusal) {
  ServedBinary server("http");
  // A port of 0 means there is no server to talk to; its error output is shown as the reason.
  ASSERT_NE(server.port, 0) << server.err;
  writeHello(server.box);
  int id = 1;
  for (const Case& c : sharedCases()) {
    SCOPED_TRACE(c.what);
    std::string name;
    // Just the tools/call rows have a name in their params, so the others are sent without
    // Mcp-Name.
    if (c.params.contains("name")) name = std::string(c.params.at("name").as_string());
    std::string headers = "MCP-Protocol-Version: " + c.versionHeader + "\r\nMcp-Method: " + c.method + "\r\n";
    if (!name.empty()) headers += "Mcp-Name: " + name + "\r\n";
    Answer a = httpExchange(server.port, "POST", headers, request(id, c.method, c.params));
    EXPECT_EQ(a.status, c.httpStatus) << a.head;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
    // This revision has no sessions, so even a successful answer must not hand out a session id.
    EXPECT_FALSE(hasHeader(a.head, "Mcp-Session-Id")) << a.head;
    EXPECT_EQ(a.message.at("id").as_int64(), id);  // refusals name the request too
    ++id;
    checkDetails(c, a.message);
  }
  // Checked once after the loop, so it covers every row, the refused ones included.
  EXPECT_EQ(server.Count("\"failed to create session\""), 0u);
}

TEST_F(ModernRevision, BothTransportsNameTheSameServer) {
  StdioPeer peer(box());
  Answer overStdio = peer.Ask(1, request(1, "server/discover", withMeta({})));
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  writeHello(server.box);
  Answer overHttp =
      httpExchange(server.port, "POST", modernHeaders("server/discover"), request(1, "server/discover", withMeta({})));
  ASSERT_TRUE(overStdio.message.contains("result"));
  ASSERT_TRUE(overHttp.message.contains("result"));
  // The whole result is compared, so versions, capabilities and cache hints have to agree as well
  // as the server's name.
  EXPECT_EQ(overStdio.message.at("result"), overHttp.message.at("result"));
}

TEST_F(ModernRevision, HttpHeadersMustRepeatTheBody) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  writeHello(server.box);
  const std::string call = "tools/call";
  const bj::object readHello = withMeta({{"name", "read_file"}, {"arguments", {{"path", "hello.txt"}}}});
  // "read_file" in base64.
  const std::string encodedName = "=?base64?cmVhZF9maWxl?=";
  struct HeaderCase {
    const char* what;
    std::string method;
    bj::object params;
    std::string headers;
    // With 0 the answer must be a modern result; otherwise it must be an error with this code and
    // the request's own id.
    std::int64_t code;  // 0: served
    int status;
  };
  // The served rows show what is tolerated: header names in any case, spaces around a value and a
  // base64 name. The refused rows show what is not: a value that differs, even in letter case, a
  // missing header, or a name that does not decode.
  const HeaderCase cases[] = {
      {"matching headers", "tools/list", withMeta({}), modernHeaders("tools/list"), 0, 200},
      {"header names in any case", "tools/list", withMeta({}),
       "mcp-protocol-version: 2026-07-28\r\nMCP-METHOD: tools/list\r\n", 0, 200},
      {"spaces around a value", call, readHello, modernHeaders(call, "  read_file  "), 0, 200},
      {"a base64 name", call, readHello, modernHeaders(call, encodedName), 0, 200},
      {"another method", "tools/list", withMeta({}), modernHeaders("prompts/list"), -32020, 400},
      {"no method header", "tools/list", withMeta({}), "MCP-Protocol-Version: 2026-07-28\r\n", -32020, 400},
      {"a method in other letter case", "tools/list", withMeta({}), modernHeaders("TOOLS/LIST"), -32020, 400},
      {"another tool name", call, readHello, modernHeaders(call, "write_file"), -32020, 400},
      {"no name header", call, readHello, modernHeaders(call), -32020, 400},
      {"a name not in base64", call, readHello, modernHeaders(call, "=?base64?cmVhZF9maWxl!?="), -32020, 400},
      {"a _meta version unlike the header's", "tools/list", withMeta({}, "2099-01-01"), modernHeaders("tools/list"),
       -32020, 400},
      // The _meta is looked at before the headers: without it there is nothing to compare them with.
      {"no _meta and a wrong method header", "tools/list", bj::object{}, modernHeaders("prompts/list"), -32602, 400},
  };
  int id = 100;
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = httpExchange(server.port, "POST", c.headers, request(id, c.method, c.params));
    EXPECT_EQ(a.status, c.status) << a.head;
    if (c.code == 0) {
      expectModernResult(a.message, c.what);
    } else {
      EXPECT_EQ(errorCode(a.message), c.code) << bj::serialize(a.message);
      // The id has to come back even when the headers are refused, so the client can tell which
      // request failed.
      EXPECT_EQ(a.message.at("id").as_int64(), id);
    }
    ++id;
  }
}

TEST_F(ModernRevision, HttpHasNoStreamSessionOrWaitingForNotifications) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  writeHello(server.box);
  // In the older revisions these two methods open a stream and end a session; with the modern
  // version in the header both are refused.
  for (const char* method : {"GET", "DELETE"}) {
    Answer a = httpExchange(server.port, method, "MCP-Protocol-Version: 2026-07-28\r\n", "");
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_TRUE(a.message.contains("error")) << method << ": " << a.head;  // a JSON-RPC body, not text
  }
  const std::string note =
      bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", withMeta({})}});
  // A notification has no id and gets no reply, so 202 with no result is the whole answer.
  EXPECT_EQ(httpExchange(server.port, "POST", modernHeaders("notifications/initialized"), note).status, 202);

  // A client of the older revisions still gets its session, and its refusal of an unknown version.
  Answer legacy = httpExchange(server.port, "POST", "", kInitializeRequest);
  EXPECT_EQ(legacy.status, 200);
  EXPECT_TRUE(hasHeader(legacy.head, "Mcp-Session-Id")) << legacy.head;
  EXPECT_EQ(legacy.message.at("result").at("protocolVersion").as_string(), "2025-06-18");
  // The absence of resultType shows that the older revision answered, though the same server has
  // just served modern requests.
  EXPECT_FALSE(legacy.message.at("result").as_object().contains("resultType"));
  Answer unknown = httpExchange(server.port, "POST", "MCP-Protocol-Version: 2099-01-01\r\n", kInitializeRequest);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.message.empty()) << "the older revisions' plain refusal";
}

TEST_F(ModernRevision, AStdioProcessKeepsTheRevisionItBeganWith) {
  {
    SCOPED_TRACE("began with initialize");
    StdioPeer peer(box());
    // The handshake has to succeed first, since it is what binds this process to the older
    // revision.
    ASSERT_TRUE(peer.Ask(1, kInitializeRequest).message.contains("result"));
    // Modern _meta in a later request changes nothing: the older revision answers it.
    Answer list = peer.Ask(2, request(2, "tools/list", withMeta({})));
    ASSERT_TRUE(list.message.contains("result")) << bj::serialize(list.message);
    EXPECT_FALSE(list.message.at("result").as_object().contains("resultType"));
    // server/discover belongs to the modern revision, so here it is an unknown method in spite of
    // its _meta.
    EXPECT_EQ(errorCode(peer.Ask(3, request(3, "server/discover", withMeta({}))).message), -32601);
    // The counterpart in the older revision: ping works, and without any _meta.
    EXPECT_TRUE(peer.Ask(4, request(4, "ping", bj::object{})).message.contains("result"));
  }
  {
    SCOPED_TRACE("began with modern _meta");
    StdioPeer peer(box());
    expectModernResult(peer.Ask(1, request(1, "tools/list", withMeta({}))).message, "first request");
    // The _meta is checked before the method. Without it initialize is refused for its params
    // (-32602); with it, in the request after this one, the method itself is unknown (-32601).
    EXPECT_EQ(errorCode(peer.Ask(2, request(2, "initialize", {{"protocolVersion", "2025-11-25"}})).message),
              -32602);  // no _meta
    EXPECT_EQ(errorCode(peer.Ask(5, request(5, "initialize", withMeta({{"protocolVersion", "2025-11-25"}}))).message),
              -32601);
    EXPECT_EQ(errorCode(peer.Ask(3, request(3, "tools/list", bj::object{})).message), -32602);
    // The refusals before this must not have changed the revision or ended the process.
    expectModernResult(peer.Ask(4, request(4, "server/discover", withMeta({}))).message, "later request");
  }
}

}  // namespace
}  // namespace harborvault::e2e
