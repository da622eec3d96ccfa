// get_current_time: the current instant in the server's zone, UTC or an IANA zone.
// Named zones come from the system zone database (/usr/share/zoneinfo) through date/tz; the
// server's own zone goes through the C library, which honours TZ the way the rest of the program's
// timestamps (util/time.cpp) do.

// Debian's libdate-tz is built to read the system database; the headers must agree with the
// library or the zone records change layout.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif

#include "sandbox/system/clock.hpp"

#include <date/tz.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>

#include "sandbox/service.hpp"

namespace harborvault::sandbox::system {
namespace {

using namespace std::chrono;

// Which zone a request named. Named zones are owned by the date library's database, which lives
// for the rest of the process.
struct Zone {
  enum class Kind { Local, UTC, Named } kind = Kind::Local;
  const date::time_zone* tz = nullptr;
};

struct ZoneReading {
  std::int32_t offset = 0;  // seconds east of UTC
  std::string abbrev;
};

Result<Zone> loadZone(std::string_view name) {
  if (name.empty() || name == "Local") return Zone{Zone::Kind::Local};
  if (name == "UTC") return Zone{Zone::Kind::UTC};
  // No IANA name holds "..", and none starts with a separator; refusing them here keeps the
  // lookup from wandering outside the zone directory.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Error("time: invalid location name");
  }
  try {
    return Zone{Zone::Kind::Named, date::locate_zone(name)};
  } catch (const std::exception&) {
    // locate_zone reports a miss (or an unreadable database) by throwing; the client only needs
    // to know the name did not resolve.
    return Error("unknown time zone " + std::string(name));
  }
}

ZoneReading readingAt(const Zone& zone, sys_seconds at) {
  switch (zone.kind) {
    case Zone::Kind::UTC:
      return {0, "UTC"};
    case Zone::Kind::Named: {
      date::sys_info info = zone.tz->get_info(at);
      return {static_cast<std::int32_t>(info.offset.count()), info.abbrev};
    }
    case Zone::Kind::Local:
      break;
  }
  std::time_t secs = static_cast<std::time_t>(at.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// The zone's offset at 00:00:00 on 1 January of the given year in that zone. A wall-clock time that
// falls into a gap or an overlap is resolved the way Go's time.Date does it: look the local time
// up as if it were UTC, correct by the offset found, and read the offset at the resulting instant.
std::int32_t offsetAtNewYear(const Zone& zone, int year) {
  switch (zone.kind) {
    case Zone::Kind::UTC:
      return 0;
    case Zone::Kind::Named: {
      sys_seconds unix{sys_days(std::chrono::year{year} / January / 1).time_since_epoch()};
      date::sys_info info = zone.tz->get_info(unix);
      if (info.offset != seconds::zero()) {
        sys_seconds utc = unix - info.offset;
        seconds offset = info.offset;
        if (utc < info.begin || utc >= info.end) offset = zone.tz->get_info(utc).offset;
        unix -= offset;
      }
      return static_cast<std::int32_t>(zone.tz->get_info(unix).offset.count());
    }
    case Zone::Kind::Local:
      break;
  }
  std::tm jan{};
  jan.tm_year = year - 1900;
  jan.tm_mon = 0;
  jan.tm_mday = 1;
  jan.tm_isdst = -1;  // let the zone rules decide
  std::time_t at = std::mktime(&jan);
  return readingAt(zone, sys_seconds{seconds{at}}).offset;
}

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

}  // namespace

std::string formatZoneOffset(std::int32_t offsetSeconds) {
  char buf[32];
  if (offsetSeconds >= 0) {
    std::snprintf(buf, sizeof buf, "+%02d:%02d", offsetSeconds / 3600, offsetSeconds % 3600 / 60);
  } else {
    // Work on the magnitude: -1800 must read -00:30, which a signed division would lose.
    std::int64_t west = -static_cast<std::int64_t>(offsetSeconds);
    std::snprintf(buf, sizeof buf, "-%02d:%02d", static_cast<int>(west / 3600), static_cast<int>(west % 3600 / 60));
  }
  return buf;
}

Result<GetTimeResponse> timeInZone(std::string_view zoneName, sys_time<nanoseconds> instant) {
  Result<Zone> zone = loadZone(zoneName);
  if (!zone.ok()) return Wrap("invalid timezone '" + std::string(zoneName) + "'", zone.error());

  sys_seconds whole = floor<seconds>(instant);
  ZoneReading reading = readingAt(zone.value(), whole);
  sys_seconds wall = whole + seconds(reading.offset);  // the zone's wall clock, counted as if UTC
  sys_days day = floor<days>(wall);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(wall - day);

  char date[32];
  char clock[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));

  GetTimeResponse resp;
  resp.DateTime = std::string(date) + " " + clock;
  resp.Date = date;
  resp.Time = clock;
  resp.TimeZone = reading.abbrev;
  resp.TimeZoneOffset = formatZoneOffset(reading.offset);
  resp.Unix = whole.time_since_epoch().count();
  resp.UnixMilli = floor<milliseconds>(instant).time_since_epoch().count();
  resp.Weekday = kWeekdays[weekday(day).c_encoding()];
  resp.IsDST = offsetAtNewYear(zone.value(), static_cast<int>(ymd.year())) != reading.offset;
  return resp;
}

}  // namespace harborvault::sandbox::system

namespace harborvault::sandbox {

using namespace system;

Result<GetTimeResponse> Service::GetCurrentTime(const GetCurrentTimeRequest& req) const {
  return timeInZone(req.TimeZone, time_point_cast<nanoseconds>(system_clock::now()));
}

}  // namespace harborvault::sandbox
