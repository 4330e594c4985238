// End-to-end: times as a data person has them: durations in --chain, epoch
// counts written back as such, local times of a zone across its clock
// changes, and the time column's form held to the first line's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "program_cases.h"
#include "run_program.h"

namespace tdd::host::testing::times_e2e_test {
namespace {

using ::testing::HasSubstr;

// TDD_HOST_PROGRAM has to be defined when this file compiles, as something a std::string can be
// built from. The tests here start that program through RunProgram or ExpectOutputs and judge it
// by exit status and text, not by calling the library.
const std::string kProgram = TDD_HOST_PROGRAM;

// The lines lie 0, 60, 90 and 180 seconds after the first, so that some gaps equal a window's
// width exactly. With 90s the first line is just out at 00:01:30 (count 2); with 2 minutes it is
// still in there (count 3), and the line of 00:01:00 is just out at 00:03:00, leaving (3 + 4) / 2
// = 3.5.
const std::string kMinutes =
    "time,v\n2010-01-01T00:00:00,1\n2010-01-01T00:01:00,2\n2010-01-01T00:01:30,3\n"
    "2010-01-01T00:03:00,4\n";

// A row at time t covers the items later than t minus the width, up to and including t. In the
// day's window over epoch seconds, 1700086399 is 86399 s after the first line and still counts it;
// 1700086400 is 86400 s after it and does not, so its mean is (2 + 3 + 4) / 3 = 3.
TEST(TimeOptions, DurationsAndEpochCountsMakeTheWindows) {
  // In the two-level case level 1 takes level 0's means, not the items: 3.25 at 04:00 is (2.5 + 4)
  // / 2, and its row comes before level 0's of the same time. The 4000w case needs its size:
  // 2419200000 s do not fit in 32 bits, so the tick is a minute, and 120 read as ticks would be
  // two hours and keep b's chain. Station a goes on with count 2 over the same 3 minutes because
  // no other key had moved ahead of it.
  const RunCase cases[] = {
      {"90 seconds, a window's width exclusive",
       {"--chain", "90s:1s"},
       kMinutes,
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T00:01:00,2,1.5\n"
       "0,2010-01-01T00:01:30,2,2.5\n0,2010-01-01T00:03:00,1,4\n"},
      {"a plain width in --unit beside a duration",
       {"--chain", "2:1m", "--unit", "min"},
       kMinutes,
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T00:01:00,2,1.5\n"
       "0,2010-01-01T00:01:30,3,2\n0,2010-01-01T00:03:00,2,3.5\n"},
      {"hours and days as durations, whatever --unit is",
       {"--chain", "2h:1h,1d:2h", "--unit", "min"},
       "time,v\n2010-01-01T00:00:00,1\n2010-01-01T01:00:00,2\n2010-01-01T02:00:00,3\n"
       "2010-01-01T04:00:00,4\n",
       // The same rows as --chain 2:1,24:2 --unit h.
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T01:00:00,2,1.5\n"
       "1,2010-01-01T02:00:00,1,2.5\n0,2010-01-01T02:00:00,2,2.5\n1,2010-01-01T04:00:00,2,3.25\n"
       "0,2010-01-01T04:00:00,1,4\n"},
      {"epoch seconds with --unit h: a day's window",
       {"--epoch", "s", "--unit", "h", "--chain", "24:1"},
       "time,v\n1700000000,1\n1700003600,2\n1700086399,3\n1700086400,4\n",
       "level,time,count,v\n0,1700000000,1,1\n0,1700003600,2,1.5\n0,1700086399,3,2\n"
       "0,1700086400,3,3\n"},
      {"epoch milliseconds and a minute's window, written back in milliseconds",
       {"--epoch", "ms", "--chain", "1m:1s"},
       "time,v\n0,1\n30000,2\n59999,3\n60000,4\n",
       "level,time,count,v\n0,0,1,1\n0,30000,2,1.5\n0,59999,3,2\n0,60000,3,3\n"},
      {"epoch seconds with a fraction stay decimal",
       {"--epoch", "s", "--chain", "1m:1s"},
       "time,v\n0.5,1\n60.5,2\n",
       "level,time,count,v\n0,0.5,1,1\n0,60.5,1,2\n"},
      {"epoch microseconds",
       {"--epoch", "us", "--chain", "1ms:1us"},
       "time,v\n1700000000000000,1\n1700000000000999,2\n1700000000001000,3\n",
       "level,time,count,v\n0,1700000000000000,1,1\n0,1700000000000999,2,1.5\n"
       "0,1700000000001000,2,2.5\n"},
      {"epoch nanoseconds, kept to the microsecond",
       {"--epoch", "ns", "--chain", "1s:1s"},
       "time,v\n1700000000123456789,1\n1700000001123457000,2\n",
       "level,time,count,v\n0,1700000000123457000,1,1\n0,1700000001123457000,1,2\n"},
      {"--key-idle counts --unit, not the chain's ticks of a minute",
       {"--chain", "4000w:4000w", "--unit", "s", "--key", "k", "--key-idle", "120"},
       "t,k,v\n2024-01-01T00:00:00,a,1\n2024-01-01T00:00:00,b,1\n2024-01-01T00:03:00,a,2\n"
       "2024-01-01T00:03:30,b,3\n",
       // b is 3 minutes behind a when its second line comes: a new chain.
       "k,level,time,count,v\na,0,2024-01-01T00:00:00,1,1\nb,0,2024-01-01T00:00:00,1,1\n"
       "a,0,2024-01-01T00:03:00,2,1.5\nb,0,2024-01-01T00:03:30,1,3\n"},
      {"numbers without --epoch and plain widths: used as they are",
       {"--chain", "2:1", "--unit", "h"},
       "time,v\n0,1\n1,2\n2,3\n",
       "level,time,count,v\n0,0,1,1\n0,1,2,1.5\n0,2,2,2.5\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);
}

// Widths are measured in elapsed time and the offsets show it. In New York 04:00-04:00 is 08:00Z,
// so a 3h window reaches back to just after 05:00Z: it drops the midnight line (05:00Z) and holds
// 06:00Z, 07:00Z and 08:00Z, with mean 3, although four hours lie between the two on the clocks.
TEST(TimeOptions, ZonesTakeLocalTimesAndWriteTheirOffsets) {
  // Berlin's 02:30 is taken at +02:00, which is 00:30Z, and 03:30+01:00 is 02:30Z: exactly 2 hours
  // later, so the 2h window holds one item. With dates, 30 to 31 March is a full 24 hours and
  // drops the older line, while 31 March to 1 April is 23 hours and keeps it, giving (2 + 3) / 2 =
  // 2.5. Zoned input keeps its instant and changes its form: 12:00Z is written as 13:00+01:00.
  const RunCase cases[] = {
      {"a 3-hour window over New York's spring change holds 2 real hours",
       {"--tz", "America/New_York", "--chain", "3h:1h"},
       "time,v\n2024-03-10T00:00:00,1\n2024-03-10T01:00:00,2\n2024-03-10T03:00:00,3\n"
       "2024-03-10T04:00:00,4\n",
       "level,time,count,v\n0,2024-03-10T00:00:00-05:00,1,1\n0,2024-03-10T01:00:00-05:00,2,1.5\n"
       "0,2024-03-10T03:00:00-04:00,3,2\n0,2024-03-10T04:00:00-04:00,3,3\n"},
      {"Berlin's autumn change: the repeated 02:30 at its first occurrence",
       {"--tz", "Europe/Berlin", "--chain", "2h:1h"},
       "time,v\n2024-10-27T01:30:00,1\n2024-10-27T02:30:00,2\n2024-10-27T03:30:00,3\n",
       "level,time,count,v\n0,2024-10-27T01:30:00+02:00,1,1\n0,2024-10-27T02:30:00+02:00,2,1.5\n"
       "0,2024-10-27T03:30:00+01:00,1,3\n"},
      {"zoned times are written on the zone's clocks",
       {"--tz", "Europe/Berlin", "--chain", "1:1"},
       "time,v\n2024-01-01T12:00:00Z,1\n2024-07-01T12:00:00+02:00,2\n",
       "level,time,count,v\n0,2024-01-01T13:00:00+01:00,1,1\n0,2024-07-01T12:00:00+02:00,1,2\n"},
      {"dates are the zone's midnights, days of 23 hours included",
       {"--tz", "Europe/Berlin", "--chain", "24h:1h"},
       "date,v\n2024-03-30,1\n2024-03-31,2\n2024-04-01,3\n",
       "level,time,count,v\n0,2024-03-30,1,1\n0,2024-03-31,1,2\n0,2024-04-01,2,2.5\n"},
      {"UTC is the times as they are",
       {"--tz", "UTC", "--chain", "1:1"},
       "time,v\n2024-01-01T12:00:00,1\n",
       "level,time,count,v\n0,2024-01-01T12:00:00,1,1\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);
}

// Every parser and worker looks zones up on its own clocks: keyed runs over
// a clock change give the same rows on one thread and on several.
TEST(TimeOptions, ZonedKeyedRunsAreTheSameOnEveryThreadCount) {
  std::string input = "time,station,v\n";
  // The counter is elapsed time, not the clock's: 118 is written as 01:58 and 120 as 03:00, two
  // real minutes apart. A time within the skipped hour would be a bad line and end the run with
  // status 1.
  for (int minute = 0; minute < 6 * 60; minute += 2) {
    // Berlin's clocks skip 02:00 to 03:00 on 2024-03-31: the lines run
    // from 00:00 to 06:58 without that hour.
    const int hour = minute / 60 >= 2 ? minute / 60 + 1 : minute / 60;
    // The text takes 19 characters and its terminating null, so 32 bytes leave room.
    char time[32];
    std::snprintf(time, sizeof time, "2024-03-31T%02d:%02d:00", hour, minute % 60);
    // Steps of 2 taken modulo 3 go through 0, 2, 1, so the stations come in the order a, c, b and
    // each gets a line every 6 minutes. A step divisible by 3 would leave a single station and
    // nothing to spread over threads.
    input += std::string(time) + "," + "abc"[minute % 3] + "," + std::to_string(minute) + "\n";
  }
  // Both entries are an option followed by its value; the checks below use windows[0], the option,
  // to tell which of the two failed.
  for (const std::vector<std::string>& windows : {std::vector<std::string>{"--chain", "1h:1m"},
                                                  std::vector<std::string>{"--buckets", "1h"}}) {
    std::vector<std::string> args = windows;
    // The thread count has to stay the last argument, because the second run replaces args.back()
    // and leaves everything else alike.
    args.insert(args.end(), {"--tz", "Europe/Berlin", "--key", "station", "--threads", "1"});
    const ProgramResult one = RunProgram(kProgram, args, input);
    ASSERT_EQ(one.status, 0) << one.err;
    // Equal outputs alone would also pass if both runs had the same wrong offset. Minute 120 is
    // station a's line at 03:00, the first after the change, and must carry summer time's +02:00.
    EXPECT_THAT(one.out, HasSubstr("T03:00:00+02:00")) << windows[0];
    args.back() = "4";
    const ProgramResult four = RunProgram(kProgram, args, input);
    ASSERT_EQ(four.status, 0) << four.err;
    // The whole text is compared, so the order of the rows among the stations has to match too,
    // not just their values.
    EXPECT_EQ(four.out, one.out) << windows[0];
  }
}

// Each refusal: the exit status and what the message must say. A bad line
// is one under --skip-bad too: skipped, counted, the rest written.
TEST(TimeOptions, RefusalsSayWhatToGive) {
  // Two kinds of refusal share this table. Status 2 is for options that cannot be used, by
  // themselves or with the input's first time; status 1 is for a bad line further down, and those
  // cases are run again with --skip-bad.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* message;
    std::string skipped_out;  // with --skip-bad added; empty: not a bad line
  };
  // The values are 1, 2 and 3, so the mean is 2 with or without the refused middle line. It is the
  // count of 2 in the expected row that shows the line was left out.
  const std::string zone_mix =
      "time,v\n2024-01-01T00:00:00,1\n2024-01-01T01:00:00Z,2\n2024-01-01T02:00:00,3\n";
  const Case cases[] = {
      {"durations over numbers without --epoch",
       {"--chain", "24h:1h"},
       "time,v\n0,1\n",
       2,
       "a numeric time with durations and no --epoch",
       ""},
      {"an unknown zone",
       {"--tz", "Europe/Atlantis", "--chain", "1:1"},
       "time,v\n0,1\n",
       2,
       "no time zone \"Europe/Atlantis\"",
       ""},
      {"a duration finer than the microsecond",
       {"--chain", "1500ns:1us"},
       "time,v\n2024-01-01T00:00:00,1\n",
       2,
       "not a whole number of microseconds",
       ""},
      {"an unknown unit",
       {"--chain", "24y:1h"},
       "time,v\n2024-01-01T00:00:00,1\n",
       2,
       "unknown unit",
       ""},
      {"a bad --epoch",
       {"--epoch", "min", "--chain", "1:1"},
       "time,v\n0,1\n",
       2,
       "--epoch must be s, ms, us or ns",
       ""},
      {"a zoned time after an unzoned first one",
       {"--chain", "3:1"},
       zone_mix,
       1,
       ":3: column 1 (time): \"2024-01-01T01:00:00Z\": a time with a zone, but the first time had "
       "none",
       "level,time,count,v\n0,2024-01-01T00:00:00,1,1\n0,2024-01-01T02:00:00,2,2\n"},
      {"an unzoned time after a zoned first one",
       {"--chain", "3:1"},
       "time,v\n2024-01-01T00:00:00Z,1\n2024-01-01T01:00:00,2\n",
       1,
       "a time without a zone, but the first time had one",
       "level,time,count,v\n0,2024-01-01T00:00:00Z,1,1\n"},
      {"a local time that the clocks skip",
       {"--tz", "America/New_York", "--chain", "3h:1h"},
       "time,v\n2024-03-10T01:00:00,1\n2024-03-10T02:30:00,2\n2024-03-10T03:00:00,3\n",
       1,
       ":3: column 1 (time): \"2024-03-10T02:30:00\": a local time that a clock change of --tz "
       "skips",
       "level,time,count,v\n0,2024-03-10T01:00:00-05:00,1,1\n0,2024-03-10T03:00:00-04:00,2,2\n"},
      {"an ISO time among epoch counts",
       {"--epoch", "s", "--chain", "1h:1h"},
       "time,v\n0,1\n2024-01-01T00:00:00,2\n",
       1,
       "an ISO time, but the first time was a number",
       "level,time,count,v\n0,0,1,1\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, c.args, c.input);
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.what;
    // The status 2 cases end here: --skip-bad is about lines, and these runs fail on their options
    // or on how the options suit the time column.
    if (c.skipped_out.empty()) continue;
    std::vector<std::string> args = c.args;
    args.push_back("--skip-bad");
    const ProgramResult skipped = RunProgram(kProgram, args, c.input);
    // Skipping turns the exit status from 1 to 0, so the notice on the error stream is what still
    // tells of the loss. The cases that get here have one bad line apiece, which the count in that
    // notice relies on.
    EXPECT_EQ(skipped.status, 0) << c.what << ": " << skipped.err;
    EXPECT_EQ(skipped.out, c.skipped_out) << c.what;
    EXPECT_THAT(skipped.err, HasSubstr("skipped 1 bad line")) << c.what;
  }
}

// A saved state keeps the epoch counts' origin and form and the zone: the
// run that goes on writes what one run would, and one with another zone or
// epoch unit is refused.
TEST(TimeOptions, ASavedStateKeepsTheTimes) {
  const std::string dir = TestDir();
  // Shared by the saving, the resuming and the unbroken run, so that these differ in nothing but
  // the state options and the input.
  const std::vector<std::string> args = {"--epoch",       "s",       "--tz",
                                         "Europe/Berlin", "--chain", "24h:1h,2d:1d"};
  const std::string first = "time,v\n1700000000,1\n1700003600,2\n";
  // 1700090000 is exactly 86400 s after 1700003600, the last time before the save, which puts that
  // item just outside the 24h window. If the restored state placed it even slightly later, it
  // would still be inside and the row's count would change.
  const std::string rest = "time,v\n1700090000,3\n1700190000,4\n";
  std::vector<std::string> save = args;
  save.insert(save.end(), {"--save-state", dir + "/state"});
  const ProgramResult saved = RunProgram(kProgram, save, first);
  ASSERT_EQ(saved.status, 0) << saved.err;
  std::vector<std::string> resume = args;
  resume.insert(resume.end(), {"--resume-state", dir + "/state"});
  const ProgramResult resumed = RunProgram(kProgram, resume, rest);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // The 7 is the length of "time,v\n": the second part brings its own header, which must not turn
  // up as a line in the middle of the joined input. A different header in rest needs a different
  // number here.
  const ProgramResult whole = RunProgram(kProgram, args, first + rest.substr(7));
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The resumed run writes a header as well, so its output is joined from after its first newline.
  // Without that cut the text would have a second header in the middle and could not equal the
  // unbroken run's.
  EXPECT_EQ(saved.out + resumed.out.substr(resumed.out.find('\n') + 1), whole.out);

  // Both values are valid in themselves, as other tests here run with them, so the refusal must
  // come from comparing them with what the state holds. The expected text names the option and the
  // saved value.
  for (const auto& [option, value, shown] :
       {std::tuple{"--tz", "America/New_York", "--tz: saved with Europe/Berlin"},
        std::tuple{"--epoch", "ms", "--epoch: saved with s, this run has ms"}}) {
    std::vector<std::string> other = resume;
    other.insert(other.end(), {option, value});  // the last one given holds
    const ProgramResult refused = RunProgram(kProgram, other, rest);
    // Status 2, as for unusable options: the mismatch is not counted as a bad line of the input.
    EXPECT_EQ(refused.status, 2) << option;
    EXPECT_THAT(refused.err, HasSubstr(shown)) << option;
  }
}

// Buckets against pandas 1.5: each expected table is pandas' output for
// the same file (df = pd.read_csv(f, parse_dates=["time"],
// index_col="time")), its time column written as tdd-host writes times and
// a count column of the items in the bucket (df.resample(D).size()).
const std::string kReadings =
    "time,temp,rain\n2024-03-29T22:00:00,4.5,0\n2024-03-30T01:30:00,3.0,\n"
    "2024-03-30T09:15:00,8.25,1.5\n2024-03-30T23:59:59,5.0,0.5\n2024-03-31T00:00:00,4.0,\n"
    "2024-03-31T12:00:00,,2\n2024-04-02T06:00:00,7.5,0\n2024-04-02T18:45:00,9.0,3\n";

// Unzoned, so the same lines are local times of whichever --tz a case gives. None falls between
// 02:00 and 03:00 on 31 March, which Berlin's clocks skip.
const std::string kNight =
    "time,v\n2024-03-30T22:10:00,1\n2024-03-30T23:50:00,2\n2024-03-31T01:10:00,3\n"
    "2024-03-31T04:20:00,4\n";

// A bucket holds the times from its start up to, but not including, the next start. Its count is
// of lines, while the aggregates leave out blank cells: 30 March has 3 lines, yet rain is (1.5 +
// 0.5) / 2 = 1. A bucket without lines between two others is still written, with count 0 and blank
// values, or 0 under --agg count.
TEST(Buckets, AgreeWithPandasResample) {
  // Starts are counted from the epoch: 29 March 2024 is day 19811, an odd number, so its two-day
  // bucket opens on the 28th. Under --tz, hours and days differ. A 2h bucket is two real hours, so
  // the one after 00:00+01:00 opens at 03:00+02:00. A 1d bucket runs from midnight to midnight: 31
  // March in Berlin has 23 hours and mean (2 + 3 + 4 + 5) / 4 = 3.5, where a fixed 24 hours would
  // also take the line at 00:30 of the next day.
  const RunCase cases[] = {
      // df.resample("1D").mean()
      {"daily means, an empty day between",
       {"--buckets", "1d"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T00:00:00,1,4.5,0\n"
       "0,2024-03-30T00:00:00,3,5.416666666666667,1\n0,2024-03-31T00:00:00,2,4,2\n"
       "0,2024-04-01T00:00:00,0,,\n0,2024-04-02T00:00:00,2,8.25,1.5\n"},
      // df.resample("1D").sum(min_count=1): the default min_count=0 writes
      // 0.0 for the empty day.
      {"daily sums",
       {"--buckets", "1d", "--agg", "sum"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T00:00:00,1,4.5,0\n"
       "0,2024-03-30T00:00:00,3,16.25,2\n0,2024-03-31T00:00:00,2,4,2\n"
       "0,2024-04-01T00:00:00,0,,\n0,2024-04-02T00:00:00,2,16.5,3\n"},
      // df.resample("1D").count()
      {"daily counts: 0 for the empty day",
       {"--buckets", "24h", "--agg", "count"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T00:00:00,1,1,1\n"
       "0,2024-03-30T00:00:00,3,3,2\n0,2024-03-31T00:00:00,2,1,1\n"
       "0,2024-04-01T00:00:00,0,0,0\n0,2024-04-02T00:00:00,2,2,2\n"},
      // df.resample("1D").min()
      {"daily minima",
       {"--buckets", "1d", "--agg", "min"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T00:00:00,1,4.5,0\n"
       "0,2024-03-30T00:00:00,3,3,0.5\n0,2024-03-31T00:00:00,2,4,2\n"
       "0,2024-04-01T00:00:00,0,,\n0,2024-04-02T00:00:00,2,7.5,0\n"},
      // df.resample("1D").max()
      {"daily maxima",
       {"--buckets", "1", "--unit", "d", "--agg", "max"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T00:00:00,1,4.5,0\n"
       "0,2024-03-30T00:00:00,3,8.25,1.5\n0,2024-03-31T00:00:00,2,4,2\n"
       "0,2024-04-01T00:00:00,0,,\n0,2024-04-02T00:00:00,2,9,3\n"},
      // df.resample("6h").mean(): a time on a bucket's start opens it.
      {"six-hour means",
       {"--buckets", "6h"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T18:00:00,1,4.5,0\n0,2024-03-30T00:00:00,1,3,\n"
       "0,2024-03-30T06:00:00,1,8.25,1.5\n0,2024-03-30T12:00:00,0,,\n"
       "0,2024-03-30T18:00:00,1,5,0.5\n0,2024-03-31T00:00:00,1,4,\n0,2024-03-31T06:00:00,0,,\n"
       "0,2024-03-31T12:00:00,1,,2\n0,2024-03-31T18:00:00,0,,\n0,2024-04-01T00:00:00,0,,\n"
       "0,2024-04-01T06:00:00,0,,\n0,2024-04-01T12:00:00,0,,\n0,2024-04-01T18:00:00,0,,\n"
       "0,2024-04-02T00:00:00,0,,\n0,2024-04-02T06:00:00,1,7.5,0\n0,2024-04-02T12:00:00,0,,\n"
       "0,2024-04-02T18:00:00,1,9,3\n"},
      // df.resample("2D", origin="epoch").mean(): the default origin,
      // start_day, would start at 2024-03-29.
      {"two-day means from the epoch",
       {"--buckets", "2d"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-28T00:00:00,1,4.5,0\n"
       "0,2024-03-30T00:00:00,5,5.0625,1.3333333333333333\n"
       "0,2024-04-01T00:00:00,2,8.25,1.5\n"},
      // df.resample("7h", origin="epoch").mean()
      {"seven-hour means from the epoch",
       {"--buckets", "7h"},
       kReadings,
       "level,time,count,temp,rain\n0,2024-03-29T18:00:00,1,4.5,0\n0,2024-03-30T01:00:00,1,3,\n"
       "0,2024-03-30T08:00:00,1,8.25,1.5\n0,2024-03-30T15:00:00,0,,\n"
       "0,2024-03-30T22:00:00,2,4.5,0.5\n0,2024-03-31T05:00:00,0,,\n"
       "0,2024-03-31T12:00:00,1,,2\n0,2024-03-31T19:00:00,0,,\n0,2024-04-01T02:00:00,0,,\n"
       "0,2024-04-01T09:00:00,0,,\n0,2024-04-01T16:00:00,0,,\n0,2024-04-01T23:00:00,0,,\n"
       "0,2024-04-02T06:00:00,1,7.5,0\n0,2024-04-02T13:00:00,1,9,3\n"},
      // df.tz_localize("Asia/Kolkata").resample("1h").mean(): hours of
      // the zone's clocks, half past the hours of UTC.
      {"hourly means on Kolkata's clocks",
       {"--buckets", "1h", "--tz", "Asia/Kolkata"},
       kNight,
       "level,time,count,v\n0,2024-03-30T22:00:00+05:30,1,1\n0,2024-03-30T23:00:00+05:30,1,2\n"
       "0,2024-03-31T00:00:00+05:30,0,\n0,2024-03-31T01:00:00+05:30,1,3\n"
       "0,2024-03-31T02:00:00+05:30,0,\n0,2024-03-31T03:00:00+05:30,0,\n"
       "0,2024-03-31T04:00:00+05:30,1,4\n"},
      // df.tz_localize("Europe/Berlin").resample("2h").mean(): two real
      // hours each from the first day's midnight, across the spring change.
      {"two-hour means across Berlin's spring change",
       {"--buckets", "2h", "--tz", "Europe/Berlin"},
       kNight,
       "level,time,count,v\n0,2024-03-30T22:00:00+01:00,2,1.5\n0,2024-03-31T00:00:00+01:00,1,3\n"
       "0,2024-03-31T03:00:00+02:00,1,4\n"},
      // df.tz_localize("Europe/Berlin").resample("1D").mean(): the day of
      // 23 hours holds 00:30 to 23:30 local.
      {"daily means at Berlin's midnights across its spring change",
       {"--buckets", "1d", "--tz", "Europe/Berlin"},
       "time,v\n2024-03-30T23:30:00,1\n2024-03-31T00:30:00,2\n2024-03-31T01:59:00,3\n"
       "2024-03-31T03:00:00,4\n2024-03-31T23:30:00,5\n2024-04-01T00:30:00,6\n"
       "2024-04-03T12:00:00,7\n",
       "level,time,count,v\n0,2024-03-30T00:00:00+01:00,1,1\n0,2024-03-31T00:00:00+01:00,4,3.5\n"
       "0,2024-04-01T00:00:00+02:00,1,6\n0,2024-04-02T00:00:00+02:00,0,\n"
       "0,2024-04-03T00:00:00+02:00,1,7\n"},
      // df.tz_localize("America/Havana").resample("1D").mean(): the clocks
      // skip the midnight of 2024-03-10, whose day starts at 01:00.
      {"a day whose midnight the clocks skip",
       {"--buckets", "1d", "--tz", "America/Havana"},
       "time,v\n2024-03-09T12:00:00,1\n2024-03-10T01:30:00,2\n2024-03-11T00:00:00,3\n",
       "level,time,count,v\n0,2024-03-09T00:00:00-05:00,1,1\n0,2024-03-10T01:00:00-04:00,1,2\n"
       "0,2024-03-11T00:00:00-04:00,1,3\n"},
      // pd.to_datetime(df.index, unit="s"), then resample("1h").mean()
      {"hourly buckets of epoch seconds, labelled in seconds",
       {"--buckets", "1h", "--epoch", "s"},
       "time,v\n1700000000,1\n1700001000,2\n1700003600,3\n1700010000,4\n",
       "level,time,count,v\n0,1699999200,2,1.5\n0,1700002800,1,3\n0,1700006400,0,\n"
       "0,1700010000,1,4\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);
}

// Every key has buckets of its own, closed by its own lines; the last ones
// at the end of the input, in the order of the keys' last lines.
TEST(Buckets, EachKeyHasItsOwn) {
  // The line of b at 01:15 comes after a's at 02:05, which is in order because times are held
  // against their own key. At the end a's open bucket of 02:00 is written before b's of 01:00,
  // since a's last line came first; sorting by time would swap them. One thread and three must
  // give this same order.
  for (const char* threads : {"1", "3"}) {
    ExpectOutputs(kProgram, {"two stations",
                             {"--buckets", "1h", "--key", "station", "--threads", threads},
                             "time,station,v\n2024-01-01T00:10:00,a,1\n2024-01-01T00:20:00,b,10\n"
                             "2024-01-01T00:50:00,a,2\n2024-01-01T02:05:00,a,3\n"
                             "2024-01-01T01:15:00,b,20\n",
                             "station,level,time,count,v\na,0,2024-01-01T00:00:00,2,1.5\n"
                             "a,0,2024-01-01T01:00:00,0,\nb,0,2024-01-01T00:00:00,1,10\n"
                             "a,0,2024-01-01T02:00:00,1,3\nb,0,2024-01-01T01:00:00,1,20\n"});
  }
}

TEST(Buckets, RefusalsAndBadLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The exit status to expect, except that 0 marks the case that runs over a numeric time
    // column; the loop handles that one apart and expects 2 there.
    int status;
    const char* message;
  };
  const std::string input = "time,v\n2024-01-01T00:00:00,1\n";
  const Case cases[] = {
      {"with --chain", {"--buckets", "1d", "--chain", "1:1"}, 2, "leave out --chain"},
      {"with --emit items", {"--buckets", "1d", "--emit", "items"}, 2, "with --emit items"},
      {"with --order arrival", {"--buckets", "1d", "--order", "arrival"}, 2, "--order arrival"},
      {"a bad width", {"--buckets", "1y"}, 2, "--buckets: \"1y\" is"},
      {"durations over plain numbers", {"--buckets", "1h"}, 0, ""},
  };
  for (const Case& c : cases) {
    const ProgramResult result =
        RunProgram(kProgram, c.args, c.status == 0 ? std::string("time,v\n0,1\n") : input);
    // The width 1h is valid, so this refusal depends on the input: a plain number gives no length
    // for an hour. The message is checked here with its --buckets prefix, and the case's own empty
    // message is not used.
    if (c.status == 0) {
      EXPECT_EQ(result.status, 2) << c.what;
      EXPECT_THAT(result.err, HasSubstr("--buckets: a numeric time with durations and no --epoch"));
      // The general check below would compare the result with the marker 0.
      continue;
    }
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.what;
  }
  // A time that would close more empty buckets than a line may is a bad
  // line: skipped with --skip-bad, the buckets around it as they were.
  const std::string far =
      "time,v\n2024-01-01T00:00:00,1\n2224-01-01T00:00:00,2\n2024-01-01T00:00:30,3\n";
  // The second line is 200 years on, about 6.3 thousand million buckets of a second, far past the
  // limit of 1000000. The run stops there with status 1, the status of a bad line.
  const ProgramResult stopped = RunProgram(kProgram, {"--buckets", "1s"}, far);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, HasSubstr(":3: column 1: the time lies more than 1000000 empty"));
  // Minutes instead of seconds, so that the lines at 00:00:00 and 00:00:30 share a bucket; 200
  // years are still about 105 million minutes, so the middle line stays over the limit.
  const ProgramResult skipped = RunProgram(kProgram, {"--buckets", "1m", "--skip-bad"}, far);
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  // Count 2 and mean (1 + 3) / 2 = 2 show that the skipped line neither closed the open bucket nor
  // moved the time on; otherwise the line at 00:00:30 would have come too late for it.
  EXPECT_EQ(skipped.out, "level,time,count,v\n0,2024-01-01T00:00:00,2,2\n");
}

}  // namespace
}  // namespace tdd::host::testing::times_e2e_test
