// get_current_time against the system zone database: fixed instants for the zone arithmetic, the
// real clock for the one-instant rule, TZ for the server's own zone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "sandbox/system/clock.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::system {
namespace {

using namespace std::chrono;
// Tests the time answers at two levels. timeInZone and formatZoneOffset are called directly with
// chosen values, so the expected texts can be written out in full. GetCurrentTime is called
// through the service, where the clock moves, so the test of a named zone checks how the fields
// relate to each other. ScopedTZ changes the process-wide TZ variable around the tests of the
// server's own zone and must outlive the calls that depend on it.
class ClockServiceTest : public testutil::SandboxTest {};

// The parts are read as UTC, since sys_days is midnight UTC and the rest is added to it. For
// example, at(1970, 1, 2, 0, 0, 1) is 86401 seconds after the epoch.
sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// Sets TZ for the life of the object, then puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    // The old value is copied because the pointer from getenv may become invalid once setenv
    // replaces the variable. The change reaches the whole process, so no other thread should read
    // the environment meanwhile.
    if (const char* old = std::getenv("TZ")) previous = old;
    ::setenv("TZ", value, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (previous) {
      ::setenv("TZ", previous->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ set to an empty string, so the
  // destructor removes the variable in the one case and restores it in the other.
  std::optional<std::string> previous;
};

TEST(ClockTest, ZonesAtFixedInstants) {
  struct Case {
    const char* zone;
    sys_time<nanoseconds> instant;
    const char* datetime;
    const char* abbrev;
    const char* offset;
    const char* weekday;
    bool dst;
  };
  // The 987 milliseconds of the first row must be cut off and not rounded: the text stays at
  // 23:59:59 while UnixMilli still ends in 987. Asia/Calcutta is an alias of Asia/Kolkata and must
  // give the same answer.
  const Case cases[] = {
      {"UTC", at(2024, 2, 29, 23, 59, 59, 987), "2024-02-29 23:59:59", "UTC", "+00:00", "Thursday", false},
      // Already the next day in India: date and weekday follow the zone, not UTC.
      {"Asia/Kolkata", at(2024, 1, 15, 20, 0, 0), "2024-01-16 01:30:00", "IST", "+05:30", "Tuesday", false},
      {"America/St_Johns", at(2024, 1, 15, 12, 0, 0), "2024-01-15 08:30:00", "NST", "-03:30", "Monday", false},
      {"America/St_Johns", at(2024, 7, 15, 12, 0, 0), "2024-07-15 09:30:00", "NDT", "-02:30", "Monday", true},
      {"Europe/Berlin", at(2024, 7, 1, 0, 30, 0), "2024-07-01 02:30:00", "CEST", "+02:00", "Monday", true},
      {"Europe/Berlin", at(2024, 1, 1, 0, 30, 0), "2024-01-01 01:30:00", "CET", "+01:00", "Monday", false},
      // The 1-January rule as stated: the southern summer counts as standard, the winter as DST.
      {"Australia/Sydney", at(2024, 1, 10, 0, 0, 0), "2024-01-10 11:00:00", "AEDT", "+11:00", "Wednesday", false},
      {"Australia/Sydney", at(2024, 7, 10, 0, 0, 0), "2024-07-10 10:00:00", "AEST", "+10:00", "Wednesday", true},
      // Just before midnight on New Year's Eve in the zone: the year whose 1 January counts is 2023.
      {"America/New_York", at(2024, 1, 1, 4, 59, 59), "2023-12-31 23:59:59", "EST", "-05:00", "Sunday", false},
      {"Asia/Calcutta", at(2024, 1, 15, 20, 0, 0), "2024-01-16 01:30:00", "IST", "+05:30", "Tuesday", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.datetime);
    Result<GetTimeResponse> got = timeInZone(c.zone, c.instant);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const GetTimeResponse& r = got.value();
    EXPECT_EQ(r.DateTime, c.datetime);
    EXPECT_EQ(r.Date + " " + r.Time, r.DateTime);
    EXPECT_EQ(r.TimeZone, c.abbrev);
    EXPECT_EQ(r.TimeZoneOffset, c.offset);
    EXPECT_EQ(r.Weekday, c.weekday);
    // The flag follows from comparing the offset with the zone's offset on 1 January of the local
    // year. Berlin has +01:00 then and +02:00 in July, so July is true; Sydney goes from +11:00 to
    // +10:00, which is also true.
    EXPECT_EQ(r.IsDST, c.dst);
    EXPECT_EQ(r.Unix, duration_cast<seconds>(c.instant.time_since_epoch()).count());
    EXPECT_EQ(r.UnixMilli, duration_cast<milliseconds>(c.instant.time_since_epoch()).count());
  }
}

TEST(ClockTest, UTCAnswerHasNoDSTMember) {
  Result<GetTimeResponse> got = timeInZone("UTC", at(2024, 7, 1, 12, 0, 0));
  ASSERT_TRUE(got.ok());
  Result<std::string> text = json::Marshal(got.value());
  ASSERT_TRUE(text.ok());
  // The whole text is compared, which fixes the order of the members as well and shows that the
  // DST flag is left out rather than written as false.
  EXPECT_EQ(text.value(),
            R"({"datetime":"2024-07-01 12:00:00","date":"2024-07-01","time":"12:00:00","timezone":"UTC",)"
            R"("timezone_offset":"+00:00","unix":1719835200,"unix_milli":1719835200000,"weekday":"Monday"})");
}

TEST(ClockTest, OffsetTextKeepsTheSignOfOffsetsUnderAnHour) {
  struct Case {
    std::int32_t seconds;
    const char* text;
  };
  // For -1800 the whole hours are 0, so the sign has to come from the full offset and not from the
  // hour part. Left-over seconds are dropped toward zero: -2670 is 44 minutes and 30 seconds west
  // and gives -00:44.
  const Case cases[] = {{0, "+00:00"},     {19800, "+05:30"}, {-12600, "-03:30"}, {-1800, "-00:30"},
                        {50400, "+14:00"}, {45, "+00:00"},    {-2670, "-00:44"},  {-43200, "-12:00"}};
  for (const Case& c : cases) EXPECT_EQ(formatZoneOffset(c.seconds), c.text) << c.seconds;
}

TEST(ClockTest, ServerZoneFollowsTZ) {
  struct Case {
    const char* tz;
    const char* abbrev;
    const char* offset;
    bool dst;
  };
  // In a TZ rule a positive number means west of UTC, so 0:30 there becomes -00:30 here. The angle
  // brackets allow a name made of a sign and digits.
  const Case cases[] = {
      {"Asia/Kolkata", "IST", "+05:30", false},
      {"<-0030>0:30", "-0030", "-00:30", false},  // a zone 30 minutes west of UTC
      {"Europe/Berlin", "CEST", "+02:00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Lives for one round of the loop, so the old TZ is back before the next case starts.
    ScopedTZ tz(c.tz);
    for (const char* name : {"", "Local"}) {
      Result<GetTimeResponse> got = timeInZone(name, at(2024, 7, 1, 12, 0, 0));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->TimeZone, c.abbrev);
      EXPECT_EQ(got->TimeZoneOffset, c.offset);
      EXPECT_EQ(got->IsDST, c.dst);
    }
  }
}

TEST_F(ClockServiceTest, CurrentTimeFieldsComeFromOneInstant) {
  Result<GetTimeResponse> got = service->GetCurrentTime(GetCurrentTimeRequest{"Asia/Kolkata"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const GetTimeResponse& r = got.value();
  // Two separate clock readings could fall on either side of a second boundary and break this
  // equality.
  EXPECT_EQ(r.UnixMilli / 1000, r.Unix);
  EXPECT_EQ(r.TimeZoneOffset, "+05:30");
  // The wall clock five and a half hours east of the unix second, to the second.
  sys_seconds wall{seconds{r.Unix + 19800}};
  // The seconds were moved by 19800, which is 5.5 times 3600, and are now split as if they were
  // UTC. This gives the local calendar without the zone database, so the expected text does not
  // depend on the zone lookup being tested.
  sys_days day = floor<days>(wall);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(wall - day);
  char expect[32];
  std::snprintf(expect, sizeof expect, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  EXPECT_EQ(r.DateTime, expect);
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // c_encoding numbers the days from Sunday as 0, which is the order of kNames.
  EXPECT_EQ(r.Weekday, kNames[weekday(day).c_encoding()]);
}

TEST_F(ClockServiceTest, UnknownZoneNamesAreRefused) {
  struct Case {
    const char* zone;
    const char* message;
  };
  // The first three names are well formed but not found. The last two, with parent steps or a
  // leading slash, are rejected for their form and get a different message.
  const Case cases[] = {
      {"Foo/Bar", "invalid timezone 'Foo/Bar': unknown time zone Foo/Bar"},
      {"Asia/Kolkatta", "invalid timezone 'Asia/Kolkatta': unknown time zone Asia/Kolkatta"},
      {"asia/kolkata", "invalid timezone 'asia/kolkata': unknown time zone asia/kolkata"},  // names are exact
      {"../../etc/passwd", "invalid timezone '../../etc/passwd': time: invalid location name"},
      {"/etc/localtime", "invalid timezone '/etc/localtime': time: invalid location name"},
  };
  for (const Case& c : cases) {
    Result<GetTimeResponse> got = service->GetCurrentTime(GetCurrentTimeRequest{c.zone});
    ASSERT_FALSE(got.ok()) << c.zone;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(ClockServiceTest, EmptyZoneIsTheServerZone) {
  ScopedTZ tz("America/St_Johns");
  // The service was created before TZ changed, so the zone must not be fixed at construction. Both
  // abbreviations are accepted because the season depends on the day of the run.
  Result<GetTimeResponse> got = service->GetCurrentTime(GetCurrentTimeRequest{});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->TimeZone == "NST" || got->TimeZone == "NDT") << got->TimeZone;
}

}  // namespace
}  // namespace harborvault::sandbox::system
