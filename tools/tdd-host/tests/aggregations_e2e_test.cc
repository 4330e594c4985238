// End-to-end: every --agg, quantiles, several at once and --min-count
// against a plain recomputation of what a rolling time window over the
// input gives (the values of the lines less than a width behind the newest,
// unset cells left out), on an input with repeated times, gaps, missing
// cells and repeated values; and a child level fed with the root's
// aggregates.
//
// The recomputation was checked once against pandas 1.5 on this input (its
// times as seconds, df.index = pd.to_datetime(df.t, unit="s")): for width
// 10, df[c].rolling("10s").quantile(q) for q of 0, 0.25, 0.5, 0.95, 0.999
// and 1 agree with it within an ulp, df[c].rolling("10s",
// min_periods=3).mean() to 1e-10 with the same empty cells. pandas' count
// takes min_periods over the window's rows, not its values (a window of
// rows without a value counts 0); --min-count counts values throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "run_program.h"

namespace tdd::host::testing {
namespace {

const std::string kProgram = TDD_HOST_PROGRAM;
constexpr int kColumns = 3;

// A value that an output cell or a recomputation has, or none.
struct Value {
  bool set = false;
  double value = 0.0;
};

Value ParseCell(const std::string& cell) {
  if (cell.empty()) return {};
  return {true, std::strtod(cell.c_str(), nullptr)};
}

struct Line {
  long long time;
  Value values[kColumns];
};

// Integer times that repeat, step on, and now and then jump past any
// window; column a mostly set with values that repeat, b mostly missing (so
// that windows with no value or one value are common), c large values close
// together (where a careless variance loses its digits). Missing cells are
// written empty, NA or NaN.
std::vector<Line> MakeLines(std::string* csv) {
  std::mt19937 random(1616);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> quarter(-20, 40);
  const char* const missing[] = {"", "NA", "NaN"};
  std::vector<Line> lines;
  *csv = "t,a,b,c\n";
  long long time = 0;
  for (int i = 0; i < 600; ++i) {
    const int jump = percent(random);
    time += jump < 20 ? 0 : jump < 80 ? 1 + jump % 3 : jump < 95 ? 4 + jump % 6 : 12 + jump % 9;
    Line line{time, {}};
    *csv += std::to_string(time);
    const int set_percent[kColumns] = {85, 30, 70};
    for (int k = 0; k < kColumns; ++k) {
      if (percent(random) < set_percent[k]) {
        const double value = quarter(random) / 4.0 + (k == 2 ? 1e6 : 0.0);
        line.values[k] = {true, value};
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        *csv += std::string(",") + text;
      } else {
        *csv += std::string(",") + missing[percent(random) % 3];
      }
    }
    *csv += "\n";
    lines.push_back(line);
  }
  return lines;
}

// The aggregation of values as a data frame's rolling(...).agg(name) gives
// it by default: std and var with one degree of freedom and none below two
// values, count 0 and the others none without a value; quantiles ("p95",
// "q0.25") linear between the order statistics around q (n - 1). With a
// min_count above 1, fewer values give none (count too).
Value Naive(const std::string& name, std::vector<double> values, std::size_t min_count = 1) {
  const std::size_t n = values.size();
  if (min_count > 1 && n < min_count) return {};
  if (name == "count") return {true, static_cast<double>(n)};
  if (n == 0 || ((name == "std" || name == "var") && n < 2)) return {};
  std::sort(values.begin(), values.end());
  if (name == "min") return {true, values.front()};
  if (name == "max") return {true, values.back()};
  if (name == "median") {
    return {true, n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2};
  }
  if (name[0] == 'p' || name[0] == 'q') {
    const double q = std::strtod(name.c_str() + 1, nullptr) / (name[0] == 'p' ? 100 : 1);
    const double position = q * static_cast<double>(n - 1);
    const auto low = static_cast<std::size_t>(position);
    const double f = position - static_cast<double>(low);
    if (f == 0) return {true, values[low]};
    return {true, values[low] + (values[low + 1] - values[low]) * f};
  }
  long double sum = 0;
  for (double v : values) sum += v;
  if (name == "sum") return {true, static_cast<double>(sum)};
  const long double mean = sum / n;
  if (name == "mean") return {true, static_cast<double>(mean)};
  long double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  const long double variance = squares / (n - 1);
  return {true, static_cast<double>(name == "var" ? variance : std::sqrt(variance))};
}

// got within 1e-9 of want, relative; both unset, or both set.
::testing::AssertionResult Close(const Value& got, const Value& want) {
  if (got.set == want.set &&
      (!want.set || std::fabs(got.value - want.value) <= 1e-9 * std::fabs(want.value))) {
    return ::testing::AssertionSuccess();
  }
  auto text = [](const Value& v) {
    if (!v.set) return std::string("none");
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.17g", v.value);
    return std::string(digits);
  };
  return ::testing::AssertionFailure() << "got " << text(got) << ", want " << text(want);
}

// The aggregates of column k over the lines that a window of width keeps
// after line i: those whose time is less than width behind line i's.
Value NaiveAt(const std::string& name, const std::vector<Line>& lines, std::size_t i, int k,
              long long width, std::size_t min_count = 1) {
  std::vector<double> values;
  for (std::size_t j = 0; j <= i; ++j) {
    if (lines[j].time > lines[i].time - width && lines[j].values[k].set) {
      values.push_back(lines[j].values[k].value);
    }
  }
  return Naive(name, values, min_count);
}

std::size_t HeldAt(const std::vector<Line>& lines, std::size_t i, long long width) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.begin() + i + 1,
                    [&](const Line& line) { return line.time > lines[i].time - width; }));
}

// The header of a root's rows for aggregations names: with one the input's
// columns, with several each column's aggregations as <column>_<agg>.
std::string HeaderFor(const std::vector<std::string>& names) {
  std::string header = "level,time,count";
  for (const char* column : {"a", "b", "c"}) {
    for (const std::string& name : names) {
      header += std::string(",") + column + (names.size() > 1 ? "_" + name : "");
    }
  }
  return header;
}

// Runs --agg with names (joined) over a window of width, with --min-count
// min_count, and compares every row with the recomputation; the first
// difference ends the run.
void ExpectRollingAggregates(const std::vector<std::string>& names, long long width,
                             std::size_t min_count, const std::vector<Line>& lines,
                             const std::string& csv) {
  std::string agg;
  for (const std::string& name : names) agg += (agg.empty() ? "" : ",") + name;
  const std::string what =
      agg + " over " + std::to_string(width) + ", --min-count " + std::to_string(min_count);
  std::vector<std::string> args = {"--chain", std::to_string(width) + ":1", "--agg", agg};
  if (min_count > 1) args.insert(args.end(), {"--min-count", std::to_string(min_count)});
  const ProgramResult result = RunProgram(kProgram, args, csv);
  ASSERT_EQ(result.status, 0) << what << ": " << result.err;
  const std::vector<std::string> rows = Lines(result.out);
  ASSERT_EQ(rows.size(), lines.size() + 1) << what;
  ASSERT_EQ(rows[0], HeaderFor(names)) << what;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> cells = Cells(rows[i + 1]);
    const std::string where = what + ", line " + std::to_string(i + 2) + " \"" + rows[i + 1] + "\"";
    ASSERT_EQ(cells.size(), 3u + kColumns * n) << where;
    ASSERT_EQ(cells[0], "0") << where;
    ASSERT_EQ(cells[1], std::to_string(lines[i].time)) << where;
    ASSERT_EQ(cells[2], std::to_string(HeldAt(lines, i, width))) << where;
    for (int k = 0; k < kColumns; ++k) {
      for (std::size_t a = 0; a < n; ++a) {
        ASSERT_TRUE(Close(ParseCell(cells[3 + static_cast<std::size_t>(k) * n + a]),
                          NaiveAt(names[a], lines, i, k, width, min_count)))
            << where << ", column " << k + 2 << ", " << names[a];
      }
    }
  }
}

TEST(Aggregations, EveryRootRowIsTheRollingAggregateOfTheLinesInItsWindow) {
  std::string csv;
  const std::vector<Line> lines = MakeLines(&csv);
  for (const char* name : {"mean", "sum", "count", "min", "max", "std", "var", "median"}) {
    for (const long long width : {1LL, 10LL}) ExpectRollingAggregates({name}, width, 1, lines, csv);
  }
}

// Quantiles at the ends and between (q * (n - 1) whole and not, odd and
// even counts, repeated values in a and unset cells in b), in their two
// spellings.
TEST(Aggregations, QuantilesInterpolateBetweenTheOrderStatistics) {
  std::string csv;
  const std::vector<Line> lines = MakeLines(&csv);
  for (const char* name : {"p0", "p25", "p50", "p95", "p99.9", "q0.999", "q1", "q0.3"}) {
    for (const long long width : {1LL, 10LL, 40LL}) {
      ExpectRollingAggregates({name}, width, 1, lines, csv);
    }
  }
}

// p50 writes the median's cells, digit for digit.
TEST(Aggregations, TheFiftiethPercentileIsTheMedian) {
  std::string csv;
  MakeLines(&csv);
  for (const char* chain : {"10:1", "7:1,21:7", "6:1,20:4"}) {
    const ProgramResult median = RunProgram(kProgram, {"--chain", chain, "--agg", "median"}, csv);
    const ProgramResult p50 = RunProgram(kProgram, {"--chain", chain, "--agg", "p50"}, csv);
    ASSERT_EQ(median.status, 0) << median.err;
    ASSERT_EQ(p50.status, 0) << p50.err;
    EXPECT_EQ(p50.out, median.out) << chain;
  }
}

// Several aggregations in one run, with --min-count, and --min-count alone:
// a cell is empty where its window holds fewer values of its column.
TEST(Aggregations, SeveralAtOnceAndMinCountMatchTheRecomputation) {
  std::string csv;
  const std::vector<Line> lines = MakeLines(&csv);
  struct Case {
    std::vector<std::string> names;
    long long width;
    std::size_t min_count;
  };
  const Case cases[] = {
      {{"mean", "max", "p95"}, 10, 1},
      {{"count", "std", "median", "q0.25"}, 10, 1},
      {{"mean"}, 10, 3},
      {{"count"}, 10, 2},
      {{"std", "p95"}, 10, 2},
      {{"min", "sum", "var"}, 40, 5},
      {{"mean", "count"}, 1, 2},
  };
  for (const Case& c : cases) ExpectRollingAggregates(c.names, c.width, c.min_count, lines, csv);
}

// Rows of several aggregations are those of one run of each, cell by cell,
// in every cascade mode and with --emit items.
TEST(Aggregations, SeveralAtOnceGiveTheRowsOfOneRunEach) {
  std::string csv;
  MakeLines(&csv);
  const std::vector<std::string> names = {"max", "count", "p90"};
  for (const char* chain : {"8:1,8:1", "8:1,24:8", "8:1,30:4,60:12"}) {
    for (const char* emit : {"aggregates", "items"}) {
      const std::string what = std::string(chain) + ", " + emit;
      const ProgramResult together =
          RunProgram(kProgram, {"--chain", chain, "--emit", emit, "--agg", "max,count,p90"}, csv);
      ASSERT_EQ(together.status, 0) << what << ": " << together.err;
      const std::vector<std::string> rows = Lines(together.out);
      std::vector<std::vector<std::string>> alone;
      for (const std::string& name : names) {
        const ProgramResult one =
            RunProgram(kProgram, {"--chain", chain, "--emit", emit, "--agg", name}, csv);
        ASSERT_EQ(one.status, 0) << what << ": " << one.err;
        alone.push_back(Lines(one.out));
        ASSERT_EQ(alone.back().size(), rows.size()) << what << ", " << name;
      }
      const std::size_t fixed = std::string(emit) == "items" ? 2 : 3;
      std::string header = std::string(emit) == "items" ? "level,time" : "level,time,count";
      for (const char* column : {"a", "b", "c"}) {
        for (const std::string& name : names) header += std::string(",") + column + "_" + name;
      }
      EXPECT_EQ(rows[0], header) << what;
      for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::vector<std::string> cells = Cells(rows[r]);
        ASSERT_EQ(cells.size(), fixed + kColumns * names.size()) << what << ": " << rows[r];
        for (std::size_t a = 0; a < names.size(); ++a) {
          const std::vector<std::string> one = Cells(alone[a][r]);
          for (std::size_t f = 0; f < fixed; ++f)
            ASSERT_EQ(cells[f], one[f]) << what << ", row " << r;
          for (std::size_t k = 0; k < kColumns; ++k) {
            ASSERT_EQ(cells[fixed + k * names.size() + a], one[fixed + k])
                << what << ", row " << r << ", " << names[a];
          }
        }
      }
    }
  }
}

// A level below a hand-off receives the root's aggregate each time the
// items have moved a width on, and aggregates those: the maximum of the
// maxima, and for count the sum of the counts, both exact.
// With min_count, a row's cell is empty where its window holds fewer
// values: below the root, fewer of the root's aggregates with a value.
void ExpectChildOfMaximaOrCounts(const std::string& name, std::size_t min_count,
                                 const std::vector<Line>& lines, const std::string& csv) {
  constexpr long long kRootWidth = 24;
  constexpr long long kChildWidth = 48;
  const bool count = name == "count";
  const ProgramResult result = RunProgram(
      kProgram, {"--chain", "24:1,48:24", "--agg", name, "--min-count", std::to_string(min_count)},
      csv);
  ASSERT_EQ(result.status, 0) << name << ": " << result.err;
  const std::vector<std::string> rows = Lines(result.out);
  // The lines whose root aggregate was handed on so far: a child's row
  // comes just before the root's row of the line that handed it.
  std::vector<std::size_t> handed;
  std::size_t line = 0;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string> cells = Cells(rows[r]);
    const std::string where = name + ", row " + std::to_string(r + 1) + " \"" + rows[r] + "\"";
    ASSERT_EQ(cells.size(), 3u + kColumns) << where;
    ASSERT_LT(line, lines.size()) << where;
    if (cells[0] == "0") {
      for (int k = 0; k < kColumns; ++k) {
        ASSERT_TRUE(
            Close(ParseCell(cells[3 + k]), NaiveAt(name, lines, line, k, kRootWidth, min_count)))
            << where << ", column " << k + 2;
      }
      ++line;
      continue;
    }
    ASSERT_EQ(cells[0], "1") << where;
    handed.push_back(line);
    const long long newest = lines[line].time;
    ASSERT_EQ(cells[1], std::to_string(newest)) << where;
    std::vector<std::size_t> held;
    for (const std::size_t from : handed) {
      if (lines[from].time > newest - kChildWidth) held.push_back(from);
    }
    ASSERT_EQ(cells[2], std::to_string(held.size())) << where;
    for (int k = 0; k < kColumns; ++k) {
      Value want = count ? Value{true, 0.0} : Value{};
      std::size_t with_value = 0;
      for (const std::size_t from : held) {
        const Value root = NaiveAt(name, lines, from, k, kRootWidth);
        if (!root.set) continue;
        ++with_value;
        want.value = count      ? want.value + root.value
                     : want.set ? std::max(want.value, root.value)
                                : root.value;
        want.set = true;
      }
      // A count is always set: a child of counts counts every aggregate.
      if ((count ? held.size() : with_value) < min_count) want = {};
      const Value got = ParseCell(cells[3 + k]);
      ASSERT_EQ(got.set, want.set) << where << ", column " << k + 2;
      ASSERT_EQ(got.value, want.value) << where << ", column " << k + 2;
    }
  }
  EXPECT_EQ(line, lines.size()) << name;
  EXPECT_GT(handed.size(), 10u) << name << ": the child received aggregates";
}

TEST(Aggregations, AChildLevelTakesTheMaximumOfMaximaAndSumsCounts) {
  std::string csv;
  const std::vector<Line> lines = MakeLines(&csv);
  for (const char* name : {"max", "count"}) {
    for (const std::size_t min_count : {1u, 2u, 3u}) {
      ExpectChildOfMaximaOrCounts(name, min_count, lines, csv);
    }
  }
}

// Values more than about 1.3e154 apart, whose squared distances overflow:
// the deviation is finite whenever the true one is, and only a variance
// beyond the largest double is inf.
TEST(Aggregations, StdOfValuesFarApartIsFinite) {
  struct Case {
    const char* agg;
    const char* csv;
    std::vector<std::string> values;  // column a of each row: none, inf or about this
  };
  const Case cases[] = {
      {"std", "t,a\n0,1e300\n1,-1e300\n2,0\n", {"", "1.4142135623730952e+300", "1e+300"}},
      {"var", "t,a\n0,1e300\n1,-1e300\n2,0\n", {"", "inf", "inf"}},
      {"std",
       "t,a\n0,1e154\n1,-1e154\n2,1e154\n",
       {"", "1.4142135623730951e+154", "1.1547005383792517e+154"}},
      {"var", "t,a\n0,1e154\n1,-1e154\n2,1e154\n", {"", "inf", "1.3333333333333334e+308"}},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, {"--chain", "10:1", "--agg", c.agg}, c.csv);
    ASSERT_EQ(result.status, 0) << c.agg << ": " << result.err;
    const std::vector<std::string> rows = Lines(result.out);
    ASSERT_EQ(rows.size(), c.values.size() + 1) << c.agg << ": " << result.out;
    for (std::size_t r = 0; r < c.values.size(); ++r) {
      const std::vector<std::string> cells = Cells(rows[r + 1]);
      ASSERT_EQ(cells.size(), 4u) << rows[r + 1];
      const std::string& want = c.values[r];
      const std::string where =
          std::string(c.agg) + " over " + c.csv + ", row " + std::to_string(r + 2);
      if (want.empty() || want == "inf") {
        EXPECT_EQ(cells[3], want) << where;
      } else {
        const double expected = std::strtod(want.c_str(), nullptr);
        EXPECT_NEAR(std::strtod(cells[3].c_str(), nullptr), expected, 1e-14 * expected) << where;
      }
    }
  }
}

}  // namespace
}  // namespace tdd::host::testing
