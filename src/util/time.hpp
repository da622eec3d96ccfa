// Points in time as the records carry them: an instant plus the zone offset it was observed in,
// with a distinct zero value ("never set") that encodes as 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace harborvault {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};  // UTC
  std::int32_t offsetSeconds = 0;                             // east of UTC
  bool set = false;

  // The current instant in the machine's local zone.
  static Time Now();
  // An instant expressed in the machine's local zone (the zone's offset at that instant).
  static Time InLocalZone(std::chrono::sys_time<std::chrono::nanoseconds> instant);
  bool IsZero() const { return !set; }
  std::int64_t UnixNanos() const { return instant.time_since_epoch().count(); }
  friend bool operator==(const Time& a, const Time& b) {
    return a.set == b.set && (!a.set || (a.instant == b.instant && a.offsetSeconds == b.offsetSeconds));
  }
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for UTC, else +hh:mm.
void AppendRFC3339Nano(std::string& out, const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// Reads what AppendRFC3339Nano writes (and any RFC 3339 text); 0001-01-01T00:00:00Z is the zero time.
Result<Time> ParseRFC3339(std::string_view text);
// The log form: 2026-01-06T17:03:24.512+0800 (milliseconds, +hhmm or "Z").
void AppendLogTimestamp(std::string& out, const Time& t);

}  // namespace harborvault
