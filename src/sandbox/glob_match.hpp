// Shell-style name patterns for search_files, with the rules of Go's path.Match on a system whose
// separator is the slash: "*" any run of non-slash characters, "?" one non-slash character,
// "[...]" a class with ranges and "^" negation, "\" escaping the next character.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace harborvault::sandbox {

// True when name matches the whole pattern. A malformed pattern (an unclosed "[", an empty class,
// a trailing "\", a range with a missing end) is the error "syntax error in pattern"; it is
// reported whatever the name, so a caller may check the pattern once and match many names.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// False exactly when GlobMatch would report the pattern as malformed.
bool GlobPatternValid(std::string_view pattern);

}  // namespace harborvault::sandbox
