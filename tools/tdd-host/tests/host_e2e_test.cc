// End-to-end: the built tdd-host against the built module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace tdd::host::testing::host_e2e_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = TDD_HOST_PROGRAM;
const std::string kSample = TDD_HOST_SAMPLE_CSV;

// A one-column CSV whose value equals its time: 0, step, ..., last.
std::string Ramp(int step, int last) {
  std::string csv = "t,v\n";
  for (int t = 0; t <= last; t += step) csv += std::to_string(t) + "," + std::to_string(t) + "\n";
  return csv;
}

struct CascadeCase {
  const char* name;
  const char* chain;
  std::string input;
  std::string expected;
};

void PrintTo(const CascadeCase& c, std::ostream* os) { *os << c.name; }

class CascadeModes : public ::testing::TestWithParam<std::tuple<CascadeCase, const char*>> {};

// Each mode of handing a window's input on to its child, under both managers:
// with every value set, both averages agree.
TEST_P(CascadeModes, GiveExactlyTheExpectedItemsBelowTheRoot) {
  const auto& [mode, manager] = GetParam();
  const ProgramResult result = RunProgram(
      kProgram, {"--chain", mode.chain, "--manager", manager, "--emit", "items"}, mode.input);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, mode.expected);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CascadeModes,
    ::testing::Combine(
        ::testing::Values(
            CascadeCase{"PassThrough", "50:10,100:10", Ramp(10, 50),
                        "level,time,v\n1,0,0\n1,10,10\n1,20,20\n1,30,30\n1,40,40\n1,50,50\n"},
            CascadeCase{"AggregateHandOff", "30:10,200:30", Ramp(10, 120),
                        "level,time,v\n1,30,20\n1,60,50\n1,90,80\n1,120,110\n"},
            CascadeCase{"Resampling", "60:10,200:20", Ramp(10, 90),
                        "level,time,v\n1,20,5\n1,40,25\n1,60,45\n1,80,65\n"},
            CascadeCase{"ResamplingOffTheParentsGrid", "60:10,200:25", Ramp(10, 190),
                        "level,time,v\n1,50,30\n1,100,80\n1,150,130\n"},
            CascadeCase{"ThreeLevels", "30:10,90:30,90:90", Ramp(10, 270),
                        "level,time,v\n1,30,20\n1,60,50\n1,90,80\n2,90,50\n1,120,110\n1,150,140\n"
                        "1,180,170\n2,180,140\n1,210,200\n1,240,230\n1,270,260\n2,270,230\n"}),
        ::testing::Values("set-mean", "default")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::string(std::get<1>(info.param)) == "default" ? "Default" : "SetMean");
    });

// Missing cells: the shipped manager averages each column over the items
// that have it; the module's own manager averages the first column only,
// counting a missing cell as 0.
TEST(Managers, TreatMissingCellsTheirOwnWay) {
  const std::string input = "t,a,b\n0,1,\n10,3,4\n20,,8\n30,5,\n";
  const ProgramResult set_mean =
      RunProgram(kProgram, {"--chain", "30:10", "--emit", "aggregates"}, input);
  ASSERT_EQ(set_mean.status, 0) << set_mean.err;
  EXPECT_EQ(set_mean.out, "level,time,count,a,b\n0,0,1,1,\n0,10,2,2,4\n0,20,3,2,6\n0,30,3,4,6\n");
  const ProgramResult fallback = RunProgram(
      kProgram, {"--chain", "30:10", "--emit", "aggregates", "--manager", "default"}, input);
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_EQ(fallback.out,
            "level,time,count,a\n0,0,1,1\n0,10,2,2\n0,20,3,1.3333333333333333\n0,30,3,2."
            "6666666666666665\n");
}

// A column that no held item sets any more is an empty cell again, and the
// gap travels down the chain as a gap, not as a number.
TEST(Managers, SetMeanLeavesAColumnEmptyOnceItsValuesHaveExpired) {
  const std::string input = "t,a,b\n0,1,7\n10,2,\n20,3,\n30,4,\n40,5,\n";
  const ProgramResult result =
      RunProgram(kProgram, {"--chain", "20:10,40:20", "--emit", "aggregates"}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "level,time,count,a,b\n"
            "0,0,1,1,7\n"
            "0,10,2,1.5,7\n"
            "1,20,1,2.5,\n"  // hand-off of the window at 20: b's 7 left with the item at 0
            "0,20,2,2.5,\n"
            "0,30,2,3.5,\n"
            "1,40,2,3.5,\n"
            "0,40,2,4.5,\n");
}

// Times come back in the form they went in: ISO dates as dates, zones as Z,
// and an offset is taken into account.
TEST(Times, IsoTimesComeBackInTheInputsForm) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {{"--chain", "2:1,4:2", "--unit", "d", "--emit", "items"},
       "date,v\n2010-01-01,1\n2010-01-02,2\n2010-01-03,3\n2010-01-04,4\n2010-01-05,5\n",
       "level,time,v\n1,2010-01-03,2.5\n1,2010-01-05,4.5\n"},
      {{"--chain", "2:1,4:2", "--emit", "items"},
       "time,v\n2010-01-01T01:00:00+01:00,1\n2010-01-01T01:00:00Z,2\n2010-01-01T02:00:00Z,3\n"
       "2010-01-01T03:00:00.000Z,4\n2010-01-01T04:00Z,5\n",
       "level,time,v\n1,2010-01-01T02:00:00Z,2.5\n1,2010-01-01T04:00:00Z,4.5\n"},
      {{"--chain", "60:30", "--unit", "s", "--emit", "aggregates"},
       "time,v\n2010-01-01T00:00:00,1\n2010-01-01T00:00:30.5,2\n2010-01-01T00:01:00,3\n",
       "level,time,count,v\n0,2010-01-01T00:00:00,1,1\n0,2010-01-01T00:00:30.5,2,1.5\n"
       "0,2010-01-01T00:01:00,2,2.5\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, c.args, c.input);
    ASSERT_EQ(result.status, 0) << c.input << result.err;
    EXPECT_EQ(result.out, c.expected) << c.input;
  }
}

// What spreadsheets write: a byte order mark, CRLF line breaks, quoted
// names and numbers, blank lines.
TEST(Input, ReadsWhatSpreadsheetsWrite) {
  const ProgramResult result = RunProgram(kProgram, {"--chain", "1:1,1:1", "--emit", "items"},
                                          "\xEF\xBB\xBFt,\"a, b\"\r\n0,1\r\n\r\n1,\"2\"\r\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "level,time,\"a, b\"\n1,0,1\n1,1,2\n");
}

struct BadInput {
  const char* what;
  std::string input;
  const char* message;
};

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.what; }

class MalformedInput : public ::testing::TestWithParam<BadInput> {};

// A bad line stops the run with a message naming the line and the column,
// exit status 1, and no output file (standard output ends with the rows
// made before it); --skip-bad skips just that line.
TEST_P(MalformedInput, StopsNamingTheLineAndColumnOrIsSkipped) {
  const BadInput& bad = GetParam();
  const std::string dir = TestDir();
  const std::string input = "t,a,b\n0,1,2\n" + bad.input + "\n20,5,6\n";
  const std::string output = dir + "/out.csv";
  const ProgramResult stopped =
      RunProgram(kProgram, {"--chain", "30:10", "--emit", "aggregates", "-o", output}, input);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, HasSubstr("standard input:3: " + std::string(bad.message)))
      << stopped.err;
  EXPECT_FALSE(FileExists(output));
  const ProgramResult streamed =
      RunProgram(kProgram, {"--chain", "30:10", "--emit", "aggregates"}, input);
  EXPECT_EQ(streamed.status, 1);
  EXPECT_EQ(streamed.out, "level,time,count,a,b\n0,0,1,1,2\n");  // the rows before the bad line

  const ProgramResult skipped = RunProgram(
      kProgram, {"--chain", "30:10", "--emit", "aggregates", "--skip-bad", "-o", output}, input);
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_THAT(skipped.err, HasSubstr("(skipped)"));
  EXPECT_THAT(skipped.err, HasSubstr("skipped 1 bad line of standard input"));
  EXPECT_EQ(ReadFile(output), "level,time,count,a,b\n0,0,1,1,2\n0,20,2,3,4\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedInput,
    ::testing::Values(
        BadInput{"NotANumber", "10,x,4", "column 2 (a): \"x\": not a number"},
        BadInput{"TrailingText", "10,3.5kg,4", "column 2 (a): \"3.5kg\": not a number"},
        BadInput{"Infinite", "10,inf,4", "column 2 (a): \"inf\": not a finite number"},
        BadInput{"NotANumberValue", "10,3,-nan", "column 3 (b): \"-nan\": not a finite number"},
        BadInput{"OutOfRange", "10,1e999,4",
                 "column 2 (a): \"1e999\": outside the range of a double"},
        BadInput{"EmptyTime", ",3,4", "column 1 (t): empty"},
        BadInput{"InfiniteTime", "inf,3,4", "column 1 (t): \"inf\": not a finite number"},
        BadInput{"IsoAmongNumbers", "2010-01-01,3,4",
                 "column 1 (t): \"2010-01-01\": an ISO time, but the first time was a number"},
        BadInput{"TooFewCells", "10,3",
                 "column 3 (b): missing: the line has 2 cells, the header 3"},
        BadInput{"TooManyCells", "10,3,4,5",
                 "column 4: one too many: the line has 4 cells, the header 3"},
        BadInput{"OpenQuote", "10,\"3,4", "column 2 (a): a quote is not closed"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(MalformedInput, BadIsoTimesAreNamed) {
  struct Case {
    const char* time;
    const char* message;
  };
  const Case cases[] = {
      {"2010-02-30T00:00:00", "that day does not exist in its month"},
      {"2010-13-01", "the month is not 01 to 12"},
      {"2010-01-01T25:00:00", "the hour is not 00 to 23"},
      {"2010-01-01T01:00:00+5", "expected an offset"},
      {"2010-01-01X", "expected T and a time of day"},
      {"1262307600", "not an ISO 8601 date"},
  };
  for (const Case& c : cases) {
    const std::string input = "time,v\n2010-01-01T00:00:00,1\n" + std::string(c.time) + ",2\n";
    const ProgramResult result = RunProgram(kProgram, {"--chain", "24:1"}, input);
    EXPECT_EQ(result.status, 1) << c.time;
    EXPECT_THAT(result.err, HasSubstr("standard input:3: column 1 (time): \"" +
                                      std::string(c.time) + "\": " + c.message))
        << result.err;
  }
}

// Command-line and setup errors, each with its exit status and message.
TEST(Errors, CommandLineModuleAndChainErrorsSayWhat) {
  const std::string dir = TestDir();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, "", 2, "--chain W:P[,W:P...] is required"},
      {{"--chain", "24"}, "", 2, "window 1 \"24\" is not WIDTH:PERIOD"},
      {{"--chain", "24:0"}, "", 2, "the period is not a whole number from 1"},
      {{"--chain", "0:1"}, "", 2, "the width is not a whole number from 1"},
      {{"--chain", "24:1", "--unit", "week"}, "", 2, "--unit must be s, min, h or d"},
      {{"--chain", "24:1", "--bogus"}, "", 2, "unknown option --bogus"},
      {{"--chain", "24:1", "a.csv", "b.csv"}, "", 2, "only one input file"},
      {{"--chain", "24:1,168:48"},
       "t,v\n0,1\n",
       3,
       "the module refused to attach window 2 (168:48) below window 1 (24:1): a window's period "
       "may not exceed the width of the window above it (48 > 24)"},
      {{"--chain", "24:1", "--module", dir + "/missing.so"},
       "t,v\n0,1\n",
       3,
       "cannot load the module"},
      {{"--chain", "24:1", dir + "/missing.csv"}, "", 1, "cannot open " + dir + "/missing.csv"},
      {{"--chain", "24:1"}, "", 1, "standard input is empty: a header row was expected"},
      {{"--chain", "24:1"}, "t\n0\n", 1, "the header names no value column"},
      {{"--chain", "24:1", "--plot", dir + "/p.pdf"}, "t,v\n0,1\n", 1, "must end in .svg or .png"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, c.args, c.input);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "") << c.message;
  }
}

TEST(Help, DocumentsEveryOptionWithAnExample) {
  const ProgramResult result = RunProgram(kProgram, {"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* option :
       {"--chain", "--unit", "--manager", "--emit", "--output", "--plot", "--module", "--skip-bad",
        "--stats", "--version", "Exit status", "Example"}) {
    EXPECT_THAT(result.out, HasSubstr(option));
  }
}

TEST(Version, PrintsOneLineWithTheProjectsVersion) {
  const ProgramResult result = RunProgram(kProgram, {"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, ::testing::MatchesRegex("tdd-host [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(RunProgram(kProgram, {"--version=1"}).status, 2);
}

// The instance counter sees every item made and ended: none is alive after
// the module is unloaded, on the sample and on a run stopped by bad input.
TEST(InstanceCounter, BalancesToZeroAfterUnloading) {
  const ProgramResult sample = RunProgram(
      kProgram, {"--chain", "24:1,168:24,672:168", "--emit", "aggregates", "--stats", kSample});
  ASSERT_EQ(sample.status, 0) << sample.err;
  EXPECT_THAT(sample.err, HasSubstr("tdd-host: 8759 items in "));
  EXPECT_THAT(sample.err, HasSubstr("instances after unloading: CTDD 0 live ("));
  EXPECT_THAT(sample.err, HasSubstr("the module was unloaded"));
  EXPECT_THAT(sample.err, Not(HasSubstr("leak")));

  const ProgramResult stopped =
      RunProgram(kProgram, {"--chain", "2:1,4:2", "--stats"}, "t,v\n0,1\n1,2\n2,3\n3,4\n4,x\n");
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, HasSubstr("instances after unloading: CTDD 0 live ("));
  EXPECT_THAT(stopped.err, Not(HasSubstr("leak")));
}

// The sample's hourly readings become one daily mean per day at level 1; the
// first is the mean of the first 24 readings.
TEST(Sample, HourlyReadingsBecomeDailyMeans) {
  const ProgramResult result =
      RunProgram(kProgram, {"--chain", "24:1,168:24", "--emit", "items", kSample});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> rows = Lines(result.out);
  ASSERT_EQ(rows.size(), 1u + 364u);
  EXPECT_EQ(rows[0], "level,time,pressure,temperature,wind");
  EXPECT_EQ(rows[1].substr(0, 22), "1,2010-01-02T00:00:00,");
  EXPECT_EQ(rows.back().substr(0, 22), "1,2010-12-31T00:00:00,");

  const std::vector<std::string> input = Lines(ReadFile(kSample));
  std::vector<double> sums(3, 0.0);
  for (int i = 1; i <= 24; ++i) {
    const std::vector<std::string> cells = Cells(input[static_cast<std::size_t>(i)]);
    for (int c = 0; c < 3; ++c) sums[static_cast<std::size_t>(c)] += std::stod(cells[c + 1u]);
  }
  const std::vector<std::string> first = Cells(rows[1]);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(std::stod(first[c + 2u]), sums[static_cast<std::size_t>(c)] / 24, 1e-9) << c;
  }
}

// One generated stream of readings.
struct Reading {
  double time;
  std::vector<double> values;  // NaN: the cell is empty
};

std::vector<Reading> RandomReadings(unsigned seed, int n, bool in_order) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> step(0, 3), jitter(-6, 2), missing(0, 4);
  std::uniform_int_distribution<int> value(-100000, 100000);
  std::vector<Reading> readings;
  double time = 1000;
  for (int i = 0; i < n; ++i) {
    time += step(random);
    Reading reading{in_order ? time : time + jitter(random), {}};
    for (int c = 0; c < 2; ++c) {
      reading.values.push_back(missing(random) == 0 ? std::nan("") : value(random) / 1000.0);
    }
    readings.push_back(reading);
  }
  return readings;
}

std::string ToCsv(const std::vector<Reading>& readings) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "t,a,b\n";
  for (const Reading& r : readings) {
    csv << r.time;
    for (double v : r.values) {
      csv << ',';
      if (!std::isnan(v)) csv << v;
    }
    csv << '\n';
  }
  return csv.str();
}

// The root's aggregates equal a rolling mean recomputed here from the
// readings: the items held are the latest ones back to the first that lies
// less than a width behind the newest, and each column's mean is over the
// cells that are set (or, for the module's manager, over the first column
// with empty cells as 0).
TEST(Aggregates, RootEqualsAnIndependentRollingMean) {
  struct Case {
    const char* chain;
    int width;
    bool in_order;
    const char* manager;
  };
  const Case cases[] = {
      {"25:1", 25, true, "set-mean"},          {"25:1,50:25", 25, true, "set-mean"},
      {"7:1,21:7,60:21", 7, true, "set-mean"}, {"25:1", 25, false, "set-mean"},
      {"25:1,50:25", 25, true, "default"},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::vector<Reading> readings = RandomReadings(seed++, 3000, c.in_order);
    const bool set_mean = std::string(c.manager) == "set-mean";
    const ProgramResult result =
        RunProgram(kProgram,
                   {"--chain", c.chain, "--emit", "aggregates", "--manager", c.manager, "--order",
                    c.in_order ? "time" : "arrival"},
                   ToCsv(readings));
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<std::vector<std::string>> roots;
    for (const std::string& row : Lines(result.out)) {
      if (row.rfind("0,", 0) == 0) roots.push_back(Cells(row));
    }
    ASSERT_EQ(roots.size(), readings.size()) << c.chain;

    std::deque<const Reading*> held;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      held.push_back(&readings[i]);
      while (held.back()->time - held.front()->time >= c.width) held.pop_front();
      const std::vector<std::string>& row = roots[i];
      ASSERT_EQ(row.size(), set_mean ? 5u : 4u);
      ASSERT_EQ(std::stod(row[1]), readings[i].time) << i;
      ASSERT_EQ(std::stoul(row[2]), held.size()) << i;
      for (std::size_t col = 0; col + 3 < row.size(); ++col) {
        double sum = 0;
        int count = 0;
        for (const Reading* r : held) {
          const double v = r->values[col];
          if (!std::isnan(v)) {
            sum += v;
            ++count;
          } else if (!set_mean) {
            ++count;  // an empty cell is a stored 0
          }
        }
        if (count == 0) {
          ASSERT_EQ(row[3 + col], "") << c.chain << " row " << i;
        } else {
          ASSERT_NE(row[3 + col], "") << c.chain << " row " << i;
          ASSERT_NEAR(std::stod(row[3 + col]), sum / count, set_mean ? 1e-9 : 1e-6)
              << c.chain << " " << c.manager << " row " << i << " column " << col;
        }
      }
    }
  }
}

// The output file appears whole and only when the run succeeds; numbers are
// written so that they read back to the same double.
TEST(Output, NumbersReadBackToTheSameDouble) {
  const std::string dir = TestDir();
  const std::string input = "t,v\n0,0.1\n1,0.2\n2,0.30000000000000004\n3,1e-300\n4,-2.5e300\n";
  const ProgramResult result = RunProgram(
      kProgram, {"--chain", "1:1,1:1", "--emit", "items", "-o", dir + "/out.csv"}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile(dir + "/out.csv"),
            "level,time,v\n1,0,0.1\n1,1,0.2\n1,2,0.30000000000000004\n1,3,1e-300\n1,4,-2.5e+300\n");
}

TEST(Plot, DrawsAnSvgOrSaysThatGnuplotIsMissing) {
  const std::string dir = TestDir();
  const std::string svg = dir + "/means's plot.svg";  // a quote in the name is passed safely
  const ProgramResult drawn = RunProgram(
      kProgram, {"--chain", "24:1,168:24", "--plot", svg, "-o", dir + "/out.csv", kSample});
  if (drawn.status != 0 && drawn.err.find("gnuplot, which is not installed") != std::string::npos) {
    GTEST_SKIP() << "gnuplot is not installed";
  }
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const std::string picture = ReadFile(svg);
  EXPECT_THAT(picture, HasSubstr("<svg"));
  EXPECT_THAT(picture, HasSubstr("level 1 mean (168:24)"));

  const ProgramResult missing = RunProgram(
      kProgram, {"--chain", "24:1", "--plot", dir + "/p.svg", kSample}, "", {{"PATH", dir}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              HasSubstr("--plot draws with gnuplot, which is not installed or not on PATH"));
  EXPECT_FALSE(FileExists(dir + "/p.svg"));
}

}  // namespace
}  // namespace tdd::host::testing::host_e2e_test
