// The command line: any argument list gets a run, a help, a version or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as the kernel hands them over.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  harborvault::app::ParseResult r = harborvault::app::ParseOptions(args, "/tmp/harborvault_fuzz_sandbox");
  if (r.outcome == harborvault::app::ParseOutcome::kError && r.error.find('\n') != std::string::npos) {
    __builtin_trap();  // an error is one line
  }
  return 0;
}
