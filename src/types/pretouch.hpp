// Start-up warm-up of the JSON layer: prepares every record that crosses the wire.
#pragma once

#include <cstddef>
#include <optional>

#include "util/error.hpp"

namespace harborvault::types {

struct PretouchResult {
  std::size_t failed = 0;
  std::optional<Error> first;  // the first failure, when failed > 0
};

// Pretouch every record of the warm-up list, in order; a failure never stops the loop.
PretouchResult PretouchAll();

// The name of the JSON reader and writer in use (logged at start-up).
inline constexpr const char* kJSONLibrary = "harborvault/json (Boost.JSON reader)";

}  // namespace harborvault::types
