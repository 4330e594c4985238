// Time zones: local times into UTC across clock changes, and the codec's
// zoned times written back with their offsets.
#include "time_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "iso_time.h"
#include "time_codec.h"
#include "time_ticks.h"

namespace tdd::host::time_zone_test {
namespace {

// Seconds since the epoch of a date and time of day, as clocks show it.
std::int64_t Clock(std::int64_t year, int month, int day, int hour, int minute) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

TEST(ZoneClock, FindsKnownZonesOnly) {
  ZoneClock zone;
  std::string error;
  EXPECT_TRUE(ZoneClock::Find("Europe/Berlin", &zone, &error)) << error;
  EXPECT_TRUE(zone.valid());
  EXPECT_FALSE(ZoneClock::Find("Europe/Atlantis", &zone, &error));
  EXPECT_NE(error.find("\"Europe/Atlantis\""), std::string::npos) << error;
}

// Skipped local times have no UTC time, repeated ones take the earlier
// occurrence; the cached offset never answers across a change.
TEST(ZoneClock, TakesLocalTimesAcrossClockChanges) {
  struct Case {
    const char* zone;
    std::int64_t local;
    bool exists;
    std::int64_t utc;
  };
  const Case cases[] = {
      {"Europe/Berlin", Clock(2024, 1, 15, 12, 0), true, Clock(2024, 1, 15, 11, 0)},
      {"Europe/Berlin", Clock(2024, 3, 31, 1, 59), true, Clock(2024, 3, 31, 0, 59)},
      {"Europe/Berlin", Clock(2024, 3, 31, 2, 30), false, 0},  // skipped
      {"Europe/Berlin", Clock(2024, 3, 31, 3, 0), true, Clock(2024, 3, 31, 1, 0)},
      {"Europe/Berlin", Clock(2024, 10, 27, 2, 30), true, Clock(2024, 10, 27, 0, 30)},  // twice
      {"Europe/Berlin", Clock(2024, 10, 27, 3, 0), true, Clock(2024, 10, 27, 2, 0)},
      {"America/New_York", Clock(2024, 3, 10, 1, 0), true, Clock(2024, 3, 10, 6, 0)},
      {"America/New_York", Clock(2024, 3, 10, 2, 0), false, 0},
      {"America/New_York", Clock(2024, 11, 3, 1, 30), true, Clock(2024, 11, 3, 5, 30)},
      {"America/New_York", Clock(2024, 7, 1, 0, 0), true, Clock(2024, 7, 1, 4, 0)},
  };
  // One clock through every case of its zone, in order, as one column's
  // times reach it: the cache of the span before is used or refused.
  ZoneClock zone;
  std::string error;
  for (const Case& c : cases) {
    if (zone.name() != c.zone) {
      ASSERT_TRUE(ZoneClock::Find(c.zone, &zone, &error)) << error;
    }
    std::int64_t utc = -1;
    EXPECT_EQ(zone.ToUtc(c.local, &utc), c.exists) << c.zone << " " << c.local;
    if (c.exists) {
      EXPECT_EQ(utc, c.utc) << c.zone << " " << c.local;
    }
  }
}

std::string Formatted(const TimeCodec& codec, double t) {
  char text[TimeCodec::kMaxTimeLength];
  return std::string(text, codec.Format(t, text));
}

// Unzoned times are the zone's local times and come back with their offset;
// dates are its midnights; a zoned time after an unzoned one is refused.
TEST(ZoneClock, CodecWritesLocalTimesWithTheirOffsets) {
  TimeSetting setting;
  std::string error;
  ASSERT_TRUE(ZoneClock::Find("America/New_York", &setting.zone, &error)) << error;
  struct Case {
    const char* in;
    const char* out;  // null: a bad time
  };
  const Case times[] = {
      {"2024-03-10T01:00:00", "2024-03-10T01:00:00-05:00"},
      {"2024-03-10T02:30:00", nullptr},  // skipped by the clocks
      {"2024-03-10T03:00:00", "2024-03-10T03:00:00-04:00"},
      {"2024-03-10T03:00:00Z", nullptr},  // the first had no zone
      {"2024-11-03T01:30:00", "2024-11-03T01:30:00-04:00"},
      {"2024-11-03T02:00:00.25", "2024-11-03T02:00:00.25-05:00"},
  };
  TimeCodec codec(ChooseTimeTicks({{24, 1}}, 3600000000), true, setting);
  for (const Case& c : times) {
    double t = 0;
    const char* why = codec.Parse(c.in, &t);
    EXPECT_EQ(why == nullptr, c.out != nullptr) << c.in;
    if (why == nullptr && c.out != nullptr) {
      EXPECT_EQ(Formatted(codec, t), c.out) << c.in;
    }
  }
  // The picture's axis shows the clocks: 01:00 local is 06:00Z.
  double t = 0;
  TimeCodec axis(ChooseTimeTicks({{24, 1}}, 3600000000), true, setting);
  ASSERT_EQ(axis.Parse("2024-03-10T01:00:00", &t), nullptr);
  EXPECT_EQ(axis.AxisValue(t), static_cast<double>(Clock(2024, 3, 10, 1, 0)));

  TimeCodec dates(ChooseTimeTicks({{2, 1}}, 86400000000), true, setting);
  ASSERT_EQ(dates.Parse("2024-11-03", &t), nullptr);
  EXPECT_EQ(Formatted(dates, t), "2024-11-03");
  const double first = t;
  ASSERT_EQ(dates.Parse("2024-11-04", &t), nullptr);
  EXPECT_EQ(Formatted(dates, t), "2024-11-04");
  // A day of 25 hours on the clocks.
  EXPECT_EQ(dates.AxisValue(t) - dates.AxisValue(first), 86400.0);
  EXPECT_EQ(Formatted(dates, first + (t - first) * 24 / 25), "2024-11-03T23:00:00-05:00");
}

// Epoch counts: the same numbers come back, whole where the first was.
TEST(EpochCodec, WritesBackTheCountsItRead) {
  struct Case {
    std::int64_t epoch_ns;
    std::vector<std::pair<const char*, const char*>> times;
  };
  const Case cases[] = {
      {1000000000, {{"1700000000", "1700000000"}, {"1700003600", "1700003600"}}},
      {1000000000, {{"1700000000.5", "1700000000.5"}, {"1700000001", "1700000001"}}},
      {1000000, {{"1700000000123", "1700000000123"}, {"-5", "-5"}}},
      {1000, {{"1700000000123456", "1700000000123456"}}},
      // Kept to the microsecond: the nanoseconds below it are rounded.
      {1,
       {{"1700000000123456000", "1700000000123456000"},
        {"1700000000123456789", "1700000000123457000"}}},
  };
  for (const Case& c : cases) {
    TimeSetting setting;
    setting.epoch_ns = c.epoch_ns;
    TimeCodec codec(ChooseTimeTicks({{24, 1}}, 3600000000), false, setting);
    for (const auto& [in, out] : c.times) {
      double t = 0;
      ASSERT_EQ(codec.Parse(in, &t), nullptr) << in;
      EXPECT_EQ(Formatted(codec, t), out) << in;
    }
    double t = 0;
    EXPECT_NE(codec.Parse("2024-01-01", &t), nullptr);
  }
}

}  // namespace
}  // namespace tdd::host::time_zone_test
