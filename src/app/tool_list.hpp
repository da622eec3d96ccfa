// The tools a server would serve, as the Markdown table -list-tools prints and the README holds, so
// that the documentation is checked against the table the program is built from.
#pragma once

#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace harborvault::app {

// "| tool | group | title | hints | description |", its rule, and one line per row in table order.
// hints are the annotations that hold (read-only, destructive, idempotent, open-world; "none"
// when none does); description is the first sentence of the English description.
std::string ToolListMarkdown(const std::vector<tools::Tool>& rows);

}  // namespace harborvault::app
