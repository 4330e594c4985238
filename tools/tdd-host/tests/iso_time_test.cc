/*
 * Checks the conversion between ISO date text and seconds since 1970 in both directions, and that
 * between day numbers and calendar dates. Parsing is held to tables of accepted and refused text,
 * then to a comparison of two spellings of the same generated date-time. Formatting is compared
 * with literal strings, partly in a chosen order of days, since a date kept from one call could
 * leak into the next. The day numbers are walked one by one beside a calendar counted
 * independently.
 */
#include "iso_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_sequence.h"

namespace tdd::host {
namespace {

constexpr std::int64_t k2010 = 1262304000;  // 2010-01-01T00:00:00Z

// FormatIsoTime returns the number of characters it wrote, and the string is built from that
// length, so the buffer needs no terminating zero.
std::string Format(const IsoTime& time, bool date_form, bool zoned) {
  char text[kMaxIsoTimeLength];
  return std::string(text, FormatIsoTime(time, date_form, zoned, text));
}

TEST(ParseIsoTime, ReadsDatesDateTimesFractionsAndZones) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
    bool date_only;
    bool zoned;
  };
  // An offset is subtracted to reach UTC: 01:00 at -0230 is 03:30Z, hence 3600 + 9000. Fraction
  // digits past the ninth are dropped, not rounded or refused.
  const Case cases[] = {
      {"2010-01-01", k2010, 0, true, false},
      {"2010-01-01T00:00:00", k2010, 0, false, false},
      {"2010-01-01t01:02:03", k2010 + 3723, 0, false, false},
      {"2010-01-01 01:02", k2010 + 3720, 0, false, false},
      {"2010-01-01T01:00:00Z", k2010 + 3600, 0, false, true},
      {"2010-01-01T01:00:00+01:00", k2010, 0, false, true},
      {"2010-01-01T01:00:00-0230", k2010 + 3600 + 9000, 0, false, true},
      {"2010-01-01T01:00:00+01", k2010, 0, false, true},
      {"2010-01-01T00:00:00.5", k2010, 500000000, false, false},
      {"2010-01-01T00:00:00,25Z", k2010, 250000000, false, true},
      {"2010-01-01T00:00:00.1234567891", k2010, 123456789, false, false},
      {"1970-01-01", 0, 0, true, false},
      {"1969-12-31T23:59:59", -1, 0, false, false},
      {"2000-02-29", 951782400, 0, true, false},
      {"0000-01-01", -62167219200, 0, true, false},
      {"9999-12-31T23:59:59", 253402300799, 0, false, false},
  };
  for (const Case& c : cases) {
    IsoTime time;
    // Null means success; otherwise the result is the reason as text. The fields are only worth
    // comparing after a success, so a refusal ends the test here.
    ASSERT_EQ(ParseIsoTime(c.text, &time), nullptr) << c.text;
    EXPECT_EQ(time.seconds, c.seconds) << c.text;
    EXPECT_EQ(time.nanos, c.nanos) << c.text;
    EXPECT_EQ(time.date_only, c.date_only) << c.text;
    EXPECT_EQ(time.zoned, c.zoned) << c.text;
  }
}

TEST(ParseIsoTime, RefusesWhatIsNoDateOrTime) {
  // 1900 is no leap year, being divisible by 100 but not by 400, while 2000-02-29 is accepted
  // above. Hour 24 and second 60 are refused too.
  const char* bad[] = {
      "",
      "2010",
      "2010-1-01",
      "2010/01/01",
      "2010-00-10",
      "2010-13-10",
      "2010-02-29",
      "1900-02-29",
      "2010-04-31",
      "2010-01-01T",
      "2010-01-01T1:00",
      "2010-01-01T24:00:00",
      "2010-01-01T23:60:00",
      "2010-01-01T23:59:60",
      "2010-01-01T00:00:00.",
      "2010-01-01T00:00:00+1",
      "2010-01-01T00:00:00+24:00",
      "2010-01-01T00:00:00+01:60",
      "2010-01-01T00:00:00Zulu",
      "2010-01-01T00:00:00 UTC",
      "2010-01-01x",
  };
  for (const char* text : bad) {
    IsoTime time;
    // A marker value: a refused text must leave the caller's seconds untouched.
    time.seconds = 42;
    EXPECT_NE(ParseIsoTime(text, &time), nullptr) << text;
    EXPECT_EQ(time.seconds, 42) << text;
  }
}

// Date-times with a T, the form of nearly every line, read as the same
// date-time with a space does, field by field, in range or not.
TEST(ParseIsoTime, ReadsTheTFormAsTheSpaceForm) {
  TestSequence next;
  // Gives two digits only for values below 100; the largest passed here is 61.
  auto two = [](std::uint64_t v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
  };
  for (int i = 0; i < 50000; ++i) {
    // Years run from 1000 to 9999, so they have four digits and the separator falls at index 10.
    const std::string year = std::to_string(1000 + next() % 9000);
    // Each range reaches just past the valid one, such as months 0 to 13 and hours 0 to 25, so
    // both good and bad fields occur.
    std::string rest = two(next() % 14) + "-" + two(next() % 33) + "T" + two(next() % 26) + ":" +
                       two(next() % 62) + ":" + two(next() % 62);
    // One line in fifty gets a character overwritten, possibly the T itself. In that case the two
    // forms below stay identical.
    if (i % 50 == 0) rest[next() % rest.size()] = "x9:-"[next() % 4];
    const std::string t_form = year + "-" + rest;
    std::string space_form = t_form;
    if (space_form[10] == 'T') space_form[10] = ' ';
    // Both start from the same unlikely values, so a field that only one of the two readings sets
    // shows up as a difference.
    IsoTime read{1, 2, true, true};
    IsoTime general{1, 2, true, true};
    const char* reason = ParseIsoTime(t_form, &read);
    const char* general_reason = ParseIsoTime(space_form, &general);
    ASSERT_EQ(reason == nullptr, general_reason == nullptr) << t_form;
    if (reason != nullptr) {
      if (space_form[10] == ' ') {
        ASSERT_STREQ(reason, general_reason) << t_form;
      }
      continue;
    }
    ASSERT_EQ(read.seconds, general.seconds) << t_form;
    ASSERT_EQ(read.nanos, general.nanos) << t_form;
    ASSERT_EQ(read.date_only, general.date_only) << t_form;
    ASSERT_EQ(read.zoned, general.zoned) << t_form;
  }
}

TEST(FormatIsoTime, WritesDatesMidnightsFractionsAndZones) {
  EXPECT_EQ(Format({k2010, 0}, true, false), "2010-01-01");
  EXPECT_EQ(Format({k2010, 0}, false, false), "2010-01-01T00:00:00");
  // The date form applies only at midnight without a fraction; any other time is written in full
  // despite the flag. A bare date also carries no Z, even when zoned.
  EXPECT_EQ(Format({k2010 + 3600, 0}, true, false), "2010-01-01T01:00:00");
  EXPECT_EQ(Format({k2010, 0}, true, true), "2010-01-01");
  EXPECT_EQ(Format({k2010 + 86399, 0}, false, true), "2010-01-01T23:59:59Z");
  EXPECT_EQ(Format({k2010, 500000000}, true, false), "2010-01-01T00:00:00.5");
  EXPECT_EQ(Format({k2010, 1}, false, false), "2010-01-01T00:00:00.000000001");
  // Negative seconds must round down to the day before, not towards zero.
  EXPECT_EQ(Format({-1, 0}, false, false), "1969-12-31T23:59:59");
  EXPECT_EQ(Format({-62167219200, 0}, true, false), "0000-01-01");
}

// The date of the row before is kept: days that come back, the epoch's
// day first, and neighbouring days each get their own date.
TEST(FormatIsoTime, WritesEachDayItsOwnDateInAnyOrder) {
  EXPECT_EQ(Format({0, 0}, false, false), "1970-01-01T00:00:00");
  EXPECT_EQ(Format({86399, 0}, false, false), "1970-01-01T23:59:59");
  EXPECT_EQ(Format({86400, 0}, false, false), "1970-01-02T00:00:00");
  EXPECT_EQ(Format({-86400, 0}, false, false), "1969-12-31T00:00:00");
  EXPECT_EQ(Format({k2010 + 7, 0}, false, false), "2010-01-01T00:00:07");
  EXPECT_EQ(Format({1, 0}, false, false), "1970-01-01T00:00:01");
  EXPECT_EQ(Format({k2010 - 1, 0}, false, false), "2009-12-31T23:59:59");
}

TEST(CivilDays, RoundTripEveryDayFromYear0To9999) {
  const std::int64_t first = DaysFromCivil(0, 1, 1);
  const std::int64_t last = DaysFromCivil(9999, 12, 31);
  std::int64_t year = 0;
  int month = 1, day = 1;
  // The asserts end the walk at the first wrong day, rather than reporting a failure for each
  // later one.
  for (std::int64_t days = first; days <= last; ++days) {
    std::int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    ASSERT_EQ(y, year);
    ASSERT_EQ(m, month);
    ASSERT_EQ(d, day);
    ASSERT_EQ(DaysFromCivil(y, m, d), days);
    // The next calendar day, counted by hand.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Year 0 counts as a leap year, since it is divisible by 400.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The bool adds one day to February in leap years: in 2000, day 28 is below 29 and moves to
    // 29, and day 29 then falls through to 1 March.
    if (day < kDays[month - 1] + (month == 2 && leap)) {
      ++day;
    } else if (month < 12) {
      ++month;
      day = 1;
    } else {
      ++year;
      month = 1;
      day = 1;
    }
  }
}

}  // namespace
}  // namespace tdd::host
