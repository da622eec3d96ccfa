// Glob matching of search patterns: a pattern and a name, split at the first newline.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/text/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto matched = harborvault::sandbox::text::GlobMatch(pattern, name);
  // A pattern the validator accepts never fails to match or not.
  if (harborvault::sandbox::text::GlobPatternValid(pattern) && !matched.ok()) __builtin_trap();
  return 0;
}
