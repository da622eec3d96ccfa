// The 33 tools as the network transports see them: a registry filled by RegisterToolsToRegistry,
// called with untyped arguments, running the real operations in a temporary sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sandbox/tool_handlers.hpp"
#include "sandbox/tool_table.hpp"
#include "testutil/testutil.hpp"
#include "http/tool_registry.hpp"
#include "types/schema.hpp"

namespace harborvault::sandbox {
namespace {

namespace fs = std::filesystem;
using Outcome = Result<std::optional<types::CallToolResult>>;

// The fixture binds a fresh registry to the sandbox service, and the tests then list its tools or
// call them by name with JSON arguments. A call goes through call and callValue to CallTool, and
// its Outcome is unpacked by text, or by object where the text should hold a JSON object. Other
// tests walk the compile-time tool table and compare it with the published schemas and
// descriptions. The service, the captured log and the root folder are inherited, so tests can
// prepare files and then check on disk what a tool did. The last test skips the registry and calls
// one handler directly.
class RegistryBindingsTest : public testutil::SandboxTest {
 protected:
  RegistryBindingsTest() : registry(http::NewToolRegistry()) {
    registry->SetLogger(log.logger);
    service->RegisterToolsToRegistry(*registry);
  }

  // Takes a ready-built value, for tests that must fix the stored kind of a number, such as a
  // double holding 2.0. The Outcome is an error, a success without a result, or a success with
  // one.
  Outcome callValue(const std::string& name, const json::Value& args) {
    return registry->CallTool(CallContext(), name, args);
  }
  // Arguments as JSON text, parsed the way a transport decodes them.
  Outcome call(const std::string& name, std::string_view argsJSON) {
    // This parser throws on malformed text, so argsJSON must be valid JSON. The text "null" passes
    // a null value on to the tool.
    return callValue(name, boost::json::parse(argsJSON));
  }

  // The single text item of a successful call, checked to be the whole result.
  std::string text(const Outcome& got) {
    EXPECT_TRUE(got.ok()) << got.error().message();
    // A failed EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
    // string. These explicit returns keep value() and Content[0] from being reached when they do
    // not exist.
    if (!got.ok()) return {};
    EXPECT_TRUE(got.value().has_value());
    if (!got.value()) return {};
    const types::CallToolResult& r = *got.value();
    EXPECT_EQ(r.Content.size(), 1u);
    EXPECT_FALSE(r.IsError);
    EXPECT_TRUE(r.StructuredContent.is_null());
    if (r.Content.size() != 1) return {};
    EXPECT_EQ(r.Content[0].Type, "text");
    return r.Content[0].Text;
  }

  // On failure the caller gets an empty object, so a later at() on it throws and ends that test,
  // while a check of empty() just fails.
  boost::json::object object(const Outcome& got) {
    std::string t = text(got);
    Result<json::Value> v = json::Parse(t);
    EXPECT_TRUE(v.ok() && v.value().is_object()) << t;
    return v.ok() && v.value().is_object() ? v.value().as_object() : boost::json::object();
  }

  std::shared_ptr<http::ToolRegistry> registry;
};

// The schema test checks this set in both directions: a tool that gains its first property or
// loses its last one must be changed here as well.
const std::set<std::string_view> kArgumentless = {"get_system_info", "get_command_blacklist", "get_working_directory",
                                                  "clear_command_history", "get_permission_level"};

TEST_F(RegistryBindingsTest, RegistersEveryToolOfTheTableWithItsDescriptionAndSchema) {
  auto listed = registry->ListTools();
  // The count catches extra registrations, and the lookups by name below catch missing ones.
  ASSERT_EQ(listed.size(), kToolCount);
  std::map<std::string, std::shared_ptr<const types::Tool>> byName;
  for (const auto& t : listed) byName[t->Name] = t;

  ForEachTool([&](const auto& entry) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    // Leaves only the lambda, so the remaining entries are still checked. Without it, byName[name]
    // would insert a null pointer that the next line dereferences.
    ASSERT_TRUE(byName.count(name));
    const types::Tool& tool = *byName[name];
    EXPECT_EQ(tool.Description, entry.registryDescription);
    // Schemas are compared as JSON text, so the order of members and the absence of optional ones
    // count too.
    EXPECT_EQ(json::Marshal(tool.InputSchema).value(), json::Marshal(types::GetToolSchema(name)).value());
    EXPECT_TRUE(tool.OutputSchema.is_null());
  });
}

TEST_F(RegistryBindingsTest, TableAndCatalogueNameTheSameToolsInTheSameOrder) {
  auto names = ToolNames();
  const auto& catalogued = types::ToolSchemaNames();
  ASSERT_EQ(catalogued.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(catalogued[i], names[i]) << i;
  // Two lists reordered in step would still agree with each other, so both ends are pinned to
  // fixed names.
  EXPECT_EQ(names.front(), "create_file");
  EXPECT_EQ(names.back(), "get_permission_level");
}

TEST_F(RegistryBindingsTest, EverySchemaPropertyIsAMemberOfTheRequestRecord) {
  // A property the record does not read would be silently ignored on every call.
  ForEachTool([&](const auto& entry) {
    using Req = typename std::remove_cvref_t<decltype(entry)>::Request;
    SCOPED_TRACE(std::string(entry.name));
    std::set<std::string_view> keys;
    // The lambda is generic, so Req is a different record for each entry. The check runs one way:
    // a key that the record reads but the schema does not publish passes.
    for (const auto& e : json::ReadTable<Req>::Get().entries) keys.insert(e.key);
    types::JSONSchema schema = types::GetToolSchema(entry.name);
    for (const auto& [prop, _] : *schema.Properties) EXPECT_TRUE(keys.count(prop)) << prop;
    EXPECT_EQ(schema.Properties->empty(), kArgumentless.count(entry.name) == 1);
  });
}

TEST_F(RegistryBindingsTest, DescriptionsAreEnglishThenChinese) {
  // These tools publish the same text on both paths; the other seventeen have their own library text.
  const std::set<std::string_view> same = {
      "delete_file",           "delete_directory",    "batch_delete",          "file_stat",
      "file_exists",           "get_command_blacklist", "update_command_blacklist", "get_working_directory",
      "change_directory",      "execute_command_async", "get_command_task",   "cancel_command_task",
      "get_command_history",   "clear_command_history", "set_permission_level", "get_permission_level"};
  ForEachTool([&](const auto& entry) {
    SCOPED_TRACE(std::string(entry.name));
    for (std::string_view d : {entry.registryDescription, entry.libraryDescription}) {
      // The separator is three bytes long, hence slash + 3 below. In "ab / c" it is found at 2,
      // the first half is "ab" and the second starts at 5.
      std::size_t slash = d.find(" / ");
      ASSERT_NE(slash, std::string_view::npos);
      EXPECT_EQ(d.find(" / ", slash + 1), std::string_view::npos);
      std::string_view english = d.substr(0, slash), chinese = d.substr(slash + 3);
      // In UTF-8 the top bit is set in every byte of a non-ASCII character. The English half may
      // have no such byte; the Chinese half needs at least one, so it may still contain ASCII
      // words.
      EXPECT_TRUE(std::all_of(english.begin(), english.end(), [](char c) { return (c & 0x80) == 0; }));
      EXPECT_TRUE(std::any_of(chinese.begin(), chinese.end(), [](char c) { return (c & 0x80) != 0; }));
    }
    // Works both ways: a listed tool fails if its two texts drift apart, and an unlisted one fails
    // if they become equal.
    EXPECT_EQ(entry.libraryDescription == entry.registryDescription, same.count(entry.name) == 1);
  });
}

TEST_F(RegistryBindingsTest, ReadFileWithoutArgumentsReachesTheOperationsOwnCheck) {
  // All three forms pass decoding, so the message checked below is the operation's complaint about
  // the path and not one about the arguments.
  for (const char* args : {"null", "{}", R"({"path":null})"}) {
    SCOPED_TRACE(args);
    Outcome got = call("read_file", std::string_view(args));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid path");
  }
}

TEST_F(RegistryBindingsTest, UnknownMembersAreIgnoredAndKeysMatchWithoutCase) {
  // The characters <, > and & are ones that some JSON writers escape; the expected texts below
  // require them unchanged.
  WriteFile("notes.txt", "hello <world> & more");
  EXPECT_EQ(text(call("read_file", R"({"path":"notes.txt","encoding":"utf-8","offset":3})")),
            R"({"content":"hello <world> & more"})");
  EXPECT_EQ(text(call("read_file", R"({"PATH":"notes.txt"})")), R"({"content":"hello <world> & more"})");
}

TEST_F(RegistryBindingsTest, ArgumentsOfTheWrongKindAreRefusedByEveryTool) {
  for (std::string_view name : ToolNames()) {
    SCOPED_TRACE(std::string(name));
    // Null is left out of this list because it is accepted as an absence of arguments.
    for (const char* args : {"[]", R"([{"path":"a"}])", R"("text")", "7", "true"}) {
      Outcome got = call(std::string(name), std::string_view(args));
      EXPECT_FALSE(got.ok()) << args;
    }
  }
  // The refusals must be ordinary errors, not panics that were caught and turned into errors.
  EXPECT_EQ(log.Count("panic recovered"), 0u);
}

TEST_F(RegistryBindingsTest, ArgumentlessToolsAcceptAnyObjectOrNothing) {
  for (std::string_view name : kArgumentless) {
    SCOPED_TRACE(std::string(name));
    // The last form gives path as an array, which no argumentless tool may object to, since its
    // schema names no such property.
    for (const char* args : {"null", "{}", R"({"verbose":true,"path":["x"]})"}) {
      Outcome got = call(std::string(name), std::string_view(args));
      EXPECT_FALSE(object(got).empty()) << args;
    }
  }
}

TEST_F(RegistryBindingsTest, WrongKindOfMemberFailsBeforeTheCommandRuns) {
  // Only timeout has the wrong kind, text instead of a number. The command would create ran.txt,
  // so the missing file shows that it did not run, and the history total of 0 shows that it was
  // not recorded.
  Outcome refused = call("execute_command",
                         R"({"command":"touch","args":["ran.txt"],"work_dir":".","timeout":"5"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(root / "ran.txt"));
  EXPECT_EQ(object(call("get_command_history", "{}")).at("total"), 0);

  // The same call with a number runs, so the refusal above was the decoding.
  boost::json::object ran =
      object(call("execute_command", R"({"command":"touch","args":["ran.txt"],"work_dir":".","timeout":5})"));
  EXPECT_EQ(ran.at("success"), true) << boost::json::serialize(ran);
  EXPECT_TRUE(fs::exists(root / "ran.txt"));
}

TEST_F(RegistryBindingsTest, WholeNumbersDecodedAsDoublesReachIntegerFields) {
  // Transports that decode every number as a double still set an integer field.
  boost::json::object args{{"level", 2.0}};
  EXPECT_EQ(object(callValue("set_permission_level", json::Value(args))).at("success"), true);
  // The level comes back as 2 and not 2.0, so it was stored as an integer.
  EXPECT_EQ(text(call("get_permission_level", "{}")), R"({"level":2})");

  boost::json::object fraction{{"level", 2.5}};
  // A fraction has no exact integer value, so it is refused instead of being rounded to 2 or 3.
  EXPECT_FALSE(callValue("set_permission_level", json::Value(fraction)).ok());
}

TEST_F(RegistryBindingsTest, DeleteDirectoryIsRecursiveUnlessToldOtherwise) {
  WriteFile("full/sub/a.txt", "a");
  WriteFile("kept/b.txt", "b");
  fs::create_directories(root / "empty");

  EXPECT_EQ(object(call("delete_directory", R"({"path":"full"})")).at("success"), true);
  EXPECT_FALSE(fs::exists(root / "full"));

  Outcome refused = call("delete_directory", R"({"path":"kept","recursive":false})");
  ASSERT_FALSE(refused.ok());
  // A search with rfind from position 0 can match only at the start, so this is a prefix test. The
  // text after the colon is left open.
  EXPECT_EQ(refused.error().message().rfind(
                "failed to delete directory (directory may not be empty, use recursive=true): ", 0),
            0u)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(root / "kept" / "b.txt"));

  EXPECT_EQ(object(call("delete_directory", R"({"path":"empty","recursive":false})")).at("success"), true);
  EXPECT_FALSE(fs::exists(root / "empty"));

  // A null member counts as an omitted one: the folder still holds b.txt, yet it is removed as
  // under the recursive default.
  EXPECT_EQ(object(call("delete_directory", R"({"path":"kept","recursive":null})")).at("success"), true);
  EXPECT_FALSE(fs::exists(root / "kept"));
}

TEST_F(RegistryBindingsTest, RefusedCommandIsANormalResult) {
  boost::json::object r =
      object(call("execute_command", R"({"command":"shutdown","args":["-h","now"],"work_dir":"."})"));
  // The call itself succeeds, which text has already checked, and the refusal shows only inside
  // the record. Callers must therefore read success and not rely on the Outcome alone.
  EXPECT_EQ(r.at("success"), false);
  EXPECT_EQ(r.at("exit_code"), -1);
  EXPECT_FALSE(r.at("message").as_string().empty());
}

TEST_F(RegistryBindingsTest, OperationErrorsTravelAsErrors) {
  Outcome got = call("read_file", R"({"path":"missing.txt"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "file not found");
}

TEST_F(RegistryBindingsTest, SuccessfulCallsYieldOneCompactJSONText) {
  WriteFile("docs/readme.md", "# hi\n");
  struct Case {
    const char* tool;
    const char* args;
  };
  // The cases run from top to bottom in one sandbox, so later ones work on what earlier ones left:
  // made exists before create_file puts new.txt into it.
  const Case cases[] = {
      {"create_directory", R"({"path":"made/here"})"},
      {"create_file", R"({"path":"made/new.txt","content":"x"})"},
      {"read_file", R"({"path":"docs/readme.md"})"},
      {"file_exists", R"({"path":"docs"})"},
      {"file_stat", R"({"path":"docs/readme.md"})"},
      {"list_directory", R"({"path":"."})"},
      {"search_files", R"({"path":".","pattern":"*.md"})"},
      {"copy", R"({"source":"docs","destination":"docs2"})"},
      {"get_working_directory", "{}"},
      {"get_command_blacklist", "{}"},
      {"get_current_time", R"({"timezone":"UTC"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string t = text(call(c.tool, std::string_view(c.args)));
    Result<json::Value> parsed = json::Parse(t);
    ASSERT_TRUE(parsed.ok()) << t;
    ASSERT_TRUE(parsed.value().is_object()) << t;
    EXPECT_EQ(boost::json::serialize(parsed.value()), t);  // compact: no blanks between tokens
  }
  EXPECT_TRUE(fs::is_directory(root / "made" / "here"));
  EXPECT_EQ(ReadFile("made/new.txt"), "x");

  // The text is the operation's own record, written by the program's JSON writer.
  EXPECT_EQ(text(call("get_working_directory", "null")), json::Marshal(service->GetWorkingDirectory()).value());
  boost::json::object made = object(call("create_directory", R"({"path":"another"})"));
  EXPECT_EQ(made.at("success"), true);
  EXPECT_EQ(made.size(), 2u);  // an OperationResponse: success and message
}

TEST(ToolHandlers, HandlerReturnsTheResponseRecordWithItsText) {
  testutil::TempDir tmp;
  testutil::CapturedLog log;
  auto svc = NewService((tmp.path() / "box").string(), log.logger);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  // The index is a compile-time constant counted from 0, so a tool inserted earlier in the table
  // shifts it; the name check below then stops the test.
  const auto& entry = std::get<24>(kToolTable);  // get_working_directory
  ASSERT_EQ(entry.name, "get_working_directory");
  auto out = handle(entry, *svc.value(), CallContext(), GetWorkingDirectoryRequest{});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().result.Content.size(), 1u);
  // The handler returns the typed record beside the finished result, and the text must be exactly
  // that record marshalled.
  EXPECT_EQ(out.value().result.Content[0].Text, json::Marshal(out.value().response).value());
}

}  // namespace
}  // namespace harborvault::sandbox
