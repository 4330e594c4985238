// End-to-end: tdd-host --save-state and --resume-state. A run over an
// input's first lines that saves its state, and one over the rest that
// resumes it, give exactly the rows and the final state of one run over the
// whole input; a state that does not fit the run is refused, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_files.h"
#include "run_program.h"
#include "state_file.h"

namespace tdd::host::testing {
namespace {

using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;

struct Readings {
  enum class Times { kNumbers, kIsoTimes, kDates };
  Times times = Times::kNumbers;
  bool keyed = false;
  bool disorder = false;  // times going back by up to three units
  bool x_cells = false;   // "x" cells, missing only under --na x
};

// 48 lines of two value columns with empty and NA cells; with a key, five
// stations taking turns unevenly, so that some fall silent for a while.
std::string MakeInput(const Readings& r) {
  std::string csv = r.keyed ? "time,station,a,b\n" : "time,a,b\n";
  for (int i = 0; i < 48; ++i) {
    int t = i / 2;
    if (r.disorder) t = std::max(0, t + (i * 7) % 5 - 2);
    char time[40];
    if (r.times == Readings::Times::kIsoTimes) {
      std::snprintf(time, sizeof time, "2010-01-%02dT%02d:30:00Z", 1 + t / 24, t % 24);
    } else if (r.times == Readings::Times::kDates) {
      std::snprintf(time, sizeof time, "2010-%02d-%02d", 1 + t / 28, 1 + t % 28);
    } else {
      std::snprintf(time, sizeof time, "%d", t);
    }
    csv += time;
    if (r.keyed) csv += ",s" + std::to_string(i % 7 < 3 ? i % 7 : (i / 9) % 5);
    csv += "," + std::to_string((i * 37) % 11 - 3) + "." + std::to_string(i % 4) + ",";
    if (r.x_cells && i % 9 == 5) {
      csv += "x";
    } else if (i % 7 == 3) {
      csv += "NA";
    } else if (i % 4 != 0) {
      csv += std::to_string(i * 1.25 - 20);
    }
    csv += "\n";
  }
  return csv;
}

// The header, then the data lines from `from` to `to` (counted from 0).
std::string Part(const std::string& input, std::size_t from, std::size_t to) {
  const std::vector<std::string> lines = Lines(input);
  std::string part = lines[0] + "\n";
  for (std::size_t i = from + 1; i <= to && i < lines.size(); ++i) part += lines[i] + "\n";
  return part;
}

std::string WithoutHeader(const std::string& output) {
  const std::size_t end = output.find('\n');
  return end == std::string::npos ? std::string() : output.substr(end + 1);
}

struct ResumeCase {
  const char* name;
  std::vector<std::string> options;
  Readings input;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class SplitRuns : public ::testing::TestWithParam<ResumeCase> {};

// Split at every kind of point (before the first line, after it, in the
// middle, after the last), on one thread and on eight: the two runs give
// the whole run's rows, and the second saves the whole run's state.
TEST_P(SplitRuns, GiveTheRowsAndStateOfOneRun) {
  const ResumeCase& c = GetParam();
  const std::string dir = TestDir();
  const std::string input = MakeInput(c.input);
  const std::size_t lines = Lines(input).size() - 1;
  auto run = [&](const std::string& text, const char* threads, std::vector<std::string> extra) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--threads", threads, "--check"});
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(kProgram, args, text);
  };
  const ProgramResult whole = run(input, "1", {"--save-state", dir + "/whole.state"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(Lines(whole.out).size(), 4u);
  const std::string whole_state = ReadFile(dir + "/whole.state");
  for (const char* threads : {"1", "8"}) {
    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, lines / 2 + 1, lines}) {
      SCOPED_TRACE(std::string("threads ") + threads + ", split after " + std::to_string(split));
      const std::string first_state = dir + "/first.state", second_state = dir + "/second.state";
      const ProgramResult first =
          run(Part(input, 0, split), threads, {"--save-state", first_state});
      ASSERT_EQ(first.status, 0) << first.err;
      const ProgramResult second =
          run(Part(input, split, lines), threads,
              {"--resume-state", first_state, "--save-state", second_state});
      ASSERT_EQ(second.status, 0) << second.err;
      EXPECT_EQ(second.err, "");
      EXPECT_EQ(Lines(second.out).front(), Lines(whole.out).front());
      EXPECT_TRUE(first.out + WithoutHeader(second.out) == whole.out) << "first:\n"
                                                                      << first.out << "second:\n"
                                                                      << second.out << "whole:\n"
                                                                      << whole.out;
      EXPECT_TRUE(ReadFile(second_state) == whole_state) << "the saved states differ";
    }
  }
}

std::vector<ResumeCase> Cases() {
  const Readings plain;
  const Readings iso_keys{Readings::Times::kIsoTimes, true, false, false};
  std::vector<ResumeCase> cases = {
      {"Aggregates", {"--chain", "4:1,12:4"}, plain},
      {"Items", {"--chain", "4:1,12:4", "--emit", "items"}, plain},
      {"DefaultManager", {"--chain", "4:1,8:4,12:3", "--manager", "default"}, plain},
      {"ArrivalOrder",
       {"--chain", "5:1,10:5", "--order", "arrival", "--emit", "items"},
       {Readings::Times::kNumbers, false, true, false}},
      {"NaTokensAndPrecision",
       {"--chain", "3:1,6:2", "--na", "NA,x", "--precision", "3"},
       {Readings::Times::kNumbers, false, false, true}},
      {"IsoTimes", {"--chain", "6:1,12:6"}, {Readings::Times::kIsoTimes, false, false, false}},
      {"Dates",
       {"--chain", "7:1,14:7", "--unit", "d"},
       {Readings::Times::kDates, false, false, false}},
      {"Keyed", {"--chain", "4:1,12:4", "--key", "station"}, iso_keys},
      {"KeyedItemsMedian",
       {"--chain", "4:1,12:4", "--key", "station", "--emit", "items", "--agg", "median"},
       iso_keys},
      {"KeyedArrivalWithIdleKeys",
       {"--chain", "4:1,8:4", "--key", "station", "--order", "arrival", "--key-idle", "3"},
       {Readings::Times::kNumbers, true, true, false}},
  };
  // Every aggregation, over the three ways a window feeds its child.
  static const char* const kAggregations[] = {"mean", "sum", "count", "min",
                                              "max",  "std", "var",   "median"};
  for (const char* agg : kAggregations) {
    cases.push_back({nullptr, {"--chain", "3:1,6:3,12:4", "--agg", agg}, plain});  // named below
  }
  return cases;
}

std::vector<ResumeCase> NamedCases() {
  std::vector<ResumeCase> cases = Cases();
  static std::vector<std::string> names;
  names.reserve(cases.size());
  for (ResumeCase& c : cases) {
    if (c.name == nullptr) {
      names.push_back("Agg" + c.options[3]);
      c.name = names.back().c_str();
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SplitRuns, ::testing::ValuesIn(NamedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tdd::host::testing
