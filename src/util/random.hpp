// Bytes from the kernel's random source, for ids that must not be guessed (sessions, tasks).
#pragma once

#include <cstddef>

#include "util/error.hpp"

namespace harborvault::util {

// Fills buf completely; a failure of getrandom (never expected once the system booted) is an
// error carrying the system's text.
Status RandomBytes(void* buf, std::size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(std::size_t n);

}  // namespace harborvault::util
