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
#include "pipeline.h"
#include "run_program.h"
#include "state_file.h"

namespace tdd::host::testing::state_e2e_test {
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
      {"KeyedSeveralAggregations",
       {"--chain", "4:1,12:4", "--key", "station", "--agg", "mean,p90,count"},
       iso_keys},
      {"SeveralItemsAndMinCount",
       {"--chain", "3:1,6:3,12:4", "--agg", "max,q0.5", "--emit", "items"},
       plain},
      {"MinCount", {"--chain", "3:1,6:3,12:4", "--agg", "std,p25", "--min-count", "2"}, plain},
      {"MinCountArrivalOrder",
       {"--chain", "5:1,10:5", "--order", "arrival", "--agg", "mean,p75", "--min-count", "2"},
       {Readings::Times::kNumbers, false, true, false}},
      {"KeyedMinCountWithIdleKeys",
       {"--chain", "4:1,8:4", "--key", "station", "--order", "arrival", "--key-idle", "3",
        "--min-count", "3"},
       {Readings::Times::kNumbers, true, true, false}},
      {"KeyedArrivalWithIdleKeys",
       {"--chain", "4:1,8:4", "--key", "station", "--order", "arrival", "--key-idle", "3"},
       {Readings::Times::kNumbers, true, true, false}},
  };
  // Every aggregation, over the three ways a window feeds its child.
  static const char* const kAggregations[] = {"mean", "sum", "count",  "min", "max",
                                              "std",  "var", "median", "p95"};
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

const std::vector<std::string> kSaved = {"--chain", "4:1,12:4", "--key", "station"};
const Readings kKeyedNumbers{Readings::Times::kNumbers, true, false, false};

// A state saved by kSaved's options over the first half of the keyed input,
// in /*out*/ path; answers the second half.
std::string SaveFirstHalf(const std::string& path) {
  const std::string input = MakeInput(kKeyedNumbers);
  std::vector<std::string> args = kSaved;
  args.insert(args.end(), {"--save-state", path});
  const ProgramResult saved = RunProgram(kProgram, args, Part(input, 0, 24));
  if (saved.status != 0) ADD_FAILURE() << saved.err;
  return Part(input, 24, 48);
}

struct MismatchCase {
  std::vector<std::string> options;
  int status;
  std::string message;
  std::string header;  // the second half's, when it is not the input's
};

// Every setting that shapes the rows is named when it differs.
TEST(StateErrors, OtherSettingsAreNamedAndRefused) {
  const std::string dir = TestDir();
  const std::string state = dir + "/s.state";
  const std::string rest = SaveFirstHalf(state);
  const std::vector<MismatchCase> cases = {
      {{"--chain", "4:1,12:3", "--key", "station"},
       2,
       "--chain: saved with 4:1,12:4, this run has 4:1,12:3",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--agg", "max"},
       2,
       "--agg: saved with mean, this run has max",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--agg", "mean,max"},
       2,
       "--agg: saved with mean, this run has mean,max",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--min-count", "2"},
       2,
       "--min-count: saved with none, this run has 2",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--emit", "items"},
       2,
       "--emit: saved with aggregates, this run has items",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--order", "arrival"},
       2,
       "--order: saved with time, this run has arrival",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--manager", "default"},
       2,
       "--manager: saved with set-mean, this run has default",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--unit", "min"},
       2,
       "--unit: saved with h, this run has min",
       ""},
      {{"--chain", "4:1,12:4", "--key", "station", "--key-idle", "5"},
       2,
       "--key-idle: saved with none, this run has 5",
       ""},
      {{"--chain", "4:1,12:4"}, 2, "--key: saved with station, this run has none", ""},
      {{"--chain", "4:1,12:4", "--key", "station"},
       1,
       "columns: saved with time,a,b, this run has time,a,c",
       "time,station,a,c"},
  };
  for (const MismatchCase& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--resume-state", state, "-o", dir + "/out.csv"});
    std::string input = rest;
    if (!c.header.empty()) input = c.header + input.substr(input.find('\n'));
    SCOPED_TRACE(c.message);
    const ProgramResult result = RunProgram(kProgram, args, input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_FALSE(FileExists(dir + "/out.csv"));
  }
  // The time column's form comes from the state: ISO times do not continue numbers.
  std::vector<std::string> args = kSaved;
  args.insert(args.end(), {"--resume-state", state});
  const ProgramResult iso =
      RunProgram(kProgram, args, "time,station,a,b\n2010-01-01T00:00:00Z,s1,1,2\n");
  EXPECT_EQ(iso.status, 1);
  EXPECT_THAT(iso.err, HasSubstr("an ISO time in the time column, but the times of"));
}

// Where a state's fields lie, for damaging them with a check that matches.
struct Layout {
  std::size_t series_count;
  std::size_t first_key_length;
  std::size_t first_chain;  // its first byte
  std::size_t first_chain_size;
};

Layout Find(const std::string& bytes) {
  SavedState state;
  std::string error;
  EXPECT_TRUE(
      ParseState(std::vector<unsigned char>(bytes.begin(), bytes.end()), "s", &state, &error))
      << error;
  const SavedSeries& first = state.series.at(0);
  Layout at;
  at.first_chain = static_cast<std::size_t>(
      reinterpret_cast<const unsigned char*>(first.chain.data()) - state.bytes.data());
  at.first_chain_size = first.chain.size();
  at.first_key_length = at.first_chain - 8 - 16 - first.key.size() - 4;
  at.series_count = at.first_key_length - 8;
  return at;
}

void PutU64(std::string* bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i));
}

// Writes the check that a state file closes with anew, as a writer would.
void Recheck(std::string* bytes) {
  StateCheck check;
  check.Add(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size() - 8);
  PutU64(bytes, bytes->size() - 8, check.value());
}

struct DamageCase {
  const char* name;
  std::string (*damage)(std::string bytes);
  std::string message;
};

// Files that are no state, truncated, damaged, or hostile with a check that
// matches: a plain error, status 1, no output, and nothing allocated
// that the file's size does not bound (a hostile count would throw or
// exhaust memory, and say so instead).
TEST(StateErrors, DamagedOrHostileFilesAreRefused) {
  const std::string dir = TestDir();
  const std::string state = dir + "/s.state";
  const std::string rest = SaveFirstHalf(state);
  const std::string good = ReadFile(state);
  const std::vector<DamageCase> cases = {
      {"empty", [](std::string) { return std::string(); }, "not a tdd-host state file"},
      {"a CSV", [](std::string) { return std::string("time,a\n0,1\n"); },
       "not a tdd-host state file"},
      {"cut inside the header", [](std::string b) { return b.substr(0, 10); },
       "truncated: it ends inside its header"},
      {"cut in half", [](std::string b) { return b.substr(0, b.size() / 2); },
       "damaged or truncated"},
      {"one byte changed",
       [](std::string b) {
         b[b.size() / 2] ^= 0x10;
         return b;
       },
       "damaged or truncated"},
      {"another version",
       [](std::string b) {
         b[8] = 2;
         return b;
       },
       "a state of version 2; this tdd-host reads version 1"},
      {"a chain the module refuses",
       [](std::string b) {
         const Layout at = Find(b);
         b[at.first_chain + at.first_chain_size / 2] ^= 0x01;
         Recheck(&b);
         return b;
       },
       "the module refused to restore the chain of the key"},
      {"a hostile series count",
       [](std::string b) {
         PutU64(&b, Find(b).series_count, std::uint64_t{1} << 62);
         Recheck(&b);
         return b;
       },
       "malformed series count"},
      {"a large series count",
       [](std::string b) {
         PutU64(&b, Find(b).series_count, 100000000);
         Recheck(&b);
         return b;
       },
       "malformed series count"},
      {"a hostile key length",
       [](std::string b) {
         const std::size_t at = Find(b).first_key_length;
         for (int i = 0; i < 4; ++i) b[at + i] = '\xff';
         Recheck(&b);
         return b;
       },
       "malformed series"},
      {"a hostile chain length",
       [](std::string b) {
         PutU64(&b, Find(b).first_chain - 8, ~std::uint64_t{0});
         Recheck(&b);
         return b;
       },
       "malformed series"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir + "/bad.state", c.damage(good));
    std::vector<std::string> args = kSaved;
    args.insert(args.end(), {"--resume-state", dir + "/bad.state", "-o", dir + "/out.csv"});
    const ProgramResult result = RunProgram(kProgram, args, rest);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_FALSE(FileExists(dir + "/out.csv"));
  }
  std::vector<std::string> args = kSaved;
  args.insert(args.end(), {"--resume-state", dir + "/missing.state"});
  const ProgramResult missing = RunProgram(kProgram, args, rest);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("--resume-state " + dir + "/missing.state: cannot open it"));
}

// The state is put in place as -o's file is: only after a successful run,
// through a link to its target, and never over what is no regular file.
TEST(StateFiles, AreReplacedAsTheOutputIs) {
  const std::string dir = TestDir();
  const std::string input = MakeInput(kKeyedNumbers);
  auto save = [&](const std::string& path, const std::string& text,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = kSaved;
    args.insert(args.end(), {"--save-state", path});
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(kProgram, args, text);
  };
  WriteFile(dir + "/kept.state", "old");
  const ProgramResult failed = save(dir + "/kept.state", input + "99,s1,bad,1\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(ReadFile(dir + "/kept.state"), "old");

  WriteFile(dir + "/target.state", "old");
  ASSERT_EQ(::symlink("target.state", (dir + "/link.state").c_str()), 0);
  ASSERT_EQ(save(dir + "/link.state", input).status, 0);
  EXPECT_TRUE(S_ISLNK(Lstat(dir + "/link.state").st_mode));
  EXPECT_EQ(ReadFile(dir + "/target.state").substr(0, 7), "TDDHOST");

  const ProgramResult device = save("/dev/null", input);
  EXPECT_EQ(device.status, 0) << device.err;
  EXPECT_TRUE(S_ISCHR(Lstat("/dev/null").st_mode));

  const ProgramResult same = save(dir + "/both", input, {"-o", dir + "/both"});
  EXPECT_EQ(same.status, 2);
  EXPECT_THAT(same.err, HasSubstr("--save-state and --output name the same file"));
  EXPECT_FALSE(FileExists(dir + "/both"));
}

// --key-idle compares a key's newest time with that of every line before,
// the input's first line too (it is taken before the others, on its own):
// b lies 100 behind a from its first line on, so its second starts anew.
TEST(IdleKeys, TheFirstLineCountsAmongTheNewestTimes) {
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const ProgramResult result = RunProgram(kProgram,
                                            {"--chain", "5:1", "--key", "k", "--key-idle", "10",
                                             "--order", "arrival", "--threads", threads},
                                            "t,k,v\n100,a,1\n0,b,1\n1,b,2\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "k,level,time,count,v\na,0,100,1,1\nb,0,0,1,1\nb,0,1,1,2\n");
  }
}

// A key that is idle on its own line (the newest time being another
// worker's key's) has its chain released only after the line is done with it.
TEST(IdleKeys, AKeyIdleOnItsOwnLineIsReleasedAfterIt) {
  std::string late = "c";
  while (WorkerOfKey(late, 8) == WorkerOfKey("b", 8)) late += "c";
  const ProgramResult result =
      RunProgram(kProgram, {"--chain", "5:1", "--key", "k", "--key-idle", "10", "--threads", "8"},
                 "t,k,v\n0,a,1\n100,b,1\n0," + late + ",1\n1," + late + ",2\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "k,level,time,count,v\na,0,0,1,1\nb,0,100,1,1\n" + late + ",0,0,1,1\n" +
                            late + ",0,1,1,2\n");
}

}  // namespace
}  // namespace tdd::host::testing::state_e2e_test
