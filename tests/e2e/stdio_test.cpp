/*
 * Drives the built server through pipes and checks its JSON-RPC answers, log lines and exit
 * status. StdioServer owns one child process with its sandbox: Send writes a request line, and
 * Reply reads output into a shared buffer until the wanted id turns up. Tests on a running server
 * send initialize and take its reply before other requests. The last two tests bypass the class
 * because they check the standard error and exit status that it keeps to itself.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>

#include "e2e/e2e_util.hpp"
#include "testutil/testutil.hpp"
#include "testutil/tool_table.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;

// The real binary over pipes: one JSON-RPC message per line each way.
class StdioServer {
 public:
  explicit StdioServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-sandbox", (tmp.path() / "box").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child = Spawn(args);
  }
  ~StdioServer() {
    // Closing the input is what tells the server to exit, so it must come before Wait, which would
    // otherwise block. The sandbox directory goes last, when the members are destroyed after this
    // body.
    CloseFd(child.in);
    Wait(child);
    CloseFd(child.out);
    CloseFd(child.err);
  }
  void Send(const std::string& line) { WriteAll(child.in, line + "\n"); }
  // The next reply line whose id is the given one (replies may come in any order).
  boost::json::object Reply(int id) {
    // Buffered lines are used up before more output is read. A line that does not match is
    // dropped, so ask for replies in the order they arrive: a skipped one cannot be fetched later.
    while (true) {
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        boost::json::object msg = boost::json::parse(line).as_object();
        auto it = msg.find("id");
        if (it != msg.end() && it->value().is_number() && it->value().to_number<int>() == id) return msg;
        // A negative id asks for a message with a null id or none, as in the answer to a line that
        // could not be parsed.
        if (id < 0 && (it == msg.end() || it->value().is_null())) return msg;
      }
      std::size_t before = pending.size();
      ReadUntil(child.out, "\n", pending, std::chrono::seconds(20));
      // No new bytes means the output ended or the wait ran out. The empty object makes the
      // caller's contains() false and its at() throw, instead of looping forever.
      if (pending.size() == before) return {};
    }
  }
  testutil::TempDir tmp;
  Child child;
  std::string pending;
};

// The version is pasted in unescaped, so it must hold no quotes or backslashes.
std::string initialize(int id, const std::string& version) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{"protocolVersion":")" +
         version + R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
}

TEST(StdioTransport, InitializeNegotiatesTheProtocolVersion) {
  StdioServer s;
  struct Case {
    const char* asked;
    const char* answered;
  };
  int id = 1;
  // The first three versions are echoed back; 1999-01-01 is answered with 2025-11-25 instead of an
  // error.
  for (const Case& c : {Case{"2025-11-25", "2025-11-25"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"2025-12-26", "2025-12-26"}, Case{"1999-01-01", "2025-11-25"}}) {
    s.Send(initialize(id, c.asked));
    boost::json::object r = s.Reply(id++);
    ASSERT_TRUE(r.contains("result")) << c.asked;
    EXPECT_EQ(r.at("result").at("protocolVersion").as_string(), c.answered);
    EXPECT_EQ(r.at("result").at("serverInfo").at("name").as_string(), "harborvault");
  }
}

TEST(StdioTransport, ToolsCallsAndErrorsOverTheRealBinary) {
  StdioServer s;
  s.Send(initialize(1, "2025-06-18"));
  s.Reply(1);
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  boost::json::object list = s.Reply(2);
  const auto& tools = list.at("result").at("tools").as_array();
  EXPECT_EQ(tools.size(), testutil::TableToolNames().size());
  for (const auto& t : tools) EXPECT_TRUE(t.as_object().contains("outputSchema")) << t.at("name");

  // Missing arguments give a protocol error, whereas the missing file below gives a normal result
  // marked isError.
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_file"}})");
  EXPECT_EQ(s.Reply(3).at("error").at("code").as_int64(), -32602);

  s.Send(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"none.txt"}}})");
  boost::json::object failed = s.Reply(4);
  EXPECT_TRUE(failed.at("result").at("isError").as_bool());
  EXPECT_EQ(failed.at("result").at("content").at(0).at("text").as_string(), "file not found");

  s.Send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":"shutdown","work_dir":"."}}})");
  boost::json::object refused = s.Reply(5);
  // A refused command is not a tool error: isError may be absent or false, and the refusal shows
  // only as success false.
  EXPECT_FALSE(refused.at("result").as_object().contains("isError") && refused.at("result").at("isError").as_bool());
  EXPECT_FALSE(refused.at("result").at("structuredContent").at("success").as_bool());

  s.Send("{not json");
  EXPECT_EQ(s.Reply(-1).at("error").at("code").as_int64(), -32700);
  s.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_TRUE(s.Reply(6).contains("result"));  // the loop goes on after a bad line
}

TEST(StdioTransport, ResultsConcurrencyAndDefaults) {
  StdioServer s;
  s.Send(initialize(1, "2025-06-18"));
  s.Reply(1);
  // A slow command must not hold up a quick call sent after it.
  s.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":"sleep","args":["2"],"work_dir":"."}}})");
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_working_directory"}})");
  std::string first;
  // Read directly, since Reply(3) would silently skip an earlier reply to id 2 and hide the wrong
  // order.
  ReadUntil(s.child.out, "\n", first);
  EXPECT_NE(first.find("\"id\":3"), std::string::npos) << first;
  // Hands the bytes back so that Reply can parse them, including any that followed the first line.
  s.pending = first;
  boost::json::object quick = s.Reply(3);
  const auto& result = quick.at("result").as_object();
  EXPECT_EQ(boost::json::parse(result.at("content").at(0).at("text").as_string()), result.at("structuredContent"));
  EXPECT_TRUE(s.Reply(2).at("result").at("structuredContent").at("success").as_bool());

  // The nested directory makes the target non-empty, so the deletion has to be recursive.
  fs::create_directories(s.tmp.path() / "box" / "full" / "sub");
  s.Send(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"delete_directory","arguments":{"path":"full"}}})");
  EXPECT_TRUE(s.Reply(4).at("result").at("structuredContent").at("success").as_bool());
  EXPECT_FALSE(fs::exists(s.tmp.path() / "box" / "full"));
}

TEST(StdioTransport, EndOfInputStopsTheServerCleanly) {
  testutil::TempDir tmp;
  Child c = Spawn({"-sandbox", (tmp.path() / "box").string(), "-transport", "HTTP"});  // capitals: stdio
  WriteAll(c.in, initialize(1, "2025-06-18") + "\n");
  std::string out;
  // Waits for the reply so that the input ends only after a request has been served.
  ReadUntil(c.out, "\n", out);
  CloseFd(c.in);
  // Reads the log to its end before Wait, so the child cannot stall on a full pipe while exiting.
  std::string err = ReadAll(c.err);
  EXPECT_EQ(Wait(c), 0);
  CloseFd(c.out);
  CloseFd(c.err);
  EXPECT_NE(err.find("\"msg\":\"using stdio transport\""), std::string::npos);
  EXPECT_NE(err.find("\"msg\":\"MCP tools registered successfully\""), std::string::npos);
  EXPECT_NE(err.find("\"msg\":\"MCP server stopped\""), std::string::npos);
}

TEST(Transports, AnHTTPServerThatCannotBeCreatedIsAFatalServerError) {
  testutil::TempDir tmp;
  // With both session flags set, disabling wins, as the logged session_management false shows;
  // port 0 then fails the start with status 1.
  RunResult r = RunBinary({"-sandbox", (tmp.path() / "box").string(), "-transport=http", "-http-port=0",
                           "-http-enable-session=true", "-http-disable-session=true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"msg\":\"HTTP transport configuration\",\"session_management\":false"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"msg\":\"server error\",\"error\":\"failed to create HTTP transport server: invalid "
                       "port: 0 (must be 1-65535)\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace harborvault::e2e
