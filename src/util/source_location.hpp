// Where a log call stands in the source. std::source_location where the compiler supports it;
// clang 14 (which builds the fuzzing harnesses) lacks the builtin libstdc++ needs for it, so there
// the same two answers come from the older file and line builtins.
#pragma once

#include <version>

#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace harborvault {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLocation l;
    l.file = file;
    l.lineNumber = line;
    return l;
  }
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return lineNumber; }

 private:
  const char* file = "";
  unsigned lineNumber = 0;
};
#endif

}  // namespace harborvault
