// Which tools of the table a client sees: -tools names the tools or groups to serve (none named:
// all), -disable-tools takes some away again, and -read-only then keeps only the tools that change
// nothing. A tool left out is not served at all, so every transport answers a call to it exactly
// as it answers a name it never had.
#pragma once

#include <string>
#include <vector>

#include "app/options.hpp"
#include "tools/tool.hpp"
#include "util/error.hpp"

namespace harborvault::app {

// The rows the options choose, in table order; every row when none of the three options is given.
// An item that is neither a row's name nor a group fails the choice with the command line's
// message for a bad value: `invalid value "<list>" for flag -tools: unknown tool or group "<item>";
// valid tools: ...; valid groups: ...`. Choosing nothing at all is allowed (an empty listing).
Result<std::vector<tools::Tool>> ChooseTools(std::vector<tools::Tool> rows, const Options& options);

}  // namespace harborvault::app
