// The rows of the table as both sides serve them: the core under the stdio profile and under the
// network profile, called directly, running the real operations in a temporary sandbox. What both
// sides share is one parameterised test; where they differ on purpose, the row says which side.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mcp/core.hpp"
#include "mcp/direct_client.hpp"
#include "testutil/testutil.hpp"
#include "testutil/tool_table.hpp"
#include "tools/handlers.hpp"
#include "tools/schemas.hpp"
#include "tools/table.hpp"

namespace harborvault::tools {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using sandbox::Service;
using types::ReadFileRequest;
using types::ReadFileResponse;

// The parameter of the tests below that run once for each side. It picks the core's profile in the
// fixture's constructor, and through stdio() it picks which reply shape call() demands. A test
// body can therefore state one expectation for both sides and branch only where the answers are
// meant to differ.
enum class Side { Stdio, Network };

// The returned word becomes the last part of the test's full name, as in
// BothSides/BindingsTest.AFailingOperationReportsItsExactMessage/Stdio, so a failure shows its
// side. GoogleTest wants these names unique and made of letters, digits and underscores.
std::string sideName(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::Stdio ? "Stdio" : "Network";
}

// One call as either side answers it, brought to one shape.
struct Outcome {
  bool ok = false;                // a result that is not an error
  std::string text;               // its one text item
  bj::value structured;           // stdio: its structuredContent
  // The network side's fixed prefix is cut off before the message is stored here, so one expected
  // text serves both sides.
  std::string failure;            // the operation's error, as the side reports it
  // Stays false on the network side, where unreadable arguments and a failed operation arrive
  // under the same code, -32603. Tests therefore compare it with stdio() rather than with true.
  bool refusedArguments = false;  // stdio: -32602 before the operation ran
};

// Runs the real table through a core built for the side under test. GoogleTest makes a new fixture
// for every test and parameter, so files, history and permission level start afresh each time and
// no test can lean on another's changes.
class BindingsTest : public testutil::SandboxTest, public ::testing::WithParamInterface<Side> {
 protected:
  // The SandboxTest base is built first, so service and log already exist when the table and the
  // core are made from them. The core gets the captured logger, which lets a test count what was
  // logged during its calls.
  BindingsTest() : rows(Table(*service)) {
    mcp::Profile profile = GetParam() == Side::Stdio ? mcp::StdioProfile("1.0.1") : mcp::NetworkProfile();
    Result<std::shared_ptr<const mcp::Core>> core = mcp::Core::New(rows, profile, log.logger);
    EXPECT_TRUE(core.ok()) << core.error().message();
    client.emplace(core.value());
    for (const Tool& row : rows) {
      // Rows without an object schema get no entry, and a successful stdio call of such a tool
      // then throws at the lookup in call(). On the stdio side a schema is thus required of every
      // tool called with success.
      if (!row.outputSchema.is_object()) continue;
      Result<std::shared_ptr<const mcp::Schema>> s = mcp::Schema::Compile(row.outputSchema);
      EXPECT_TRUE(s.ok()) << row.name;
      if (s.ok()) outputSchemas[row.name] = s.value();
    }
  }

  bool stdio() const { return GetParam() == Side::Stdio; }

  // Sends one call, checks that the reply has the form this side promises, and folds it into an
  // Outcome. There are three ways out: a protocol error, a result marked isError, and a success.
  // The checks are EXPECT rather than ASSERT because a fatal assertion can only stand in a
  // function returning void.
  Outcome call(std::string_view tool, std::string_view argsJSON = "") {
    bj::object reply = client->Call(tool, argsJSON);
    Outcome out;
    if (const bj::value* err = reply.if_contains("error")) {
      std::string message(err->at("message").as_string());
      if (stdio()) {
        // On stdio a protocol error may only mean refused arguments. An operation that fails must
        // come back as a result with isError instead, so any other code fails the test here.
        EXPECT_EQ(err->at("code"), -32602) << message;
        out.refusedArguments = true;
        out.failure = message;
      } else {
        EXPECT_EQ(err->at("code"), -32603) << message;
        constexpr std::string_view kPrefix = "failed to call tool: ";
        EXPECT_TRUE(message.starts_with(kPrefix)) << message;
        // The prefix is 21 characters long. The min keeps substr in range when the message is
        // shorter: with 5 characters it gives an empty string, where substr(21) would throw and
        // hide the failed check above.
        out.failure = message.substr(std::min(message.size(), kPrefix.size()));
      }
      return out;
    }
    const bj::object& r = reply.at("result").as_object();
    const bj::array& content = r.at("content").as_array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content.at(0).at("type"), "text");
    std::string text(content.at(0).at("text").as_string());
    // Only stdio reports a failed operation as a result, and such a result must carry no
    // structuredContent. The single text item is the error message.
    if (r.contains("isError")) {
      EXPECT_TRUE(stdio());
      EXPECT_FALSE(r.contains("structuredContent"));
      out.failure = text;
      return out;
    }
    out.ok = true;
    out.text = text;
    if (stdio()) {
      out.structured = r.at("structuredContent");
      // The text and the structured content must be the same record. The text is parsed first, so
      // this compares JSON values; its exact spelling is checked by other tests.
      EXPECT_EQ(bj::parse(text), out.structured);
      // Every successful stdio call in this suite passes through here, so each of them also tests
      // that the operation's real output fits the schema its row publishes.
      Status fits = outputSchemas.at(std::string(tool))->Validate(out.structured);
      EXPECT_TRUE(fits.ok()) << fits.error().message();
    } else {
      EXPECT_FALSE(r.contains("structuredContent"));
    }
    return out;
  }

  // The record of a successful call.
  bj::object object(std::string_view tool, std::string_view argsJSON = "") {
    // A failed call is reported once here and gives an empty object. A caller that then reads a
    // member with at() gets an exception, which GoogleTest records as a failure of that test.
    Outcome got = call(tool, argsJSON);
    EXPECT_TRUE(got.ok) << tool << " " << argsJSON << ": " << got.failure;
    if (!got.ok) return {};
    bj::value v = bj::parse(got.text);
    return v.is_object() ? v.as_object() : bj::object();
  }

  std::vector<Tool> rows;
  // Optional because the client needs a core, and the core is only made in the constructor's body
  // once rows and profile are known.
  std::optional<mcptest::DirectClient> client;
  std::map<std::string, std::shared_ptr<const mcp::Schema>> outputSchemas;
};

// Each TEST_P of the fixture runs twice, once per side, with its own sandbox both times.
INSTANTIATE_TEST_SUITE_P(BothSides, BindingsTest, ::testing::Values(Side::Stdio, Side::Network), sideName);

// The tools whose input schema has no properties. EverySchemaPropertyIsAMemberOfTheRequestRecord
// checks the list in both directions, so a tool that gains its first argument has to leave it and
// a new one without arguments has to join it.
const std::set<std::string_view> kArgumentless = {"get_system_info", "get_command_blacklist", "get_working_directory",
                                                  "clear_command_history", "get_permission_level"};

// Compares the published listing with the rows position by position, which pins the order as well
// as the content. The raw request goes through Send because tools/list is not a tool call.
TEST_P(BindingsTest, ListsEveryRowInTableOrderWithItsSidesDescriptionAndSchemas) {
  bj::object reply = bj::parse(*client->Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).as_object();
  const bj::array& listed = reply.at("result").at("tools").as_array();
  ASSERT_EQ(listed.size(), rows.size());
  ASSERT_EQ(listed.size(), testutil::TableToolNames().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Tool& row = rows[i];
    SCOPED_TRACE(row.name);
    const bj::object& t = listed.at(i).as_object();
    EXPECT_EQ(t.at("name"), row.name.c_str());
    EXPECT_EQ(t.at("description"), (stdio() ? row.stdioDescription : row.networkDescription).c_str());
    // The catalogue's schema is marshalled and parsed again so that both sides of the comparison
    // are JSON values and blanks or member order in the text don't matter.
    EXPECT_EQ(t.at("inputSchema"), bj::parse(json::Marshal(GetToolSchema(row.name)).value()));
    const Annotations& a = row.annotations;
    EXPECT_EQ(t.at("annotations"), (bj::value{{"title", a.title},
                                              {"readOnlyHint", a.readOnlyHint},
                                              {"destructiveHint", a.destructiveHint},
                                              {"idempotentHint", a.idempotentHint},
                                              {"openWorldHint", a.openWorldHint}}));
    // Output schemas are published only where structuredContent is returned, which is the stdio
    // side. The network listing must leave the member out altogether.
    if (stdio()) {
      EXPECT_EQ(t.at("outputSchema"), row.outputSchema);
      EXPECT_EQ(t.at("outputSchema").at("type"), "object");
    } else {
      EXPECT_FALSE(t.contains("outputSchema"));
    }
  }
}

TEST_P(BindingsTest, SuccessfulCallsYieldOneCompactJSONTextOfTheOperationsRecord) {
  WriteFile("docs/readme.md", "# hi\n");
  struct Case {
    const char* tool;
    const char* args;
  };
  // The cases run in order in one sandbox, so later ones may use what earlier ones made. Several
  // are edge cases that must still succeed: an offset past the end, a list of files with one
  // missing, searches without a match. The edit comes last, as it needs the "hi" the file was
  // written with.
  const Case cases[] = {
      {"create_directory", R"({"path":"made/here"})"},
      {"create_file", R"({"path":"made/new.txt","content":"héllo\n"})"},
      {"read_file", R"({"path":"docs/readme.md"})"},
      {"read_file", R"({"path":"docs/readme.md","offset":-1,"limit":0})"},
      {"read_file", R"({"path":"docs/readme.md","offset":9})"},  // past the end
      {"read_multiple_files", R"({"paths":["docs/readme.md","missing.txt"]})"},
      {"directory_tree", R"({"path":"."})"},
      {"directory_tree", R"({"path":".","max_depth":1,"exclude":["*.md"],"max_entries":1})"},
      {"file_exists", R"({"path":"docs"})"},
      {"file_stat", R"({"path":"docs/readme.md"})"},
      {"list_directory", R"({"path":"."})"},
      {"search_files", R"({"path":".","pattern":"*.md"})"},
      {"search_files", R"({"path":".","pattern":"*.none"})"},  // nothing found: files may be null
      {"search_content", R"({"path":".","pattern":"h[a-z]"})"},
      {"search_content", R"({"path":"docs","pattern":"none","output":"count"})"},
      {"copy", R"({"source":"docs","destination":"docs2"})"},
      {"get_working_directory", "{}"},
      {"get_command_blacklist", "{}"},
      {"get_permission_level", "{}"},
      {"get_current_time", R"({"timezone":"UTC"})"},
      {"execute_command", R"({"command":"echo","args":["hi"],"work_dir":"."})"},
      {"edit_file", R"({"path":"docs/readme.md","edits":[{"old_text":"hi","new_text":"hello"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    Outcome got = call(c.tool, c.args);
    ASSERT_TRUE(got.ok) << got.failure;
    bj::value parsed = bj::parse(got.text);
    ASSERT_TRUE(parsed.is_object()) << got.text;
    // Serializing the parsed value gives JSON without blanks and keeps the members in the order
    // read. The texts are equal only if the tool wrote no blanks and escaped strings in the same
    // way.
    EXPECT_EQ(bj::serialize(parsed), got.text);  // compact: no blanks between tokens
  }
  EXPECT_TRUE(fs::is_directory(root / "made" / "here"));
  EXPECT_EQ(ReadFile("made/new.txt"), "héllo\n");
  EXPECT_TRUE(object("get_system_info", "{}").contains("cpu"));
  // One execute_command has run by now, in the cases above, and the file operations don't count.
  // The line stands before the background commands so that the expected total doesn't depend on
  // them.
  EXPECT_EQ(object("get_command_history", R"({"limit":10})").at("total"), 1);
  bj::object task = object("execute_command_async", R"({"command":"echo","args":["bg"],"work_dir":"."})");
  object("get_command_task", "{\"task_id\":" + bj::serialize(task.at("task_id")) + "}");
  // Before and after the end (exit_code absent, then present), both within the output schema.
  bj::object talk = object("execute_command_async", R"({"command":"cat","work_dir":".","interactive":true})");
  // An object left open on purpose: each use adds further members or just the closing brace.
  const std::string talkID = "{\"task_id\":" + bj::serialize(talk.at("task_id"));
  object("read_task_output", talkID + "}");
  // The \n is a JSON escape inside a raw string, so the input is h, i and a line end: 3 bytes.
  // Closing the input is what lets cat reach its end of file and exit, which the wait below relies
  // on.
  EXPECT_EQ(object("write_task_input", talkID + R"(,"input":"hi\n","close":true})").at("bytes_written"), 3);
  EXPECT_EQ(object("read_task_output", talkID + R"(,"wait_seconds":10})").at("stdout"), "hi\n");
  bj::object last;
  // The end of the process may be noticed after its output was read, so the task is polled. Each
  // round overwrites last, which leaves the reply that first held exit_code for the status check.
  ASSERT_TRUE(
      testutil::WaitFor([&] { return (last = object("read_task_output", talkID + "}")).contains("exit_code"); }));
  EXPECT_EQ(last.at("status"), "completed");

  // The text is the operation's own record, written by the program's JSON writer.
  EXPECT_EQ(call("get_working_directory", "{}").text, json::Marshal(service->GetWorkingDirectory()).value());
  bj::object made = object("create_directory", R"({"path":"another"})");
  EXPECT_EQ(made.at("success"), true);
  EXPECT_EQ(made.size(), 2u);  // an OperationResponse: success and message
}

// The expected message is taken from a direct call on the same service, so the test holds whatever
// the wording is: neither side may add to it or shorten it. The second path climbs out of the
// sandbox and has its text written out.
TEST_P(BindingsTest, AFailingOperationReportsItsExactMessage) {
  Result<ReadFileResponse> direct = service->ReadFile(ReadFileRequest{"missing.txt"});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(call("read_file", R"({"path":"missing.txt"})").failure, direct.error().message());
  EXPECT_EQ(call("read_file", R"({"path":"../outside.txt"})").failure, "path is outside sandbox directory");
}

// Three folders cover the choices: a full one goes when recursive is not given, a full one stays
// with recursive false, and an empty one goes even then.
TEST_P(BindingsTest, DeleteDirectoryIsRecursiveUnlessToldOtherwise) {
  WriteFile("full/sub/a.txt", "a");
  WriteFile("kept/b.txt", "b");
  fs::create_directories(root / "empty");

  EXPECT_EQ(object("delete_directory", R"({"path":"full"})").at("success"), true);
  EXPECT_FALSE(fs::exists(root / "full"));

  Outcome refused = call("delete_directory", R"({"path":"kept","recursive":false})");
  ASSERT_FALSE(refused.ok);
  // Finding the text at position 0 means the message starts with it. What follows the colon is the
  // underlying cause and is left open.
  EXPECT_EQ(refused.failure.rfind("failed to delete directory (directory may not be empty, use recursive=true): ", 0),
            0u)
      << refused.failure;
  EXPECT_TRUE(fs::exists(root / "kept" / "b.txt"));

  EXPECT_EQ(object("delete_directory", R"({"path":"empty","recursive":false})").at("success"), true);
  EXPECT_FALSE(fs::exists(root / "empty"));
}

// A refusal by the command rules is not an error of the call: object() requires a successful
// result on both sides, so a client learns of it only from success, exit_code and message.
TEST_P(BindingsTest, ARefusedCommandIsANormalResultWithSuccessFalse) {
  bj::object r = object("execute_command", R"({"command":"shutdown","args":["-h","now"],"work_dir":"."})");
  EXPECT_EQ(r.at("success"), false);
  EXPECT_EQ(r.at("exit_code"), -1);
  EXPECT_FALSE(r.at("message").as_string().empty());
}

TEST_P(BindingsTest, AMemberOfTheWrongKindFailsBeforeTheCommandRuns) {
  Outcome refused = call("execute_command", R"({"command":"touch","args":["ran.txt"],"work_dir":".","timeout":"5"})");
  ASSERT_FALSE(refused.ok);
  // Both sides refuse the string "5" for timeout, but only stdio reports it as invalid params; the
  // network side reports it like any failed call.
  EXPECT_EQ(refused.refusedArguments, stdio());
  EXPECT_FALSE(fs::exists(root / "ran.txt"));
  // Besides the missing file, the empty history shows that the command never got as far as being
  // recorded.
  EXPECT_EQ(object("get_command_history", "{}").at("total"), 0);

  // The same call with a number runs, so the refusal above was the reading of the arguments.
  bj::object ran = object("execute_command", R"({"command":"touch","args":["ran.txt"],"work_dir":".","timeout":5})");
  EXPECT_EQ(ran.at("success"), true) << bj::serialize(ran);
  EXPECT_TRUE(fs::exists(root / "ran.txt"));
}

// Arguments that are not an object are refused by every row, including the tools that take none.
// That the log stays free of "panic recovered" shows the refusals are ordinary errors and not
// exceptions caught on the way.
TEST_P(BindingsTest, ArgumentsOfTheWrongKindAreRefusedByEveryTool) {
  for (const Tool& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* args : {"[]", R"([{"path":"a"}])", R"("text")", "7", "true"}) {
      EXPECT_FALSE(call(row.name, args).ok) << args;
    }
  }
  EXPECT_EQ(log.Count("panic recovered"), 0u);
}

// The counterpart of the test above: absent or null arguments count as an empty object here, and
// unknown members do no harm, even on stdio, where the other tools' arguments are checked.
TEST_P(BindingsTest, ArgumentlessToolsAcceptAnyObjectOrNothing) {
  for (std::string_view name : kArgumentless) {
    SCOPED_TRACE(std::string(name));
    for (const char* args : {"", "null", "{}", R"({"verbose":true,"path":["x"]})"}) {
      EXPECT_FALSE(object(name, args).empty()) << args;
    }
  }
}

// JSON has one number type, so 2.0 is the whole number 2 and must reach an integer field, while
// 2.5 has no integer value and is refused rather than rounded. The level starts at 1, so reading 2
// back proves that the value was stored.
TEST_P(BindingsTest, WholeNumbersWrittenAsDecimalsReachIntegerFields) {
  EXPECT_EQ(object("set_permission_level", R"({"level":2.0})").at("success"), true);
  EXPECT_EQ(call("get_permission_level", "{}").text, R"({"level":2,"containment":"off","network":"on","read":"all"})");
  EXPECT_FALSE(call("set_permission_level", R"({"level":2.5})").ok);
}

// ---- where the sides differ on purpose ----

TEST_P(BindingsTest, OnlyTheStdioSideChecksArgumentsAgainstTheCatalogue) {
  // The characters <, > and & are there for the network half below, which expects them unescaped
  // in the JSON text.
  WriteFile("notes.txt", "hello <world> & more");
  if (stdio()) {
    struct Case {
      const char* tool;
      const char* args;
      const char* message;  // nullptr: only the code is checked
    };
    // On stdio a key must match exactly, so PATH leaves path missing. An empty string, a wrong
    // type, a level out of range and an unsupported URL scheme are refused too. Where message is
    // null, call() has still checked the code -32602.
    const Case cases[] = {
        {"read_file", "", "invalid params: missing required argument \"path\""},
        {"read_file", R"({"PATH":"notes.txt"})", "invalid params: missing required argument \"path\""},
        {"create_file", R"({"path":"made.txt"})", "invalid params: missing required argument \"content\""},
        {"create_file", R"({"path":"","content":"x"})", "invalid params: argument \"path\": must not be empty"},
        {"execute_command", R"({"command":"echo","work_dir":".","timeout":"5"})",
         "invalid params: argument \"timeout\": expected integer, got string"},
        {"set_permission_level", R"({"level":4})", nullptr},
        {"download_file", R"({"url":"ftp://127.0.0.1/x","path":"x"})", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.args);
      Outcome got = call(c.tool, c.args);
      EXPECT_TRUE(got.refusedArguments);
      if (c.message) {
        EXPECT_EQ(got.failure, c.message);
      }
    }
    // No file, the starting permission level and an empty history together show that none of the
    // refused calls reached its operation.
    EXPECT_FALSE(fs::exists(root / "made.txt"));
    EXPECT_EQ(service->GetPermissionLevel().Level, 1);
    EXPECT_EQ(service->GetCommandHistory({}).Total, 0);
    return;
  }
  // The network side reads arguments loosely: unknown members ignored, keys in any case, and
  // missing ones left to the operation's own checks.
  for (const char* args : {"", "null", "{}", R"({"path":null})"}) {
    SCOPED_TRACE(args);
    // Missing arguments and a null path all end as an empty path, which the operation itself
    // rejects, so the four forms share one message.
    EXPECT_EQ(call("read_file", args).failure, "invalid path");
  }
  // encoding and start are not members read_file knows, so they are ignored: the whole text comes
  // back, not the part from position 3.
  EXPECT_EQ(call("read_file", R"({"path":"notes.txt","encoding":"utf-8","start":3})").text,
            R"({"content":"hello <world> & more"})");
  EXPECT_EQ(call("read_file", R"({"PATH":"notes.txt"})").text, R"({"content":"hello <world> & more"})");
  // A null recursive keeps the recursive start.
  WriteFile("kept/b.txt", "b");
  EXPECT_EQ(object("delete_directory", R"({"path":"kept","recursive":null})").at("success"), true);
  EXPECT_FALSE(fs::exists(root / "kept"));
}

// edit_file's list of edits: each member is checked where the side checks arguments, and a
// missing new_text is never taken for an empty one (which would delete old_text).
TEST_P(BindingsTest, EditFileReadsEachEditsMembers) {
  WriteFile("a.txt", "one two\n");
  Outcome missing = call("edit_file", R"({"path":"a.txt","edits":[{"old_text":"one"}]})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.refusedArguments, stdio());
  // The two messages count differently: the schema check names the array index from 0, the
  // operation numbers the edits from 1. Both mean the first edit.
  EXPECT_EQ(missing.failure, stdio() ? "invalid params: argument \"edits[0]\": missing required member \"new_text\""
                                     : "edit 1: new_text is missing");
  EXPECT_FALSE(call("edit_file", R"({"path":"a.txt","edits":[{"old_text":"one","new_text":7}]})").ok);
  EXPECT_FALSE(call("edit_file", R"({"path":"a.txt","edits":{"old_text":"one","new_text":"1"}})").ok);
  // None of the three refused calls may have touched the file. The next call also needs both words
  // still in place.
  EXPECT_EQ(ReadFile("a.txt"), "one two\n");

  bj::object done =
      object("edit_file", R"({"path":"a.txt","edits":[{"old_text":"one","new_text":"1"},{"old_text":"two",)"
                          R"("new_text":"2","replace_all":true}],"dry_run":false})");
  // The edits apply in turn: "one two" becomes "1 two", then "1 2". That is one replacement each,
  // 2 in all. The diff has a single hunk for the one changed line, and since dry_run is false the
  // file is written as well.
  EXPECT_EQ(done.at("replacements"), 2);
  EXPECT_EQ(done.at("diff"), "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one two\n+1 2\n");
  EXPECT_EQ(ReadFile("a.txt"), "1 2\n");
}

// ---- the rows themselves ----

class TableTest : public testutil::SandboxTest {
 protected:
  // Made after the base has built service, which the table's rows work on. These tests look at the
  // rows and call their handlers directly, with no core or profile between.
  std::vector<Tool> rows = Table(*service);
};

// The catalogue of schemas and the table are separate lists, so adding a tool means adding it to
// both at the same position. Index 32 is the 33rd row; newer tools go after it, so the older order
// stays fixed.
TEST_F(TableTest, TableAndCatalogueNameTheSameToolsInTheSameOrder) {
  const auto& catalogued = ToolSchemaNames();
  ASSERT_EQ(catalogued.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(catalogued[i], rows[i].name) << i;
  EXPECT_EQ(rows.front().name, "create_file");
  EXPECT_EQ(rows.at(32).name, "get_permission_level");  // the tools added since follow it
  EXPECT_EQ(rows.back().name, "write_task_input");
  std::set<std::string> names;
  for (const Tool& r : rows) EXPECT_TRUE(names.insert(r.name).second) << r.name;
}

TEST_F(TableTest, DescriptionsAreEnglishThenChinese) {
  // These tools publish the same text on both sides; the other seventeen have their own stdio text.
  const std::set<std::string_view> same = {"delete_file",
                                           "delete_directory",
                                           "batch_delete",
                                           "file_stat",
                                           "file_exists",
                                           "get_command_blacklist",
                                           "update_command_blacklist",
                                           "get_working_directory",
                                           "change_directory",
                                           "execute_command_async",
                                           "get_command_task",
                                           "cancel_command_task",
                                           "get_command_history",
                                           "clear_command_history",
                                           "set_permission_level",
                                           "get_permission_level"};
  for (const Tool& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::string_view d : {row.networkDescription, row.stdioDescription}) {
      // Exactly one " / " may divide a description, so neither half can use it as punctuation. For
      // "Copy / X" the slash is found at 4, the English is the first 4 characters and the rest
      // starts at 7.
      std::size_t slash = d.find(" / ");
      ASSERT_NE(slash, std::string_view::npos);
      EXPECT_EQ(d.find(" / ", slash + 1), std::string_view::npos);
      std::string_view english = d.substr(0, slash), chinese = d.substr(slash + 3);
      // In UTF-8 every byte of a non-ASCII character has its high bit set. The English half may
      // have no such byte; the other half needs at least one but may mix in ASCII, such as tool
      // names.
      EXPECT_TRUE(std::all_of(english.begin(), english.end(), [](char c) { return (c & 0x80) == 0; }));
      EXPECT_TRUE(std::any_of(chinese.begin(), chinese.end(), [](char c) { return (c & 0x80) != 0; }));
    }
    // Checked both ways: a listed tool must have equal texts and an unlisted one must have
    // different texts. A new row with one shared text has to be added to the list.
    EXPECT_EQ(row.stdioDescription == row.networkDescription, same.count(row.name) == 1);
  }
}

// The member names the JSON reader looks for in Req, taken from the same read table that decodes
// the arguments, so the set can't drift from what is really read. It holds views of the keys, not
// copies.
template <class Req>
std::set<std::string_view> keysOf() {
  std::set<std::string_view> keys;
  for (const auto& e : json::ReadTable<Req>::Get().entries) keys.insert(e.key);
  return keys;
}

TEST_F(TableTest, EverySchemaPropertyIsAMemberOfTheRequestRecord) {
  // A property the record does not read would be silently ignored on every call.
  const std::map<std::string, std::set<std::string_view>> requestKeys = {
      {"create_file", keysOf<RequestOf<&Service::CreateFile>>()},
      {"create_directory", keysOf<RequestOf<&Service::CreateDir>>()},
      {"read_file", keysOf<RequestOf<&Service::ReadFile>>()},
      {"write_file", keysOf<RequestOf<&Service::WriteFile>>()},
      {"delete", keysOf<RequestOf<&Service::Delete>>()},
      {"delete_file", keysOf<RequestOf<&Service::DeleteFile>>()},
      {"delete_directory", keysOf<RequestOf<&Service::DeleteDirectory>>()},
      {"copy", keysOf<RequestOf<&Service::Copy>>()},
      {"copy_file", keysOf<RequestOf<&Service::CopyFile>>()},
      {"copy_directory", keysOf<RequestOf<&Service::CopyDirectory>>()},
      {"move", keysOf<RequestOf<&Service::Move>>()},
      {"move_file", keysOf<RequestOf<&Service::MoveFile>>()},
      {"move_directory", keysOf<RequestOf<&Service::MoveDirectory>>()},
      {"list_directory", keysOf<RequestOf<&Service::ListDir>>()},
      {"search_files", keysOf<RequestOf<&Service::Search>>()},
      {"batch_delete", keysOf<RequestOf<&Service::BatchDelete>>()},
      {"file_stat", keysOf<RequestOf<&Service::FileStat>>()},
      {"file_exists", keysOf<RequestOf<&Service::FileExists>>()},
      {"get_current_time", keysOf<RequestOf<&Service::GetCurrentTime>>()},
      {"download_file", keysOf<RequestOf<&Service::DownloadFile>>()},
      {"get_system_info", keysOf<RequestOf<&Service::GetSystemInfo>>()},
      {"execute_command", keysOf<RequestOf<&Service::ExecuteCommand>>()},
      {"get_command_blacklist", keysOf<RequestOf<&Service::GetCommandBlacklist>>()},
      {"update_command_blacklist", keysOf<RequestOf<&Service::UpdateCommandBlacklist>>()},
      {"get_working_directory", keysOf<RequestOf<&Service::GetWorkingDirectory>>()},
      {"change_directory", keysOf<RequestOf<&Service::ChangeDirectory>>()},
      {"execute_command_async", keysOf<RequestOf<&Service::ExecuteCommandAsync>>()},
      {"get_command_task", keysOf<RequestOf<&Service::GetCommandTask>>()},
      {"cancel_command_task", keysOf<RequestOf<&Service::CancelCommandTask>>()},
      {"get_command_history", keysOf<RequestOf<&Service::GetCommandHistory>>()},
      {"clear_command_history", keysOf<RequestOf<&Service::ClearCommandHistory>>()},
      {"set_permission_level", keysOf<RequestOf<&Service::SetPermissionLevel>>()},
      {"get_permission_level", keysOf<RequestOf<&Service::GetPermissionLevel>>()},
      {"read_multiple_files", keysOf<RequestOf<&Service::ReadMultipleFiles>>()},
      {"directory_tree", keysOf<RequestOf<&Service::DirectoryTree>>()},
      {"search_content", keysOf<RequestOf<&Service::SearchContent>>()},
      {"read_task_output", keysOf<RequestOf<&Service::ReadTaskOutput>>()},
      {"write_task_input", keysOf<RequestOf<&Service::WriteTaskInput>>()},
      {"edit_file", keysOf<RequestOf<&Service::EditFile>>()},
  };
  // Equal sizes, together with the lookup of each row's name below, leave no room for a stale
  // entry or a forgotten tool.
  ASSERT_EQ(requestKeys.size(), rows.size());
  for (const Tool& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(requestKeys.count(row.name));
    // One direction only: every published property must be read. A member the record reads but the
    // schema doesn't publish passes unnoticed.
    for (const auto& [prop, _] : *row.inputSchema.Properties) EXPECT_TRUE(requestKeys.at(row.name).count(prop)) << prop;
    EXPECT_EQ(row.inputSchema.Properties->empty(), kArgumentless.count(row.name) == 1);
  }
}

TEST_F(TableTest, AHandlerReturnsTheResponseRecordAsItsText) {
  auto row = std::find_if(rows.begin(), rows.end(), [](const Tool& t) { return t.name == "get_working_directory"; });
  ASSERT_NE(row, rows.end());
  // With nothing to read, both ways of reading arguments must give the same answer.
  for (ArgumentReading reading : {ArgumentReading::Checked, ArgumentReading::Loose}) {
    Result<std::optional<Output>> out = row->handler(CallContext(), bj::object(), reading);
    ASSERT_TRUE(out.ok());
    // A handler can succeed and still return no output, so the optional is checked apart from the
    // result.
    ASSERT_TRUE(out.value().has_value());
    EXPECT_TRUE(out.value()->textFromRecord);
    std::string text;
    json::Writer w(text);
    // The output keeps the record and writes it on demand. Writing it here must give the same
    // bytes as marshalling the service's own answer.
    out.value()->record->Write(w);
    EXPECT_EQ(text, json::Marshal(service->GetWorkingDirectory()).value());
  }
}

TEST_F(TableTest, AnUnreadableArgumentIsToldApartFromTheOperationsFailure) {
  // Gives a copy of the row with that name; the name must be one from the table.
  auto find = [&](std::string_view name) {
    return *std::find_if(rows.begin(), rows.end(), [&](const Tool& t) { return t.name == name; });
  };
  Result<std::optional<Output>> unreadable =
      find("read_file").handler(CallContext(), bj::parse(R"({"path":7})"), ArgumentReading::Loose);
  ASSERT_FALSE(unreadable.ok());
  // The marker tells a caller that the arguments could not be decoded and the operation never
  // started. A missing file is the operation's own failure and must not carry it, whichever way
  // the arguments were read.
  EXPECT_TRUE(unreadable.error().Is(kUnreadableArguments));
  Result<std::optional<Output>> failed =
      find("read_file").handler(CallContext(), bj::parse(R"({"path":"missing.txt"})"), ArgumentReading::Checked);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().Is(kUnreadableArguments));
  EXPECT_EQ(failed.error().message(), "file not found");
}

}  // namespace
}  // namespace harborvault::tools
