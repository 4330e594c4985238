#include "time_ticks.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "time_codec.h"

namespace tdd::host::time_ticks_test {
namespace {

constexpr std::int64_t kSecond = 1000000;
constexpr std::int64_t k2010 = 1262304000 * kSecond;  // 2010-01-01T00:00:00Z

// A chain of plain counts, as --chain reads it.
std::vector<WindowSpec> Chain(const char* text) {
  std::vector<std::pair<TimeLength, TimeLength>> lengths;
  std::vector<WindowSpec> chain;
  std::int64_t unit_us = 0;
  std::string error;
  EXPECT_TRUE(ParseChain(text, &lengths, &error)) << error;
  EXPECT_TRUE(ResolveChain(lengths, 1, &chain, &unit_us, &error)) << error;
  return chain;
}

// The finest tick at which the longest width or period still fits in 32
// bits; the grid is the child periods' common multiple.
TEST(ChooseTimeTicks, TakesTheFinestTickTheWidthsAllow) {
  struct Case {
    const char* chain;
    std::int64_t unit_seconds;
    std::int64_t tick_us;
    std::int64_t grid;  // in ticks
  };
  const Case cases[] = {
      {"30:1", 1, 1, 1},                                     // one window: no grid
      {"35:1", 60, 1, 1},                                    // 2.1e9 us fits
      {"36:1", 60, 10, 1},                                   // 2.16e9 us does not
      {"24:1,168:24", 3600, 1000, 24 * 3600000},             // daily grid in ms
      {"24:1,168:24,672:168", 3600, 10000, 168 * 360000},    // 2.4e9 ms do not fit
      {"600000:1", 3600, 60 * kSecond, 1},                   // past 68 years of seconds
      {"2147483647:1", 86400, 86400 * kSecond, 1},           // the unit itself
      {"2000:1000,2000:1999,2000:1997,2000:1993", 1, 1, 0},  // too coarse a grid: the epoch
  };
  for (const Case& c : cases) {
    const std::vector<WindowSpec> chain = Chain(c.chain);
    const TimeTicks ticks = ChooseTimeTicks(chain, c.unit_seconds * 1000000);
    EXPECT_EQ(ticks.tick_us, c.tick_us) << c.chain;
    EXPECT_EQ(ticks.per_unit * ticks.tick_us, c.unit_seconds * kSecond) << c.chain;
    EXPECT_EQ(ticks.grid, c.grid) << c.chain;
    for (const WindowSpec& window : chain) {
      EXPECT_LE(window.width * ticks.per_unit, INT32_MAX) << c.chain;
    }
  }
}

TEST(Micros, RoundFinerFractionsToTheNearestMicrosecond) {
  EXPECT_EQ(ToMicros({10, 499}), 10 * kSecond);
  EXPECT_EQ(ToMicros({10, 500}), 10 * kSecond + 1);
  EXPECT_EQ(ToMicros({10, 999999500}), 11 * kSecond);
  EXPECT_EQ(ToMicros({-1, 1000}), -kSecond + 1);
  for (std::int64_t micros :
       {std::int64_t{0}, -1 * kSecond + 1, k2010 + 7, -62167219200 * kSecond}) {
    EXPECT_EQ(ToMicros(FromMicros(micros)), micros);
  }
  EXPECT_EQ(FromMicros(-1).seconds, -1);
  EXPECT_EQ(FromMicros(-1).nanos, 999999000);
}

// The origin is the grid point at or before the first time, also before
// the epoch, and the epoch when there is no grid.
TEST(OriginFor, IsTheGridPointAtOrBeforeTheFirstTime) {
  const TimeTicks daily{1000, 3600000, 24 * 3600000};
  EXPECT_EQ(OriginFor(k2010 + 7 * kSecond, daily), k2010);
  EXPECT_EQ(OriginFor(k2010, daily), k2010);
  EXPECT_EQ(OriginFor(-1, daily), -86400 * kSecond);
  EXPECT_EQ(OriginFor(k2010 + 5, TimeTicks{1, 1, 1}), k2010 + 5);
  EXPECT_EQ(OriginFor(k2010 + 5, TimeTicks{1, 1, 0}), 0);
}

// Whole ticks are whole doubles, exact across 2^53 of them; other offsets
// come back to the microsecond they were made from within 2^52 us.
TEST(Ticks, ComeBackToTheMicrosecondTheyWereMadeFrom) {
  std::mt19937_64 random(16);
  for (std::int64_t tick :
       {std::int64_t{1}, std::int64_t{10}, std::int64_t{1000}, kSecond, 86400 * kSecond}) {
    std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 53) / tick,
                                                      (std::int64_t{1} << 53) / tick);
    std::uniform_int_distribution<std::int64_t> any(-(std::int64_t{1} << 52),
                                                    std::int64_t{1} << 52);
    for (int i = 0; i < 20000; ++i) {
      const std::int64_t on_tick = whole(random) * tick;
      const double t = ToTicks(on_tick, tick);
      ASSERT_EQ(t, static_cast<double>(on_tick / tick));
      std::int64_t back = 0;
      ASSERT_TRUE(FromTicks(t, tick, &back));
      ASSERT_EQ(back, on_tick) << "tick " << tick;

      const std::int64_t off_tick = any(random);
      ASSERT_TRUE(FromTicks(ToTicks(off_tick, tick), tick, &back));
      ASSERT_EQ(back, off_tick) << "tick " << tick;
    }
  }
  // Offsets past 2^53 us, as between the years 0 and 9999 in milliseconds.
  for (std::int64_t tick : {std::int64_t{1000}, kSecond}) {
    const std::int64_t past = (std::int64_t{1} << 53) / tick * 3 + 1;
    for (std::int64_t ticks : {past, -past - 7, std::int64_t{316000000000000} / tick * 1000}) {
      const std::int64_t offset = ticks * tick;
      ASSERT_GE(offset > 0 ? offset : -offset, std::int64_t{1} << 53);
      const double t = ToTicks(offset, tick);
      EXPECT_EQ(t, static_cast<double>(ticks));
      std::int64_t back = 0;
      ASSERT_TRUE(FromTicks(t, tick, &back));
      EXPECT_EQ(back, offset);
    }
  }
  std::int64_t back = 0;
  EXPECT_FALSE(FromTicks(1e300, 1, &back));
  EXPECT_FALSE(FromTicks(0x1p61, 1000, &back));
}

std::string Formatted(const TimeCodec& codec, double t) {
  char text[TimeCodec::kMaxTimeLength];
  return std::string(text, codec.Format(t, text));
}

// What the codec reads comes back as it was, at the ends of 285 years of
// microseconds and with a fraction finer than the tick.
TEST(TimeCodec, WritesBackTheTimeItRead) {
  struct Case {
    TimeTicks ticks;
    std::vector<std::string> times;  // the first fixes the origin
  };
  const Case cases[] = {
      {{1, 1000000, 1},
       {"0000-01-01T00:00:00.000001", "0284-12-31T23:59:59.999999", "0000-01-01T00:00:00.5"}},
      {{1, 1000000, 1}, {"9715-01-01T00:00:00", "9999-12-31T23:59:59.999999"}},
      {{1000, 3600000, 24 * 3600000},
       {"2010-01-01T00:00:07", "2010-01-01T00:00:07.123456", "2152-06-30T23:59:59.999999",
        "1969-12-31T23:59:59.000001"}},
      {{86400 * kSecond, 1, 1}, {"2010-01-01", "2010-01-02T00:00:00.000001", "1970-01-01"}},
  };
  for (const Case& c : cases) {
    TimeCodec codec(c.ticks, true);
    for (const std::string& time : c.times) {
      double t = 0;
      ASSERT_EQ(codec.Parse(time, &t), nullptr) << time;
      EXPECT_EQ(Formatted(codec, t), time) << time;
    }
  }
}

TEST(TimeCodec, KeepsTheColumnsForm) {
  TimeCodec numbers(TimeTicks{}, false);
  double t = 0;
  ASSERT_EQ(numbers.Parse("12.5", &t), nullptr);
  EXPECT_EQ(t, 12.5);
  EXPECT_NE(numbers.Parse("2010-01-01", &t), nullptr);
  EXPECT_EQ(Formatted(numbers, 0.1), "0.1");
  EXPECT_EQ(numbers.AxisValue(12.5), 12.5);

  TimeCodec dates(ChooseTimeTicks({{2, 1}}, 86400000000), true);
  ASSERT_EQ(dates.Parse("2010-01-02", &t), nullptr);
  EXPECT_EQ(t, 0.0);  // the origin
  EXPECT_NE(dates.Parse("14611", &t), nullptr);
  ASSERT_EQ(dates.Parse("2010-01-02T12:00:00", &t), nullptr);
  EXPECT_EQ(Formatted(dates, t), "2010-01-02T12:00:00");
  ASSERT_EQ(dates.Parse("2010-01-03", &t), nullptr);
  EXPECT_EQ(Formatted(dates, t), "2010-01-03");
  EXPECT_EQ(dates.AxisValue(t), 1262476800.0);

  TimeCodec zoned(ChooseTimeTicks({{24, 1}}, 3600000000), true);
  ASSERT_EQ(zoned.Parse("2010-01-01T00:00:00+01:00", &t), nullptr);
  EXPECT_EQ(Formatted(zoned, t), "2009-12-31T23:00:00Z");
}

}  // namespace
}  // namespace tdd::host::time_ticks_test
