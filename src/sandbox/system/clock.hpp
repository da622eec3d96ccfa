// The clock tool's arithmetic, apart from the clock itself: GetCurrentTime reads the instant once and
// hands it here, so that fixed instants (a July day, a January day) can be checked too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/records.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::system {

// The answer of get_current_time for a zone name at one instant. "" and "Local" name the server's
// zone (TZ, else /etc/localtime, as the C library reads them), "UTC" the universal zone, anything
// else an IANA name from the system zone database. An unknown name fails with
// "invalid timezone '<name>': <cause>".
Result<types::GetTimeResponse> timeInZone(std::string_view zoneName,
                                          std::chrono::sys_time<std::chrono::nanoseconds> instant);

// "+hh:mm" for offsets of zero or more seconds east of UTC, "-hh:mm" for offsets west of it.
std::string formatZoneOffset(std::int32_t offsetSeconds);

}  // namespace harborvault::sandbox::system
