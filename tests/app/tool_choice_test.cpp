// The tools a client sees, chosen from the real table by -tools, -disable-tools and -read-only.
#include "app/tool_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.hpp"
#include "testutil/tool_table.hpp"
#include "tools/table.hpp"

namespace harborvault::app {
namespace {

using Names = std::vector<std::string>;

// Runs the choice on the table made from the fixture's service and reduces the chosen tools to
// their names, so cases compare plain lists.
class ToolChoiceTest : public testutil::SandboxTest {
 protected:
  // Fills Options directly instead of parsing arguments, so the lists reach ChooseTools exactly as
  // a case writes them, blanks included. An error from ChooseTools is handed on to the caller.
  Result<Names> choose(const char* enable, const char* disable, bool readOnly) {
    Options o;
    o.enableTools = enable;
    o.disableTools = disable;
    o.readOnly = readOnly;
    Result<std::vector<tools::Tool>> chosen = ChooseTools(tools::Table(*service), o);
    if (!chosen.ok()) return chosen.error();
    Names names;
    for (const tools::Tool& t : chosen.value()) names.push_back(t.name);
    return names;
  }
  // Taken from the table itself, so the tests that expect every tool need no edit when one is
  // added.
  Names all() {
    Names names;
    for (const tools::Tool& t : tools::Table(*service)) names.push_back(t.name);
    return names;
  }
};

// A tool remains if it is enabled, is not disabled and, with read-only, is annotated so; naming it
// twice changes nothing. From commands and system without get_system_info, read-only leaves five
// names. From download it leaves none, which is still a success.
TEST_F(ToolChoiceTest, NamesAndGroupsThenRemovalsThenReaders) {
  struct Case {
    const char* enable;
    const char* disable;
    bool readOnly;
    Names want;  // in table order, whatever the order of the list
  };
  const Case cases[] = {
      {"get_current_time, download_file", "", false, {"get_current_time", "download_file"}},
      {"system,execute_command", "", false, {"get_current_time", "get_system_info", "execute_command"}},
      {" system ,, download ,", "", false, {"get_current_time", "download_file", "get_system_info"}},
      {"download,download_file,download", "", false, {"download_file"}},
      {"commands",
       "execute_command,get_command_history",
       false,
       {"get_command_blacklist", "update_command_blacklist", "get_working_directory", "change_directory",
        "clear_command_history", "set_permission_level", "get_permission_level"}},
      // Removing what was never enabled is no error.
      {"system", "files,download_file", false, {"get_current_time", "get_system_info"}},
      {"", "", true, testutil::ReadOnlyToolNames()},  // the rows annotated read-only
      {"commands,system",
       "get_system_info",
       true,
       {"get_current_time", "get_command_blacklist", "get_working_directory", "get_command_history",
        "get_permission_level"}},
      // Everything gone is allowed: the listing is then empty.
      {"download", "", true, {}},
      {"files", "files", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-tools=") + c.enable + " -disable-tools=" + c.disable +
                 (c.readOnly ? " -read-only" : ""));
    Result<Names> got = choose(c.enable, c.disable, c.readOnly);
    // value() is read only once success is certain; a refusal prints its message.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// A list of nothing but blanks and commas has no items and counts like an empty one: it means no
// restriction, not an empty choice.
TEST_F(ToolChoiceTest, AListWithoutItemsChoosesEveryTool) {
  for (const char* enable : {"", " ", ",", " , ,\t"}) {
    SCOPED_TRACE(Quote(enable));
    Result<Names> got = choose(enable, "", false);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), all());
  }
  // Removing four of the five groups leaves the one tool of the download group.
  Result<Names> rest = choose("", "files,commands,tasks,system", false);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), Names{"download_file"});
}

// The message quotes the whole list as given, then the first unknown item with its outer blanks
// removed, then the valid names.
TEST_F(ToolChoiceTest, AnItemThatIsNeitherToolNorGroupIsNamedWithEveryValidOne) {
  std::string valid = "valid tools: ";
  for (const std::string& n : all()) valid += n + ", ";
  // Cuts the comma and blank left after the last name: "a, b, " becomes "a, b".
  valid.resize(valid.size() - 2);
  valid += "; valid groups: files, commands, tasks, download, system";
  struct Case {
    const char* enable;
    const char* disable;
    bool readOnly;
    // The message up to the list of valid names, which is the same in each case.
    const char* prefix;
  };
  const Case cases[] = {
      {"files,nope", "", false, R"(invalid value "files,nope" for flag -tools: unknown tool or group "nope")"},
      // Case-sensitive, and only blanks around an item are dropped.
      {"Files", "", false, R"(invalid value "Files" for flag -tools: unknown tool or group "Files")"},
      {"read file", "", false, R"(invalid value "read file" for flag -tools: unknown tool or group "read file")"},
      {"files;system", "", false,
       R"(invalid value "files;system" for flag -tools: unknown tool or group "files;system")"},
      // The first unknown item is the one named; -read-only does not excuse it.
      {"", " read_file , bogus, worse", true,
       R"(invalid value " read_file , bogus, worse" for flag -disable-tools: unknown tool or group "bogus")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<Names> got = choose(c.enable, c.disable, c.readOnly);
    ASSERT_FALSE(got.ok());
    // The full text is compared, so the tool names must appear in table order.
    EXPECT_EQ(got.error().message(), std::string(c.prefix) + "; " + valid);
  }
}

}  // namespace
}  // namespace harborvault::app
