// Shell-style name patterns for search_files (and, with "**" across directories, the path globs
// of search_content), with the rules of Go's path.Match on a system whose
// separator is the slash: "*" any run of non-slash characters, "?" one non-slash character,
// "[...]" a class with ranges and "^" negation, "\" escaping the next character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace harborvault::sandbox::text {

// True when name matches the whole pattern. A malformed pattern (an unclosed "[", an empty class,
// a trailing "\", a range with a missing end) is the error "syntax error in pattern"; it is
// reported whatever the name, so a caller may check the pattern once and match many names.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// False exactly when GlobMatch would report the pattern as malformed.
bool GlobPatternValid(std::string_view pattern);

}  // namespace harborvault::sandbox::text

namespace harborvault::sandbox::text {

// A glob choosing files and directories below a search's start, by their path relative to it.
// A pattern without "/" is matched against the last element only, so "*.c" finds C files at any
// depth. One with "/" is matched element by element against the whole relative path: "*", "?" and
// classes as GlobMatch, never crossing "/", and an element "**" standing for any number of
// directories, none included ("src/**/*.c", "**/test/*"). A leading "/" or "./" and a trailing
// "/" are ignored.
class PathGlob {
 public:
  // The error "syntax error in pattern" when an element is malformed.
  static Result<PathGlob> Parse(std::string_view pattern);
  // relPath: clean, slash-separated, relative to the search's start; name: its last element.
  bool Matches(std::string_view relPath, std::string_view name) const;

 private:
  PathGlob() = default;
  std::string whole;                  // the name pattern, when there is no "/"
  std::vector<std::string> elements;  // otherwise, split at "/"
};

}  // namespace harborvault::sandbox::text
