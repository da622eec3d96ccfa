/*
 * Turns an instant and its zone offset into RFC 3339 or log text, and parses RFC 3339 text back.
 * Both formatters take the same path: civil shifts the instant by the offset and splits it into
 * calendar fields, appendDateTime writes them, then the formatter adds its own style of fraction
 * and offset. Parsing runs the other way and subtracts the offset to get back to UTC. An unset
 * time has a fixed RFC 3339 text of its own, which the parser turns back into an unset value.
 */
#include "util/time.hpp"

#include <ctime>

namespace harborvault {
namespace {

using namespace std::chrono;

// v must be below 100; a larger value would make the first character something other than a digit.
void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append4(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  append2(out, static_cast<unsigned>(v / 100 % 100));
  append2(out, static_cast<unsigned>(v % 100));
}

// Civil fields of the instant shifted by the offset, plus the nanoseconds within the second.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

// Adding the offset first makes the zone-less calendar arithmetic yield local fields. The day is
// floored, not truncated, so rest is never negative, even before 1970: one second before the epoch
// gives 1969-12-31 and 23:59:59.
Civil civil(const Time& t) {
  sys_time<nanoseconds> local = t.instant + seconds(t.offsetSeconds);
  sys_days day = floor<days>(local);
  year_month_day ymd(day);
  nanoseconds rest = local - day;
  hh_mm_ss<nanoseconds> hms(rest);
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               hms.subseconds().count()};
}

void appendDateTime(std::string& out, const Civil& c) {
  append4(out, c.year);
  out.push_back('-');
  append2(out, c.month);
  out.push_back('-');
  append2(out, c.day);
  out.push_back('T');
  append2(out, c.hour);
  out.push_back(':');
  append2(out, c.minute);
  out.push_back(':');
  append2(out, c.second);
}

// The offset in force at secs, daylight saving included; 0, which prints as UTC, when the
// conversion fails.
std::int32_t localOffsetAt(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// "Z" at UTC, else the sign and the offset's hours and minutes with sep between them.
void appendOffset(std::string& out, std::int32_t off, std::string_view sep) {
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign goes out before off is negated, as the divisions need a positive value: -19800 gives
  // "-", 05 and 30.
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(out, static_cast<unsigned>(off / 3600));
  out.append(sep);
  append2(out, static_cast<unsigned>(off / 60 % 60));
}

}  // namespace

Time Time::Now() { return InLocalZone(time_point_cast<nanoseconds>(system_clock::now())); }

Time Time::InLocalZone(sys_time<nanoseconds> instant) {
  // Floored so that half a second before 1970 becomes second -1, not 0.
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(instant).time_since_epoch().count());
  return Time{instant, localOffsetAt(secs), true};
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  // An unset time holds the epoch as its default instant, so without this check it would print as
  // 1970.
  if (!t.set) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  Civil c = civil(t);
  appendDateTime(out, c);
  if (c.nanos != 0) {
    char frac[10];
    std::int64_t n = c.nanos;
    // Filled from the last digit backwards to keep leading zeros: 50000000 becomes "050000000",
    // which the trimming below shortens to "05".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  appendOffset(out, t.offsetSeconds, ":");
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

void AppendLogTimestamp(std::string& out, const Time& t) {
  Civil c = civil(t);
  appendDateTime(out, c);
  out.push_back('.');
  // Truncated, not rounded, so 999999999 gives 999 and never has to carry into the second.
  unsigned ms = static_cast<unsigned>(c.nanos / 1000000);
  out.push_back(static_cast<char>('0' + ms / 100));
  append2(out, ms % 100);
  appendOffset(out, t.offsetSeconds, "");
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
  // Reads exactly n digits at pos into v. On false, v may hold a partial number.
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length is checked before any fixed position is indexed. The shortest accepted text has 20
  // characters: 19 of date and time, then "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped. Fewer are scaled up afterwards: ".5" reads
      // as 5 and eight multiplications make it 500000000.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return bad();
    while (count++ < 9) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  // Returns the unset value, so the zero text compares equal to Time{} after a round trip.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && offset == 0) return Time{};
  sys_time<nanoseconds> local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos);
  // The text gives local time, so 17:03:24+08:00 is stored as the instant 09:03:24 UTC with offset
  // 28800.
  return Time{local - seconds(offset), offset, true};
}

}  // namespace harborvault
