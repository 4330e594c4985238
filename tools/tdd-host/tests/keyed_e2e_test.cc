// End-to-end: tdd-host --key, many series in one input, against the built
// module: every key's rows are those of a run over its lines alone, in the
// order of the input lines, the same for every number of threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host_files.h"
#include "run_program.h"

namespace tdd::host::testing::keyed_e2e_test {
namespace {

using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;

// The cells of a line of these tests' inputs, which hold no commas in cells.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells(1);
  for (const char c : line) {
    if (c == ',') {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  return cells;
}

std::string Join(const std::vector<std::string>& cells, std::size_t from = 0) {
  std::string line;
  for (std::size_t i = from; i < cells.size(); ++i) line += (i > from ? "," : "") + cells[i];
  return line;
}

// The input's lines of each key (by the key cell as written), without the
// key column, each under the header without it: the inputs of separate runs.
std::map<std::string, std::string> SplitByKey(const std::string& input, std::size_t key_column) {
  const std::vector<std::string> lines = Lines(input);
  std::vector<std::string> header = Split(lines[0]);
  header.erase(header.begin() + static_cast<long>(key_column));
  std::map<std::string, std::string> inputs;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = Split(lines[i]);
    const std::string key = cells[key_column];
    cells.erase(cells.begin() + static_cast<long>(key_column));
    std::string& text = inputs[key];
    if (text.empty()) text = Join(header) + "\n";
    text += Join(cells) + "\n";
  }
  return inputs;
}

// The rows of /*in*/ keyed output that begin with key, without it, under
// the header without the key column.
std::string RowsOf(const std::string& output, const std::string& key) {
  const std::vector<std::string> lines = Lines(output);
  std::string rows = Join(Split(lines[0]), 1) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = Split(lines[i]);
    if (cells[0] == key) rows += Join(cells, 1) + "\n";
  }
  return rows;
}

struct Layout {
  const char* name;
  const char* chain;
  std::size_t key_column;  // from 0
  std::string input;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// Keys in many layouts, fed on one thread and on three: every key's rows
// equal a run over that key's lines alone, in both emit modes, and every
// output row belongs to some key's run.
// The options that change how lines are read, aggregated and written.
const std::vector<std::vector<std::string>> kOptionSets = {
    {"--emit", "aggregates"},
    {"--emit", "items"},
    {"--agg", "max", "--precision", "3", "--na", "NA,x"},
    {"--agg", "std"},
    {"--agg", "median", "--emit", "items"},
    {"--emit", "items", "--order", "arrival", "--precision", "2"},
    {"--manager", "default", "--unit", "min"},
};

class KeyLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(KeyLayouts, GiveEachKeyTheRowsOfItsOwnRun) {
  const Layout& layout = GetParam();
  const std::string key_name = Split(Lines(layout.input)[0])[layout.key_column];
  const std::map<std::string, std::string> inputs = SplitByKey(layout.input, layout.key_column);
  for (const std::vector<std::string>& options : kOptionSets) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(Join(options) + ", threads " + threads);
      std::vector<std::string> args = {"--chain",   layout.chain, "--key",  key_name,
                                       "--threads", threads,      "--check"};
      args.insert(args.end(), options.begin(), options.end());
      const ProgramResult keyed = RunProgram(kProgram, args, layout.input);
      ASSERT_EQ(keyed.status, 0) << keyed.err;
      // Items of a one-window chain: there are none, and a warning says so;
      // so does one for --unit over numbers without --epoch.
      const bool no_items = std::string_view(layout.chain).find(',') == std::string_view::npos &&
                            std::find(options.begin(), options.end(), "items") != options.end();
      const bool numeric_times = Split(Lines(layout.input)[1])[0].find('-') == std::string::npos;
      const bool unit_unused =
          numeric_times && std::find(options.begin(), options.end(), "--unit") != options.end();
      std::string warnings;
      if (no_items) warnings += "warning: --emit items [^\n]*\n";
      if (unit_unused) warnings += "warning: --unit [^\n]*\n";
      if (warnings.empty()) {
        EXPECT_EQ(keyed.err, "");
      } else {
        EXPECT_THAT(keyed.err, ::testing::MatchesRegex(warnings));
      }
      EXPECT_EQ(Split(Lines(keyed.out)[0])[0], key_name);
      std::size_t rows = 0;
      for (const auto& [key, input] : inputs) {
        std::vector<std::string> alone_args = {"--chain", layout.chain};
        alone_args.insert(alone_args.end(), options.begin(), options.end());
        const ProgramResult alone = RunProgram(kProgram, alone_args, input);
        ASSERT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(RowsOf(keyed.out, key), alone.out) << "key " << key;
        rows += Lines(alone.out).size() - 1;
      }
      EXPECT_EQ(Lines(keyed.out).size() - 1, rows);
    }
  }
}

std::string ManyKeys() {
  std::string csv = "t,station,a,b\n";
  const char* keys[] = {"k1", "k2", "k3", "k4", "k5"};
  for (int t = 0; t < 60; ++t) {
    const char* key = keys[(t * 7) % 5];
    csv += std::to_string(t) + "," + key + "," + std::to_string(t % 9) + "," +
           (t % 4 == 0   ? ""
            : t % 9 == 1 ? "NA"
                         : std::to_string(t * 0.5 + 0.1)) +
           "\n";
  }
  return csv;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyLayouts,
    ::testing::Values(
        Layout{"OneKey", "3:1,6:3", 1,
               "t,k,v\n0,x,1\n1,x,2\n2,x,4\n3,x,8\n4,x,16\n5,x,32\n6,x,64\n"},
        Layout{"ManyKeysInterleaved", "4:1,12:4", 1, ManyKeys()},
        Layout{"KeysAppearingLate", "2:1,4:2", 1,
               "t,k,v\n0,a,1\n1,a,2\n2,a,3\n3,a,4\n4,b,5\n5,a,6\n6,b,7\n7,c,8\n8,a,9\n9,c,10\n"},
        Layout{"AKeyWithASingleLine", "2:1,4:2", 1,
               "t,k,v\n0,a,1\n1,a,2\n2,lone,3\n3,a,4\n4,a,5\n5,a,6\n"},
        Layout{"KeyInTheLastColumnQuoted", "2:1", 3,
               "time,a,b,site\n2010-01-01T00:00:00,1,2,\"x\"\"y\"\n"
               "2010-01-01T01:00:00,3,,plain\n2010-01-01T02:00:00,,6,\"x\"\"y\"\n"
               "2010-01-01T03:00:00,7,8,plain\n2010-01-01T04:00:00,9,10,\"x\"\"y\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A large generated input: time, station, two values with gaps, 200 keys.
std::string Generated(int lines, int keys) {
  std::mt19937 random(17);
  std::string csv = "time,station,temperature,pressure\n";
  for (int i = 0; i < lines; ++i) {
    const int key = static_cast<int>(random() % static_cast<unsigned>(keys));
    csv += std::to_string(i / 4) + ",s" + std::to_string(key) + ",";
    if (random() % 10 != 0) csv += std::to_string(static_cast<int>(random() % 4000) - 2000) + ".25";
    csv += ",";
    if (random() % 7 != 0) csv += std::to_string(random() % 100000);
    csv += "\n";
  }
  return csv;
}

// The output is byte for byte the same on one thread and on eight, for an
// input of many chunks; and so are the rows before a bad line deep in it.
TEST(KeyedThreads, GiveTheSameOutputForEveryNumberOfThreads) {
  const std::string dir = TestDir();
  const std::string input = Generated(120000, 200);
  WriteFile(dir + "/in.csv", input);
  for (const char* emit : {"aggregates", "items"}) {
    SCOPED_TRACE(emit);
    const std::vector<std::string> args = {"--chain", "24:1,168:24", "--emit",  emit,
                                           "--key",   "station",     "--check", dir + "/in.csv"};
    auto threads = [&](const char* n) {
      std::vector<std::string> with = args;
      with.insert(with.end(), {"--threads", n});
      return RunProgram(kProgram, with);
    };
    const ProgramResult one = threads("1");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_GT(Lines(one.out).size(), 1000u);
    const ProgramResult eight = threads("8");
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_TRUE(one.out == eight.out) << "the outputs differ";
  }
}

// A bad line, whichever worker its key goes to, stops the run at its line:
// the output holds exactly the rows of the lines before it.
TEST(KeyedThreads, StopAtABadLineWithItsNumber) {
  const std::string dir = TestDir();
  const std::string input = Generated(60000, 50);
  std::vector<std::string> lines = Lines(input);
  struct Bad {
    std::size_t line;  // counting the header as 1
    std::size_t column;
    const char* cell;
    const char* message;
  };
  // The time that goes back is found by the worker of its key, the others
  // by a parser.
  for (const Bad& bad :
       {Bad{41234, 3, "x", ": column 4 (pressure): \"x\": "},
        Bad{777, 1, "", ": column 2 (station): empty: every line needs its key"},
        Bad{59000, 1, "\"\"", ": column 2 (station): empty: every line needs"},
        Bad{33333, 0, "7", ": column 1 (time): \"7\": earlier than the time on"}}) {
    SCOPED_TRACE(bad.line);
    std::vector<std::string> cells = Split(lines[bad.line - 1]);
    cells[bad.column] = bad.cell;
    std::string broken, before;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string line = i == bad.line - 1 ? Join(cells) : lines[i];
      broken += line + "\n";
      if (i < bad.line - 1) before += line + "\n";
    }
    WriteFile(dir + "/broken.csv", broken);
    WriteFile(dir + "/before.csv", before);
    const std::vector<std::string> args = {"--chain", "24:1", "--key", "station", "--threads", "8"};
    std::vector<std::string> on_broken = args, on_before = args;
    on_broken.push_back(dir + "/broken.csv");
    on_before.push_back(dir + "/before.csv");
    const ProgramResult stopped = RunProgram(kProgram, on_broken);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_THAT(stopped.err, HasSubstr("broken.csv:" + std::to_string(bad.line) + bad.message));
    const ProgramResult expected = RunProgram(kProgram, on_before);
    ASSERT_EQ(expected.status, 0) << expected.err;
    EXPECT_TRUE(stopped.out == expected.out) << "the rows before the bad line differ";
  }
}

// With --skip-bad the bad lines are passed over and reported in line order,
// those a parser finds (bad cells) among those a worker finds (a time going
// back within its key).
TEST(KeyedThreads, SkipBadLinesInTheirOrder) {
  std::string input = "t,k,v\n";
  for (int t = 0; t < 40; ++t)
    input += std::to_string(t == 24 ? 2 : t) + "," +
             (t % 13 == 5 ? "" : "k" + std::to_string(t % 3)) + "," + (t % 11 == 4 ? "x" : "1") +
             "\n";
  const ProgramResult result =
      RunProgram(kProgram, {"--chain", "4:1", "--key", "k", "--threads", "4", "--skip-bad"}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "tdd-host: standard input:6: column 3 (v): \"x\": not a number (skipped)\n"
            "tdd-host: standard input:7: column 2 (k): empty: every line needs its key (skipped)\n"
            "tdd-host: standard input:17: column 3 (v): \"x\": not a number (skipped)\n"
            "tdd-host: standard input:20: column 2 (k): empty: every line needs its key (skipped)\n"
            "tdd-host: standard input:26: column 1 (t): \"2\": earlier than the time on line 23 "
            "(sort the input, or give --order arrival to take it as it comes) (skipped)\n"
            "tdd-host: standard input:28: column 3 (v): \"x\": not a number (skipped)\n"
            "tdd-host: standard input:33: column 2 (k): empty: every line needs its key (skipped)\n"
            "tdd-host: standard input:39: column 3 (v): \"x\": not a number (skipped)\n"
            "tdd-host: skipped 8 bad lines of standard input\n");
}

// The order rule holds per key: a time earlier than the previous line of
// the same key stops the run at its line, one earlier than another key's
// line does not; --order arrival takes both, --skip-bad passes the line over.
TEST(KeyedOrder, AppliesToEachKeyOnItsOwn) {
  const std::string input =
      "time,k,v\n"
      "2010-01-01T05:00:00,a,1\n"
      "2010-01-01T01:00:00,b,2\n"  // earlier than a's line: another key
      "2010-01-01T06:00:00,a,3\n"
      "2010-01-01T02:00:00,b,4\n"
      "2010-01-01T05:30:00,a,5\n"  // earlier than a's line 4
      "2010-01-01T07:00:00,a,6\n";
  const std::vector<std::string> args = {"--chain", "2:1", "--key", "k", "--threads", "2"};
  const ProgramResult stopped = RunProgram(kProgram, args, input);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err,
            "tdd-host: standard input:6: column 1 (time): \"2010-01-01T05:30:00\": earlier than "
            "the time on line 4 (sort the input, or give --order arrival to take it as it "
            "comes)\n");
  EXPECT_EQ(Lines(stopped.out).size(), 5u) << stopped.out;

  std::vector<std::string> skipping = args;
  skipping.push_back("--skip-bad");
  const ProgramResult skipped = RunProgram(kProgram, skipping, input);
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_THAT(skipped.err, HasSubstr("standard input:6: column 1 (time)"));
  EXPECT_THAT(skipped.err, HasSubstr("skipped 1 bad line of standard input"));
  EXPECT_EQ(Lines(skipped.out).size(), 6u) << skipped.out;

  std::vector<std::string> arrival = args;
  arrival.insert(arrival.end(), {"--order", "arrival"});
  const ProgramResult taken = RunProgram(kProgram, arrival, input);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(Lines(taken.out).size(), 7u) << taken.out;
}

// What --key refuses before it reads a line, and --plot with --key.
TEST(KeyedOptions, RefuseWhatCannotWork) {
  const std::string dir = TestDir();
  const std::string input = "t,k,v\n0,a,1\n1,b,2\n";
  WriteFile(dir + "/in.csv", input);
  std::filesystem::create_directories(dir + "/gp");
  const auto gnuplot = FakeGnuplot(dir + "/gp");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--key", "k", "--plot", dir + "/p.svg"},
       2,
       "--plot with --key draws one key's series: name it with --plot-key VALUE"},
      {{"--key", "k", "--plot-key", "a"}, 2, "--plot-key names the series that --plot draws"},
      {{"--plot", dir + "/p.svg", "--plot-key", "a"}, 2, "--plot-key needs --key"},
      {{"--key", "k", "--threads", "0"}, 2, "--threads must be a whole number from 1 to 256"},
      {{"--key", "nope"}, 2, "--key: " + dir + "/in.csv has no column \"nope\""},
      {{"--key", "t"}, 2, "--key: \"t\" is the time column"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--chain", "2:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir + "/in.csv");
    const ProgramResult result = RunProgram(kProgram, args, "", gnuplot);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
  }
  WriteFile(dir + "/two.csv", "t,k\n0,a\n");
  const ProgramResult no_values =
      RunProgram(kProgram, {"--chain", "2:1", "--key", "k", dir + "/two.csv"});
  EXPECT_EQ(no_values.status, 1);
  EXPECT_THAT(no_values.err, HasSubstr("two.csv:1: the header names no value column"));

  // Two columns of the key's name, the time column among them or not: the
  // key is ambiguous, and both are named by position.
  const struct {
    const char* input;
    const char* message;
  } ambiguous[] = {
      {"t,k,v,k\n0,a,1,b\n", "--key: columns 2 and 4 are both named \"k\""},
      {"t,k,k,v\n0,a,b,1\n", "--key: columns 2 and 3 are both named \"k\""},
      {"k,v,k\n0,1,a\n", "--key: columns 1 and 3 are both named \"k\""},
  };
  for (const auto& c : ambiguous) {
    WriteFile(dir + "/twice.csv", c.input);
    const ProgramResult twice =
        RunProgram(kProgram, {"--chain", "2:1", "--key", "k", dir + "/twice.csv"});
    EXPECT_EQ(twice.status, 2) << c.input;
    EXPECT_THAT(twice.err, HasSubstr(c.message)) << c.input;
    EXPECT_EQ(twice.out, "") << c.input;
  }
}

// --plot-key draws one key's series, and a key that no line has is an error.
TEST(KeyedOptions, PlotOneKey) {
  const std::string dir = TestDir();
  std::filesystem::create_directories(dir + "/gp");
  const ProgramResult result = RunProgram(
      kProgram,
      {"--chain", "2:1", "--key", "k", "--plot", dir + "/p.svg", "--plot-key", "b", "--check"},
      "t,k,v\n0,a,1\n1,b,2\n2,b,3\n", FakeGnuplot(dir + "/gp"));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(FileExists(dir + "/p.svg"));

  const ProgramResult missing = RunProgram(
      kProgram, {"--chain", "2:1", "--key", "k", "--plot", dir + "/q.svg", "--plot-key", "c"},
      "t,k,v\n0,a,1\n", FakeGnuplot(dir + "/gp"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("--plot-key: no line of standard input has the key \"c\""));
  EXPECT_FALSE(FileExists(dir + "/q.svg"));
}

}  // namespace
}  // namespace tdd::host::testing::keyed_e2e_test
