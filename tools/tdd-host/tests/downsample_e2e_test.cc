// End-to-end: what a user of tdd-host as a downsampler relies on: the
// input's own times in the output, the order rule, missing-value tokens,
// the aggregation and output options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program_cases.h"
#include "run_program.h"

namespace tdd::host::testing::downsample_e2e_test {
namespace {

using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;

// Times come back exactly as they were read, to the microsecond, whatever
// the unit and however wide the windows.
TEST(ExactTimes, EveryTimeWrittenIsTheOneRead) {
  const RunCase cases[] = {
      {"seconds, hour units",
       {"--chain", "24:1"},
       "time,v\n2010-01-01T00:00:00,1\n2010-01-01T00:00:07,2\n2010-01-01T00:00:59,3\n",
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T00:00:07,2,1.5\n"
       "0,2010-01-01T00:00:59,3,2\n"},
      {"seconds, day units",
       {"--chain", "2:1", "--unit", "d"},
       "time,v\n2010-01-01T00:00:07,1\n2010-01-01T00:59:59,2\n",
       "level,time,count,v\n0,2010-01-01T00:00:07,1,1\n0,2010-01-01T00:59:59,2,1.5\n"},
      {"milliseconds and microseconds",
       {"--chain", "60:1", "--unit", "s"},
       "time,v\n2010-01-01T00:00:00.001Z,1\n2010-01-01T00:00:00.999Z,2\n"
       "2010-01-01T00:00:01.000001Z,3\n",
       "level,time,count,v\n0,2010-01-01T00:00:00.001Z,1,1\n0,2010-01-01T00:00:00.999Z,2,1.5\n"
       "0,2010-01-01T00:00:01.000001Z,3,2\n"},
      {"microseconds in windows counted in milliseconds",
       {"--chain", "24:1"},
       "time,v\n2010-01-01T00:00:00.000001,1\n2010-06-01T23:59:59.999999,2\n",
       "level,time,count,v\n0,2010-01-01T00:00:00.000001,1,1\n"
       "0,2010-06-01T23:59:59.999999,1,2\n"},
      {"finer fractions rounded to the microsecond",
       {"--chain", "1:1", "--unit", "s"},
       "time,v\n2010-01-01T00:00:00.0000004,1\n2010-01-01T00:00:00.0000005,2\n",
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T00:00:00.000001,2,1.5\n"},
      {"dates into weekly means of daily means",
       {"--chain", "1:1,7:1,14:7", "--unit", "d"},
       "date,v\n2010-01-01,1\n2010-01-02,2\n2010-01-03,3\n2010-01-04,4\n2010-01-05,5\n"
       "2010-01-06,6\n2010-01-07,7\n2010-01-08,8\n",
       // A child's rows come before its parent's; the weekly mean is handed
       // on at the first grid point a week past the first time, from the
       // epoch's Thursdays.
       "level,time,count,v\n1,2010-01-01,1,1\n0,2010-01-01,1,1\n1,2010-01-02,2,1.5\n"
       "0,2010-01-02,1,2\n1,2010-01-03,3,2\n0,2010-01-03,1,3\n1,2010-01-04,4,2.5\n"
       "0,2010-01-04,1,4\n1,2010-01-05,5,3\n0,2010-01-05,1,5\n1,2010-01-06,6,3.5\n"
       "0,2010-01-06,1,6\n2,2010-01-07,1,4\n1,2010-01-07,7,4\n0,2010-01-07,1,7\n"
       "1,2010-01-08,7,5\n0,2010-01-08,1,8\n"},
      {"285 years of microseconds",
       {"--chain", "1:1", "--unit", "s"},
       "time,v\n1800-01-01T00:00:00.000001,1\n2084-12-31T23:59:59.999999,2\n",
       "level,time,count,v\n0,1800-01-01T00:00:00.000001,1,1\n"
       "0,2084-12-31T23:59:59.999999,1,2\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);
}

// A time in January 2010, millis after its start, as the output writes it.
std::string JanuaryTime(std::int64_t millis) {
  const std::int64_t seconds = millis / 1000;
  char text[40];
  std::snprintf(text, sizeof text, "2010-01-%02lldT%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(1 + seconds / 86400),
                static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(millis % 1000));
  std::string time = text;
  while (time.back() == '0') time.pop_back();
  if (time.back() == '.') time.pop_back();
  return time;
}

// Through hand-offs and resampling on every level, every time written is
// one of the input's, and the root's rows carry them in order.
TEST(ExactTimes, EveryLevelWritesInputTimes) {
  std::mt19937 random(16);
  std::uniform_int_distribution<std::int64_t> step(0, 10 * 60 * 1000);
  std::vector<std::string> times;
  std::string input = "time,v\n";
  std::int64_t millis = 0;
  for (int i = 0; i < 2000; ++i) {
    // Now and then exactly on the hour, so that the grid is met.
    millis = (i % 7 == 0) ? (millis / 3600000 + 1) * 3600000 : millis + step(random);
    times.push_back(JanuaryTime(millis));
    input += times.back() + "," + std::to_string(i % 10) + "\n";
  }
  const std::set<std::string> known(times.begin(), times.end());
  struct Chain {
    const char* windows;
    std::size_t levels;
  };
  for (const auto& [chain, level_count] : {Chain{"24:1,168:24", 2}, Chain{"6:1,24:2,48:12", 3}}) {
    const ProgramResult result = RunProgram(kProgram, {"--chain", chain}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t root = 0;
    std::set<std::string> levels;
    for (const std::string& line : Lines(result.out)) {
      const std::vector<std::string> cells = Cells(line);
      if (cells[0] == "level") continue;
      ASSERT_EQ(known.count(cells[1]), 1u) << chain << ": " << line;
      levels.insert(cells[0]);
      if (cells[0] == "0") {
        ASSERT_LT(root, times.size());
        EXPECT_EQ(cells[1], times[root++]) << chain;
      }
    }
    EXPECT_EQ(root, times.size()) << chain;
    EXPECT_EQ(levels.size(), level_count) << chain << ": every level wrote rows";
  }
}

// A time earlier than the line before's stops the run naming both lines;
// equal times are fine; --skip-bad skips the line, --order arrival takes it.
TEST(Order, AnEarlierTimeIsABadLineUnlessArrivalOrderIsAsked) {
  const std::string input = "t,v\n0,1\n5,2\n5,3\n3,4\n6,5\n";
  const ProgramResult stopped = RunProgram(kProgram, {"--chain", "10:1"}, input);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, HasSubstr("standard input:5: column 1 (t): \"3\": earlier than the "
                                     "time on line 4"));
  EXPECT_THAT(stopped.err, HasSubstr("--order arrival"));
  EXPECT_EQ(stopped.out, "level,time,count,v\n0,0,1,1\n0,5,2,1.5\n0,5,3,2\n");

  const ProgramResult skipped = RunProgram(kProgram, {"--chain", "10:1", "--skip-bad"}, input);
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "level,time,count,v\n0,0,1,1\n0,5,2,1.5\n0,5,3,2\n0,6,4,2.75\n");

  const ProgramResult arrival =
      RunProgram(kProgram, {"--chain", "10:1", "--order", "arrival"}, input);
  EXPECT_EQ(arrival.status, 0) << arrival.err;
  EXPECT_EQ(arrival.out, "level,time,count,v\n0,0,1,1\n0,5,2,1.5\n0,5,3,2\n0,3,4,2.5\n0,6,5,3\n");

  const ProgramResult iso =
      RunProgram(kProgram, {"--chain", "24:1"},
                 "time,v\n2010-01-01T00:00:00.002,1\n2010-01-01T00:00:00.001,2\n");
  EXPECT_EQ(iso.status, 1);
  EXPECT_THAT(iso.err, HasSubstr("standard input:3: column 1 (time): "
                                 "\"2010-01-01T00:00:00.001\": earlier than the time on line 2"));
}

// The usual spellings of a missing value leave the element unset; --na
// replaces them, and an empty cell is always missing.
TEST(MissingValues, NaTokensLeaveTheElementUnset) {
  const RunCase cases[] = {
      {"the default tokens",
       {"--chain", "10:1"},
       "t,a,b\n0,1,NA\n1,N/A,2\n2,NaN,nan\n3,null,NULL\n4,\"NA\",\n",
       "level,time,count,a,b\n0,0,1,1,\n0,1,2,1,2\n0,2,3,1,2\n0,3,4,1,2\n0,4,5,1,2\n"},
      {"a token of its own, a number among them",
       {"--chain", "10:1", "--na", "-999,missing"},
       "t,a\n0,1\n1,-999\n2,missing\n3,\n4,3\n",
       "level,time,count,a\n0,0,1,1\n0,1,2,1\n0,2,3,1\n0,3,4,1\n0,4,5,2\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);

  // Once replaced, the default tokens are values again, and not numbers.
  const ProgramResult replaced =
      RunProgram(kProgram, {"--chain", "10:1", "--na", "-999"}, "t,a\n0,1\n1,NA\n");
  EXPECT_EQ(replaced.status, 1);
  EXPECT_THAT(replaced.err, HasSubstr("standard input:3: column 2 (a): \"NA\": not a number"));
  const ProgramResult none =
      RunProgram(kProgram, {"--chain", "10:1", "--na", ""}, "t,a\n0,\n1,nan\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("standard input:3: column 2 (a): \"nan\": not a finite number"));
}

TEST(Output, PrecisionRoundsValuesToSignificantDigits) {
  const std::string input = "t,v\n0,3.8\n1,3.8\n2,3.8\n3,1234567\n";
  const RunCase cases[] = {
      {"round-trip by default",
       {"--chain", "3:1"},
       input,
       "level,time,count,v\n0,0,1,3.8\n0,1,2,3.8\n0,2,3,3.7999999999999994\n"
       "0,3,3,411524.8666666667\n"},
      {"three digits",
       {"--chain", "3:1", "--precision", "3"},
       input,
       "level,time,count,v\n0,0,1,3.8\n0,1,2,3.8\n0,2,3,3.8\n0,3,3,4.12e+05\n"},
      {"items too",
       {"--chain", "3:1,3:1", "--emit", "items", "--precision", "1"},
       "t,v\n0,0.26\n",
       "level,time,v\n1,0,0.3\n"},
  };
  for (const RunCase& c : cases) ExpectOutputs(kProgram, c);
}

// Without --emit the rows are every window's aggregates: a chain alone
// writes more than its header.
TEST(Output, AggregatesAreTheDefault) {
  const RunCase c{"default",
                  {"--chain", "2:1,4:2"},
                  "t,v\n0,1\n1,2\n2,3\n",
                  "level,time,count,v\n0,0,1,1\n0,1,2,1.5\n1,2,1,2.5\n0,2,2,2.5\n"};
  ExpectOutputs(kProgram, c);
  const RunCase mean{"--agg mean", {"--chain", "2:1,4:2", "--agg", "mean"}, c.input, c.expected};
  ExpectOutputs(kProgram, mean);
}

// "p0,p1,...": n quantiles.
std::string ManyQuantiles(int n) {
  std::string names;
  for (int i = 0; i < n; ++i) names += (i == 0 ? "p" : ",p") + std::to_string(i);
  return names;
}

TEST(Errors, NewOptionsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--chain", "24:1", "--agg", "average"},
       "--agg must be one of mean|sum|count|min|max|std|var|median|pN (0 <= N <= 100)|qX (0 <= X "
       "<= 1), or several joined by commas, not \"average\""},
      {{"--chain", "24:1", "--agg", "mean,p101"}, "not \"p101\""},
      {{"--chain", "24:1", "--agg", "q1.5"}, "not \"q1.5\""},
      {{"--chain", "24:1", "--agg", "mean,"}, "not \"\""},
      {{"--chain", "24:1", "--agg", "max,max"}, "--agg names \"max\" twice"},
      {{"--chain", "24:1", "--agg", ManyQuantiles(65)}, "--agg takes at most 64 aggregations"},
      {{"--chain", "24:1", "--manager", "default", "--agg", "mean,max"},
       "--manager default is the module's running mean: it cannot give --agg mean,max"},
      {{"--chain", "24:1", "--min-count", "0"}, "--min-count must be a whole number from 1"},
      {{"--chain", "24:1", "--manager", "default", "--min-count", "2"},
       "--min-count needs the set-aware managers"},
      {{"--chain", "24:1", "--manager", "default", "--agg", "max"},
       "--manager default is the module's running mean: it cannot give --agg max"},
      {{"--chain", "24:1", "--order", "sorted"}, "--order must be time or arrival"},
      {{"--chain", "24:1", "--precision", "0"}, "--precision must be a whole number from 1 to 17"},
      {{"--chain", "24:1", "--precision", "18"}, "--precision must be a whole number from 1 to 17"},
      {{"--chain", "24:1", "--plot-column", "v"}, "--plot-column needs --plot"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, c.args, "t,v\n0,1\n");
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
  }
}

// A stand-in for gnuplot that keeps the script and data files it is handed
// in keep/ and writes a small picture where the script says.
std::string FakeGnuplot(const std::string& dir) {
  const std::string bin = dir + "/bin";
  RunProgram("/bin/mkdir", {"-p", bin, dir + "/keep"});
  WriteFile(bin + "/gnuplot",
            "#!/bin/sh\n"
            "cp \"$1\" \"$(dirname \"$1\")\"/*.dat '" +
                dir +
                "/keep/'\n"
                "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" \"$1\")\n"
                "echo '<svg></svg>' > \"$out\"\n");
  RunProgram("/bin/chmod", {"+x", bin + "/gnuplot"});
  const char* path = std::getenv("PATH");
  return bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// With --tz the time axis is on the zone's clocks and says which; buckets
// are drawn at their starts, under the width they were given.
TEST(Plot, DrawsTimesOnTheZonesClocks) {
  const std::string dir = TestDir();
  const std::string path = FakeGnuplot(dir);
  const ProgramResult result = RunProgram(
      kProgram,
      {"--buckets", "1d", "--tz", "Europe/Berlin", "--plot", dir + "/p.svg", "-o", dir + "/o.csv"},
      "time,v\n2024-01-01T00:00:00,1\n2024-01-02T12:00:00,2\n", {{"PATH", path}});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string script = ReadFile(dir + "/keep/plot.gp");
  EXPECT_THAT(script, HasSubstr("set xlabel 'time (Europe/Berlin)'"));
  EXPECT_THAT(script, HasSubstr("title 'level 0 mean per bucket of 1d'"));
  // 2024-01-01T00:00:00 and 2024-01-02T12:00:00 as the clocks show them.
  const std::string input_points = ReadFile(dir + "/keep/series0.dat");
  EXPECT_THAT(input_points, HasSubstr("1704067200 1\n"));
  EXPECT_THAT(input_points, HasSubstr("1704196800 2\n"));
  const std::string buckets = ReadFile(dir + "/keep/series1.dat");
  EXPECT_THAT(buckets, HasSubstr("1704153600 2\n"));  // 2024-01-02's bucket
}

// However long the input, what reaches gnuplot is at most two points per
// pixel column of each series, and the spikes of the chosen column are
// among them.
TEST(Plot, HandsGnuplotAtMostTwoPointsPerPixelColumn) {
  const std::string dir = TestDir();
  const std::string path = FakeGnuplot(dir);
  std::string input = "time,a,b\n";
  constexpr int kLines = 200000;
  for (int i = 0; i < kLines; ++i) {
    const int b = i == 123457 ? 9999 : i == 7777 ? -9999 : i % 50;
    input += std::to_string(i) + "," + std::to_string(i % 7) + "," + std::to_string(b) + "\n";
  }
  const ProgramResult result = RunProgram(kProgram,
                                          {"--chain", "24:1,168:24", "--plot", dir + "/p.svg",
                                           "--plot-column", "b", "-o", dir + "/out.csv"},
                                          input, {{"PATH", path}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir + "/p.svg"), "<svg></svg>\n");

  const std::string script = ReadFile(dir + "/keep/plot.gp");
  EXPECT_THAT(script, HasSubstr("set title 'b and its mean by level'"));
  EXPECT_THAT(script, HasSubstr("title 'level 1 mean (168:24)'"));
  EXPECT_THAT(script, HasSubstr("set rmargin"));
  for (int series = 0; series < 3; ++series) {
    const std::string data = ReadFile(dir + "/keep/series" + std::to_string(series) + ".dat");
    const std::vector<std::string> lines = Lines(data);
    EXPECT_LE(lines.size(), 2u * 1200) << series;
    EXPECT_GE(lines.size(), 1000u) << series;
    if (series == 0) {
      EXPECT_THAT(data, HasSubstr("123457 9999\n"));
      EXPECT_THAT(data, HasSubstr("7777 -9999\n"));
    }
  }

  const ProgramResult unknown =
      RunProgram(kProgram, {"--chain", "24:1", "--plot", dir + "/q.svg", "--plot-column", "c"},
                 "t,a\n0,1\n", {{"PATH", path}});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("--plot-column: the header has no value column \"c\""));
  EXPECT_FALSE(FileExists(dir + "/q.svg"));
}

TEST(Help, DocumentsTheDownsamplingOptions) {
  const ProgramResult result = RunProgram(kProgram, {"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* text : {"--agg", "--order", "arrival", "--na TOKEN", "null, NULL", "--precision",
                           "--plot-column", "microsecond"}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

}  // namespace
}  // namespace tdd::host::testing::downsample_e2e_test
