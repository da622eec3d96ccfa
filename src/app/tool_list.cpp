/*
 * Renders tool rows as a Markdown table, one line per row in the order given. ToolListMarkdown
 * takes name, group and title as they stand, while the two helpers above it shape the hints and
 * description cells.
 */
#include "app/tool_list.hpp"

#include <string_view>

namespace harborvault::app {
namespace {

// The English half of a description ("English / 中文"), up to its first full stop, on one line.
std::string oneLine(std::string_view description) {
  // The language cut comes first, so the sentence search below sees only the text before " / ".
  if (std::size_t slash = description.find(" / "); slash != std::string_view::npos) {
    description = description.substr(0, slash);
  }
  // Keeps the stop and drops the rest: "Reads a file. Keeps links." gives "Reads a file." A stop
  // that ends the text has no space after it, so that text stays whole.
  if (std::size_t stop = description.find(". "); stop != std::string_view::npos) {
    description = description.substr(0, stop + 1);
  }
  std::string out;
  for (char c : description) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";  // a bare bar would split the cell
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string hints(const tools::Annotations& a) {
  std::string out;
  // Puts the separator before each name except the first: read-only and idempotent alone give
  // "read-only, idempotent".
  auto add = [&out](bool holds, std::string_view name) {
    if (!holds) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(a.readOnlyHint, "read-only");
  add(a.destructiveHint, "destructive");
  add(a.idempotentHint, "idempotent");
  add(a.openWorldHint, "open-world");
  return out.empty() ? "none" : out;
}

}  // namespace

std::string ToolListMarkdown(const std::vector<tools::Tool>& rows) {
  std::string out = "| tool | group | title | hints | description |\n|---|---|---|---|---|\n";
  for (const tools::Tool& t : rows) {
    out += "| `" + t.name + "` | " + t.group + " | " + t.annotations.title + " | " + hints(t.annotations) + " | " +
           oneLine(t.networkDescription) + " |\n";
  }
  return out;
}

}  // namespace harborvault::app
