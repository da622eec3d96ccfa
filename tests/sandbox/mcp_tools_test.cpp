// The 33 tools as the stdio transport serves them: RegisterTools on a real mcp::Server, driven over
// pipes, running the real operations in a temporary sandbox.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "mcp/pipe_client.hpp"
#include "mcp/schema_check.hpp"
#include "mcp/server.hpp"
#include "sandbox/tool_table.hpp"
#include "testutil/testutil.hpp"
#include "types/schema.hpp"

namespace harborvault::sandbox {
namespace {

namespace fs = std::filesystem;
using mcptest::PipeClient;

// Each test gets its own server and sandbox. Calls go one at a time through call(), and the two
// helpers above it in level, success() and toolError(), each insist on one shape of reply. A
// refusal of the arguments has neither shape, so tests of those use call() directly.
class McpToolsTest : public testutil::SandboxTest {
 protected:
  McpToolsTest() : server(mcp::Implementation{"harborvault", "1.0.1"}, log.logger) {
    Status st = service->RegisterTools(server);
    EXPECT_TRUE(st.ok()) << st.error().message();
    for (const types::Tool& t : server.Tools()) {
      Result<std::shared_ptr<const mcp::Schema>> s = mcp::Schema::Compile(t.OutputSchema);
      EXPECT_TRUE(s.ok()) << t.Name;
      // A schema that fails to compile is left out of the map, so a later success() for that tool
      // throws at its lookup.
      if (s.ok()) outputSchemas[t.Name] = s.value();
    }
    client.emplace(server);  // serving starts once every tool is registered
  }

  // Calls a tool and returns the whole reply.
  boost::json::object call(std::string_view tool, std::string_view argsJSON = "") {
    // With no text given, a JSON null is handed to the client, which is different from passing
    // "{}".
    client->Call(++lastID, tool, argsJSON.empty() ? boost::json::value() : boost::json::parse(argsJSON));
    // Takes the next reply, whichever it is, and the id check ties it to this call. A reply left
    // unread by an earlier request would therefore shift every later one.
    boost::json::object reply = client->Next();
    EXPECT_EQ(reply["id"], lastID);
    return reply;
  }

  // The result of a successful call, with its single text item and structured content checked
  // against each other and against the tool's published output schema.
  boost::json::object success(std::string_view tool, std::string_view argsJSON = "") {
    boost::json::object reply = call(tool, argsJSON);
    SCOPED_TRACE(std::string(tool) + " " + std::string(argsJSON));
    // A refused request carries "error" in place of "result". The whole reply is then printed and
    // an empty object returned, on which a caller's at() throws.
    auto* result = reply.if_contains("result");
    if (result == nullptr || !result->is_object()) {
      ADD_FAILURE() << boost::json::serialize(reply);
      return {};
    }
    const boost::json::object& r = result->get_object();
    // Success is shown by the member being absent; "isError": false would fail here too.
    EXPECT_FALSE(r.contains("isError")) << boost::json::serialize(r);
    const boost::json::array& content = r.at("content").as_array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content.at(0).at("type"), "text");
    // The text item is itself serialized JSON. Parsing it first compares values, so spacing and
    // member order do not matter.
    boost::json::value text = boost::json::parse(content.at(0).at("text").as_string());
    const boost::json::value& structured = r.at("structuredContent");
    EXPECT_EQ(text, structured);
    Status fits = outputSchemas.at(std::string(tool))->Validate(structured);
    EXPECT_TRUE(fits.ok()) << fits.error().message();
    return structured.is_object() ? structured.get_object() : boost::json::object{};
  }

  // The message of an isError result.
  std::string toolError(std::string_view tool, std::string_view argsJSON) {
    // A failed operation still arrives under "result". If the arguments were refused instead,
    // there is no such member and at() throws.
    boost::json::object reply = call(tool, argsJSON);
    const boost::json::object& r = reply.at("result").as_object();
    EXPECT_EQ(r.at("isError"), true);
    EXPECT_FALSE(r.contains("structuredContent"));
    EXPECT_EQ(r.at("content").as_array().size(), 1u);
    return std::string(r.at("content").at(0).at("text").as_string());
  }

  mcp::Server server;
  std::map<std::string, std::shared_ptr<const mcp::Schema>> outputSchemas;
  // Optional so that it can be built in the constructor's body, after registration, and not with
  // the other members. Being declared after server, it is also destroyed before it.
  std::optional<PipeClient> client;
  int lastID = 0;
};

TEST_F(McpToolsTest, ListsTheToolsOfTheTableWithLibraryDescriptionsAndBothSchemas) {
  client->Request(1, "tools/list");
  boost::json::object reply = client->Next();
  const boost::json::array& tools = reply.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), kToolCount);
  std::size_t i = 0;
  // Walks table and reply in step, so the order of the list is checked as well as its content. The
  // lambda is generic because an entry's type names its own Response, from which the expected
  // output schema is built.
  ForEachTool([&](const auto& entry) {
    const boost::json::object& t = tools.at(i++).as_object();
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(t.at("name").as_string(), entry.name);
    EXPECT_EQ(t.at("description").as_string(), entry.libraryDescription);
    EXPECT_EQ(t.at("inputSchema"), boost::json::parse(json::Marshal(types::GetToolSchema(entry.name)).value()));
    using Resp = typename std::remove_cvref_t<decltype(entry)>::Response;
    EXPECT_EQ(t.at("outputSchema"), mcp::OutputSchemaFor<Resp>());
    EXPECT_EQ(t.at("outputSchema").at("type"), "object");
  });
}

TEST_F(McpToolsTest, ArgumentsTheCatalogueRefusesNeverReachTheOperation) {
  boost::json::object reply = call("read_file");
  // -32602 is JSON-RPC's code for invalid params, and it comes in the reply's "error" member, not
  // as a result marked isError.
  EXPECT_EQ(reply.at("error").at("code"), -32602);
  EXPECT_EQ(reply.at("error").at("message"), "invalid params: missing required argument \"path\"");

  reply = call("create_file", R"({"path":"made.txt"})");
  EXPECT_EQ(reply.at("error").at("message"), "invalid params: missing required argument \"content\"");
  reply = call("create_file", R"({"path":"","content":"x"})");
  EXPECT_EQ(reply.at("error").at("message"), "invalid params: argument \"path\": must not be empty");
  // A number sent as a string is refused, not converted.
  reply = call("execute_command", R"({"command":"echo","work_dir":".","timeout":"5"})");
  EXPECT_EQ(reply.at("error").at("message"), "invalid params: argument \"timeout\": expected integer, got string");
  reply = call("set_permission_level", R"({"level":4})");
  EXPECT_EQ(reply.at("error").at("code"), -32602);
  reply = call("download_file", R"({"url":"ftp://127.0.0.1/x","path":"x"})");
  EXPECT_EQ(reply.at("error").at("code"), -32602);

  // The refusals alone would not prove that nothing ran, so the effects are checked: no file made,
  // the level still at its initial 1, and no history entry from the echo.
  EXPECT_FALSE(fs::exists(root / "made.txt"));
  EXPECT_EQ(service->GetPermissionLevel().Level, 1);
  EXPECT_EQ(service->GetCommandHistory({}).Total, 0);
}

TEST_F(McpToolsTest, AFailingOperationIsAnErrorResultWithItsExactMessage) {
  // Asking the service directly supplies the expected text, so the tool must pass the message on
  // without a prefix or any rewording.
  Result<ReadFileResponse> direct = service->ReadFile(ReadFileRequest{"missing.txt"});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(toolError("read_file", R"({"path":"missing.txt"})"), direct.error().message());
  EXPECT_EQ(toolError("read_file", R"({"path":"../outside.txt"})"), "path is outside sandbox directory");
}

TEST_F(McpToolsTest, ResultsCarryTheRecordAsTextAndAsStructuredContent) {
  // The accented letter and the newline have to survive two layers of JSON, since the text item is
  // a JSON document inside a JSON string.
  EXPECT_EQ(success("create_file", R"({"path":"docs/a.txt","content":"héllo\n"})").at("success"), true);
  EXPECT_EQ(success("read_file", R"({"path":"docs/a.txt"})").at("content"), "héllo\n");
  boost::json::object wd = success("get_working_directory", "{}");
  EXPECT_EQ(boost::json::value(wd), boost::json::parse(json::Marshal(service->GetWorkingDirectory()).value()));
  boost::json::object listed = success("list_directory", R"({"path":"docs"})");
  EXPECT_EQ(listed.at("files").at(0).at("name"), "a.txt");
  success("file_stat", R"({"path":"docs/a.txt"})");
  success("file_exists", R"({"path":"nope"})");
  success("search_files", R"({"path":".","pattern":"*.none"})");  // nothing found: files may be null
  success("get_current_time", R"({"timezone":"UTC"})");
  success("get_system_info");
  success("get_command_blacklist");
  success("get_permission_level");
  success("execute_command", R"({"command":"echo","args":["hi"],"work_dir":"."})");
  boost::json::object history = success("get_command_history", R"({"limit":10})");
  // Only the one execute_command has run so far. The asynchronous command must stay below this
  // line, or it could change the count.
  EXPECT_EQ(history.at("total"), 1);
  boost::json::object task = success("execute_command_async", R"({"command":"echo","args":["bg"],"work_dir":"."})");
  // Serializing the id puts it back as valid JSON, quotes included if it is a string. The command
  // may still be running, so nothing is asserted about its state.
  success("get_command_task", "{\"task_id\":" + boost::json::serialize(task.at("task_id")) + "}");
}

// Leaving the argument out removes a directory with its content, while an explicit false makes the
// same call on a non-empty directory fail and leaves its file in place.
TEST_F(McpToolsTest, DeleteDirectoryIsRecursiveUnlessToldOtherwise) {
  WriteFile("full/inner/f.txt", "x");
  WriteFile("kept/f.txt", "x");
  EXPECT_EQ(success("delete_directory", R"({"path":"full"})").at("success"), true);
  EXPECT_FALSE(fs::exists(root / "full"));
  toolError("delete_directory", R"({"path":"kept","recursive":false})");
  EXPECT_TRUE(fs::exists(root / "kept/f.txt"));
}

// Going through success() shows that the reply has no isError, so a client learns of the refusal
// from the record itself: success is false and exit_code is -1.
TEST_F(McpToolsTest, ARefusedCommandIsANormalResultWithSuccessFalse) {
  boost::json::object out = success("execute_command", R"({"command":"shutdown","args":["-h","now"],"work_dir":"."})");
  EXPECT_EQ(out.at("success"), false);
  EXPECT_EQ(out.at("exit_code"), -1);
}

}  // namespace
}  // namespace harborvault::sandbox
