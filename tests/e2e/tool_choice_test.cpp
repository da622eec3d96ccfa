// The tools the built binary serves when -tools, -disable-tools and -read-only choose some, over
// standard input and output and over the HTTP endpoint: the listing holds exactly the chosen tools
// with their annotations, a call to any other tool gets the transport's own answer to a name it
// never had (and does nothing), the start-up log names what is served, and a name that is neither
// a tool nor a group stops the program before it creates anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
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
using Names = std::vector<std::string>;

struct Choice {
  std::vector<std::string> args;
  Names listed;         // in table order
  std::string refused;  // a tool left out: called with arguments that would change the sandbox
  bj::object refusedArgs;
  std::string allowed;  // a tool served, called to show the server still serves; empty: none
  bj::object allowedArgs;
};

std::vector<Choice> choices() {
  const bj::object create{{"path", "made.txt"}, {"content", "x"}};
  return {
      {{"-read-only"}, testutil::ReadOnlyToolNames(), "create_file", create, "file_exists", {{"path", "."}}},
      {{"-tools", " system, download_file ,"},
       {"get_current_time", "download_file", "get_system_info"},
       "execute_command",
       {{"command", "touch made.txt"}},
       "get_current_time",
       {{"timezone", "UTC"}}},
      {{"-disable-tools=files,commands,tasks,download"},
       {"get_current_time", "get_system_info"},
       "write_file",
       create,
       "get_current_time",
       {}},
      {{"-tools=commands", "-disable-tools", "execute_command", "-read-only"},
       {"get_command_blacklist", "get_working_directory", "get_command_history", "get_permission_level"},
       "execute_command",
       {{"command", "touch made.txt"}},
       "get_working_directory",
       {}},
      // Nothing left is allowed: an empty listing, and a warning in the log.
      {{"-tools", "download", "-read-only"}, {}, "download_file", {{"url", "http://127.0.0.1:9/x"}}, "", {}},
  };
}

std::string describe(const Choice& c) {
  std::string s;
  for (const std::string& a : c.args) s += a + " ";
  return s;
}

// What one transport answered for a choice.
struct Served {
  bj::object list;     // the tools/list reply
  bj::object refused;  // the call to the tool left out
  bj::object unknown;  // a call to a name no table has
  bj::object allowed;  // the call to a tool served (empty when none)
  bool made = false;   // the refused call changed the sandbox after all
  std::string log;
};

std::string request(int id, const std::string& method, const bj::object& params) {
  return bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

Served overStdio(const fs::path& box, const Choice& c) {
  std::vector<std::string> args = {"-sandbox", box.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Child child = Spawn(args);
  std::string pending;
  Served s;
  WriteAll(child.in, kInitializeRequest + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n");
  EXPECT_TRUE(ReplyWithID(child, pending, 1).contains("result"));
  WriteAll(child.in, request(2, "tools/list", {}) + "\n");
  s.list = ReplyWithID(child, pending, 2);
  WriteAll(child.in, ToolCall(3, c.refused, c.refusedArgs) + "\n");
  s.refused = ReplyWithID(child, pending, 3);
  WriteAll(child.in, ToolCall(4, "no_such_tool", {}) + "\n");
  s.unknown = ReplyWithID(child, pending, 4);
  if (!c.allowed.empty()) {
    WriteAll(child.in, ToolCall(5, c.allowed, c.allowedArgs) + "\n");
    s.allowed = ReplyWithID(child, pending, 5);
  }
  s.made = fs::exists(box / "made.txt");
  CloseFd(child.in);
  s.log = ReadAll(child.err);
  EXPECT_EQ(Wait(child), 0);
  CloseAll(child);
  return s;
}

bj::object post(std::uint16_t port, const std::string& body) {
  testutil::RawClient client(port);
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\nAccept: application/json"
                          "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!client.Write(req) || !client.ReadUntilClosed()) return {};
  std::size_t split = client.received.find("\r\n\r\n");
  if (split == std::string::npos) return {};
  boost::system::error_code ec;
  bj::value v = bj::parse(client.received.substr(split + 4), ec);
  return !ec && v.is_object() ? v.as_object() : bj::object{};
}

Served overHTTP(const Choice& c) {
  std::vector<std::string> extra = {"-http-disable-session"};
  extra.insert(extra.end(), c.args.begin(), c.args.end());
  ServedBinary server("http", extra);
  Served s;
  if (server.port == 0) {
    ADD_FAILURE() << "the server did not start: " << server.err;
    return s;
  }
  s.list = post(server.port, request(2, "tools/list", {}));
  s.refused = post(server.port, ToolCall(3, c.refused, c.refusedArgs));
  s.unknown = post(server.port, ToolCall(4, "no_such_tool", {}));
  if (!c.allowed.empty()) s.allowed = post(server.port, ToolCall(5, c.allowed, c.allowedArgs));
  s.made = fs::exists(server.box / "made.txt");
  server.Stop();
  s.log = server.err;
  return s;
}

void check(const Choice& c, const Served& s) {
  ASSERT_TRUE(s.list.contains("result")) << bj::serialize(s.list);
  Names listed;
  for (const bj::value& t : s.list.at("result").at("tools").as_array()) {
    listed.emplace_back(t.at("name").as_string());
    const bj::object& a = t.at("annotations").as_object();
    EXPECT_EQ(a.size(), 5u) << bj::serialize(a);
    // What -read-only keeps is exactly what the listing calls read-only.
    if (std::find(c.args.begin(), c.args.end(), "-read-only") != c.args.end()) {
      EXPECT_TRUE(a.at("readOnlyHint").as_bool()) << listed.back();
    }
  }
  EXPECT_EQ(listed, c.listed);

  // A tool left out is answered like a name the server never had, and nothing ran.
  ASSERT_TRUE(s.refused.contains("error")) << bj::serialize(s.refused);
  ASSERT_TRUE(s.unknown.contains("error")) << bj::serialize(s.unknown);
  EXPECT_EQ(s.refused.at("error").at("code"), s.unknown.at("error").at("code"));
  std::string unknownMessage(s.unknown.at("error").at("message").as_string());
  unknownMessage.replace(unknownMessage.find("no_such_tool"), 12, c.refused);
  EXPECT_EQ(s.refused.at("error").at("message").as_string(), unknownMessage);
  EXPECT_FALSE(s.made);

  if (!c.allowed.empty()) {
    ASSERT_TRUE(s.allowed.contains("result")) << bj::serialize(s.allowed);
    EXPECT_FALSE(s.allowed.at("result").as_object().contains("isError")) << bj::serialize(s.allowed);
  }

  std::vector<bj::object> enabled;
  std::size_t warned = 0;
  for (const bj::object& e : LogEvents(s.log)) {
    if (e.at("msg") == "tools enabled") enabled.push_back(e);
    if (e.at("msg") == "no tools enabled: clients see an empty tool list") ++warned;
  }
  ASSERT_EQ(enabled.size(), 1u) << s.log;
  EXPECT_EQ(enabled[0].at("level").as_string(), "INFO");
  EXPECT_EQ(enabled[0].at("count").to_number<std::uint64_t>(), c.listed.size());
  bj::array names;
  for (const std::string& n : c.listed) names.emplace_back(n);
  EXPECT_EQ(enabled[0].at("tools"), names);
  EXPECT_EQ(warned, c.listed.empty() ? 1u : 0u);
}

TEST(ToolChoice, StdioServesOnlyTheChosenTools) {
  for (const Choice& c : choices()) {
    SCOPED_TRACE(describe(c));
    testutil::TempDir tmp;
    const fs::path box = tmp.path() / "box";
    Served s = overStdio(box, c);
    check(c, s);
    // The stdio side's own answer to a name it does not serve.
    EXPECT_EQ(s.refused.at("error").at("code"), -32602);
    EXPECT_EQ(s.refused.at("error").at("message").as_string(), "invalid params: unknown tool \"" + c.refused + "\"");
  }
}

TEST(ToolChoice, HTTPServesOnlyTheChosenTools) {
  for (const Choice& c : choices()) {
    SCOPED_TRACE(describe(c));
    Served s = overHTTP(c);
    check(c, s);
    if (s.refused.contains("error")) {
      EXPECT_EQ(s.refused.at("error").at("code"), -32603);
      EXPECT_EQ(s.refused.at("error").at("message").as_string(), "failed to call tool: tool not found: " + c.refused);
    }
  }
}

TEST(ToolChoice, ANameThatIsNeitherToolNorGroupStopsTheStart) {
  struct Case {
    std::vector<std::string> args;
    const char* first;
  };
  const Case cases[] = {
      {{"-tools", "files,nope"}, R"(invalid value "files,nope" for flag -tools: unknown tool or group "nope"; )"},
      {{"-transport=http", "-disable-tools=Files"},
       R"(invalid value "Files" for flag -disable-tools: unknown tool or group "Files"; )"},
      {{"-read-only", "-tools", "read_file,get_time"},
       R"(invalid value "read_file,get_time" for flag -tools: unknown tool or group "get_time"; )"},
  };
  const Names names = testutil::TableToolNames();  // the valid tools, in table order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    testutil::TempDir tmp;
    const fs::path box = tmp.path() / "box";
    std::vector<std::string> args = {"-sandbox", box.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunBinary(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(line.find("valid tools: " + names[0] + ", " + names[1] + ", " + names[2] + ","), std::string::npos)
        << line;
    EXPECT_NE(line.find(", " + names.back() + ";"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; valid groups: files, commands, tasks, download, system")) << line;
    EXPECT_NE(r.err.find("\nUsage of "), std::string::npos);
    // Stopped before anything was logged or made.
    EXPECT_EQ(r.err.find("\"msg\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(box));
  }
}

}  // namespace
}  // namespace harborvault::e2e
