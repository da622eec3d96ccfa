#include "app/tool_choice.hpp"

#include <algorithm>
#include <string_view>

namespace harborvault::app {
namespace {

bool isGroup(std::string_view item) {
  return std::find(std::begin(tools::kGroups), std::end(tools::kGroups), item) != std::end(tools::kGroups);
}

// Every name and group a list may hold, for the message that refuses one it may not.
std::string validItems(const std::vector<tools::Tool>& rows) {
  std::string out = "valid tools: ";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? "" : ", ") + rows[i].name;
  out += "; valid groups: ";
  for (std::size_t i = 0; i < std::size(tools::kGroups); ++i) {
    out += (i == 0 ? "" : ", ") + std::string(tools::kGroups[i]);
  }
  return out;
}

// Which rows the items of list name, as one flag per row; a group names each of its rows. Names
// and groups are matched byte for byte: "Files" is not "files".
Result<std::vector<bool>> named(const std::vector<tools::Tool>& rows, std::string_view flag, const std::string& list) {
  std::vector<bool> hit(rows.size(), false);
  for (const std::string& item : SplitList(list)) {
    bool known = isGroup(item);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name == item || rows[i].group == item) {
        hit[i] = true;
        known = true;
      }
    }
    if (!known) {
      return Error("invalid value " + Quote(list) + " for flag -" + std::string(flag) + ": unknown tool or group " +
                   Quote(item) + "; " + validItems(rows));
    }
  }
  return hit;
}

}  // namespace

Result<std::vector<tools::Tool>> ChooseTools(std::vector<tools::Tool> rows, const Options& options) {
  Result<std::vector<bool>> enabled = named(rows, "tools", options.enableTools);
  if (!enabled.ok()) return enabled.error();
  Result<std::vector<bool>> disabled = named(rows, "disable-tools", options.disableTools);
  if (!disabled.ok()) return disabled.error();
  // A list without a single item chooses nothing in particular, which means everything.
  const bool all = SplitList(options.enableTools).empty();
  std::vector<tools::Tool> chosen;
  chosen.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!all && !enabled.value()[i]) continue;
    if (disabled.value()[i]) continue;
    if (options.readOnly && !rows[i].annotations.readOnlyHint) continue;
    chosen.push_back(std::move(rows[i]));
  }
  return chosen;
}

}  // namespace harborvault::app
