// Random identifiers for command history entries and background tasks.
// Version-4 UUIDs from the kernel's random source, in the 36-character lower-case form 8-4-4-4-12.
#pragma once

#include <string>

namespace harborvault::sandbox::commands {

// Throws std::system_error only when the kernel cannot give random bytes at all.
std::string NewUUID();

}  // namespace harborvault::sandbox::commands
