// What every row tells a host before it calls: its group, by which an operator chooses the tools a
// client sees, and its annotations. The expectations are written out for each tool by name, so a
// changed hint or a new row nobody classified fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "testutil/testutil.hpp"
#include "tools/table.hpp"

namespace harborvault::tools {
namespace {

struct Expected {
  std::string_view group;
  bool readOnly;
  bool destructive;
  bool idempotent;
  bool openWorld;
};

constexpr bool T = true;
constexpr bool F = false;

// Readers change nothing and may be repeated; create, write and delete may be repeated to no
// further effect; copies, moves, the command tools, the download and history clearing may not.
// A tool that is not a reader, whose name is in no other list of the design, is neither.
const std::map<std::string_view, Expected> kExpected = {
    //                                  group      ro destr idem open
    {"create_file", {kFiles, F, T, T, F}},
    {"create_directory", {kFiles, F, F, T, F}},
    {"read_file", {kFiles, T, F, T, F}},
    {"write_file", {kFiles, F, T, T, F}},
    {"delete", {kFiles, F, T, T, F}},
    {"delete_file", {kFiles, F, T, T, F}},
    {"delete_directory", {kFiles, F, T, T, F}},
    {"copy", {kFiles, F, T, F, F}},
    {"copy_file", {kFiles, F, T, F, F}},
    {"copy_directory", {kFiles, F, T, F, F}},
    {"move", {kFiles, F, T, F, F}},
    {"move_file", {kFiles, F, T, F, F}},
    {"move_directory", {kFiles, F, T, F, F}},
    {"list_directory", {kFiles, T, F, T, F}},
    {"search_files", {kFiles, T, F, T, F}},
    {"batch_delete", {kFiles, F, T, T, F}},
    {"file_stat", {kFiles, T, F, T, F}},
    {"file_exists", {kFiles, T, F, T, F}},
    {"get_current_time", {kSystem, T, F, T, F}},
    {"download_file", {kDownload, F, T, F, T}},
    {"get_system_info", {kSystem, T, F, T, F}},
    {"execute_command", {kCommands, F, T, F, T}},
    {"get_command_blacklist", {kCommands, T, F, T, F}},
    {"update_command_blacklist", {kCommands, F, F, F, F}},
    {"get_working_directory", {kCommands, T, F, T, F}},
    {"change_directory", {kCommands, F, F, F, F}},
    {"execute_command_async", {kTasks, F, T, F, T}},
    {"get_command_task", {kTasks, T, F, T, F}},
    {"cancel_command_task", {kTasks, F, T, F, F}},
    {"get_command_history", {kCommands, T, F, T, F}},
    {"clear_command_history", {kCommands, F, T, F, F}},
    {"set_permission_level", {kCommands, F, F, F, F}},
    {"get_permission_level", {kCommands, T, F, T, F}},
    // The tools that join the table later are held to the same rules from the day they do.
    {"edit_file", {kFiles, F, T, F, F}},
    {"read_multiple_files", {kFiles, T, F, T, F}},
    {"directory_tree", {kFiles, T, F, T, F}},
    {"search_content", {kFiles, T, F, T, F}},
    {"read_task_output", {kTasks, T, F, T, F}},
    {"write_task_input", {kTasks, F, F, F, F}},
};

class AnnotationsTest : public testutil::SandboxTest {
 protected:
  std::vector<Tool> rows = Table(*service);
};

TEST_F(AnnotationsTest, EveryRowHasItsGroupAndHints) {
  ASSERT_GE(rows.size(), 33u);
  std::set<std::string> titles;
  for (const Tool& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = kExpected.find(row.name);
    ASSERT_NE(it, kExpected.end()) << "a row nobody classified";
    const Expected& want = it->second;
    const Annotations& got = row.annotations;
    EXPECT_EQ(row.group, want.group);
    EXPECT_EQ(got.readOnlyHint, want.readOnly);
    EXPECT_EQ(got.destructiveHint, want.destructive);
    EXPECT_EQ(got.idempotentHint, want.idempotent);
    EXPECT_EQ(got.openWorldHint, want.openWorld);
    // A title is a few plain English words for a person choosing whether to allow the call: a
    // capital first, then letters and single spaces, and no two tools alike.
    ASSERT_FALSE(got.title.empty());
    EXPECT_TRUE(got.title[0] >= 'A' && got.title[0] <= 'Z') << got.title;
    for (char c : got.title) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)) || c == ' ') << got.title;
    EXPECT_EQ(got.title.find("  "), std::string::npos) << got.title;
    EXPECT_NE(got.title.back(), ' ') << got.title;
    EXPECT_TRUE(titles.insert(got.title).second) << "title used twice: " << got.title;
  }
}

}  // namespace
}  // namespace harborvault::tools
