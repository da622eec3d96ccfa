// Small readers shared by the system-information files: whole files from /proc and /sys (whose
// reported sizes are zero, so they are read to the end) and "key: value" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace harborvault::sandbox::system {

// The whole file; errors read "open /proc/x: no such file or directory".
Result<std::string> ReadWholeFile(const std::string& path);
std::vector<std::string_view> SplitLines(std::string_view text);
std::string_view Trim(std::string_view s);  // ASCII spaces and tabs
// The leading number of s after blanks; false when s does not start with one.
bool ParseUint(std::string_view s, unsigned long long& out);
bool ParseDouble(std::string_view s, double& out);

}  // namespace harborvault::sandbox::system
