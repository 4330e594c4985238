// The whole host run with its Nth allocation failing, once or from then on,
// for every N the run makes: each run ends with its result (exit 0, the
// right rows) or with a message and exit 1 (or 3 for the module), the old
// output file as it was and no temporary file left; never by a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_files.h"
#include "run_program.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC sets the macros tested first, while Clang answers through __has_feature. The query has an
// #if of its own because a compiler without __has_feature could not parse it.
#define TDD_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TDD_HOST_SANITIZED 1
#endif
#endif

namespace tdd::host::testing::alloc_sweep_test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;

struct SweepCase {
  // Begins every failure message, followed by the mode and N.
  const char* name;
  // Without the output and the input, which the loop appends for every case.
  std::vector<std::string> args;
  // True when args ask for a plot, so that a run with exit 0 must have left a whole one too.
  bool plot = false;
};

TEST(AllocationFailure, EveryFailedAllocationEndsInAMessageAndLeavesTheOutput) {
#ifdef TDD_HOST_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
#endif
  const std::string dir = TestDir();
  // Holds only what a run writes. The input, the count and the gnuplot files stay outside it, so
  // emptying it between runs does not touch them.
  const std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  const std::string input = dir + "/in.csv", out = work + "/out.csv";
  std::string csv = "t,a,b\n";
  // Twelve rows such as "2,6,1". Column a differs in every row, so the Keyed case gets twelve
  // keys.
  for (int t = 0; t < 12; ++t) csv += std::to_string(t) + "," + std::to_string(t * 3) + ",1\n";
  WriteFile(input, csv);
  std::map<std::string, std::string> env = FakeGnuplot(dir);
  // Temporary files made under TMPDIR then show up in the listing of work at the end.
  env["TMPDIR"] = work;

  const SweepCase cases[] = {
      {"OneWindow", {"--chain", "4:1", "--emit", "aggregates"}},
      {"Plot", {"--chain", "4:1", "--emit", "aggregates", "--plot", work + "/p.svg"}, true},
      {"ThreeLevels", {"--chain", "2:1,4:2,8:4", "--emit", "aggregates"}},
      {"Resampled", {"--chain", "4:1,8:3", "--emit", "aggregates"}},
      {"Items", {"--chain", "4:1,8:2", "--manager", "default"}},
      {"PlottedChain", {"--chain", "4:1,8:4", "--plot", work + "/p.svg"}, true},
      // Every key a chain of its own, fed on two threads.
      {"Keyed", {"--chain", "4:1,8:2", "--key", "a", "--threads", "2", "--check"}},
  };
  for (const SweepCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, input});
    // Run without the shim, to get the rows that a later exit 0 is held to.
    const ProgramResult clean = RunProgram(kProgram, args, "", env);
    ASSERT_EQ(clean.status, 0) << c.name << clean.err;
    const std::string expected = ReadFile(out);

    std::map<std::string, std::string> counting = env;
    // With no TDD_FAIL_AT the shim fails nothing, so this run must succeed as well.
    counting["LD_PRELOAD"] = TDD_HOST_ALLOC_SHIM;
    counting["TDD_ALLOC_COUNT_PATH"] = dir + "/count";
    ASSERT_EQ(RunProgram(kProgram, args, "", counting).status, 0) << c.name;
    const long calls = std::stol(ReadFile(dir + "/count"));
    // A count near zero would let the loops below pass with almost nothing tried.
    ASSERT_GT(calls, 10) << c.name;

    // With "once", allocations work again after the Nth, while with "always" even the error path
    // has to do without memory.
    for (const char* mode : {"once", "always"}) {
      for (long n = 1; n <= calls; ++n) {
        std::map<std::string, std::string> failing = counting;
        // The count has been read already, and the failing runs need not write it.
        failing.erase("TDD_ALLOC_COUNT_PATH");
        failing["TDD_FAIL_AT"] = std::to_string(n);
        failing["TDD_FAIL_MODE"] = mode;
        // Starting from an empty directory keeps a plot or leftover of the previous run from being
        // taken for this one's.
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        WriteFile(out, "old\n");
        // The check of the mode after a failed run would notice an output file replaced by one
        // with other permissions.
        SetMode(out, 0600);
        const ProgramResult run = RunProgram(kProgram, args, "", failing);
        const std::string where = std::string(c.name) + " " + mode + " " + std::to_string(n);
        ASSERT_NE(run.status, -1) << where << ": ended by a signal\n" << run.err;
        // A run may get over a failed allocation, but then its output must be complete.
        if (run.status == 0) {
          ASSERT_EQ(ReadFile(out), expected) << where << ": exit 0 with other rows\n" << run.err;
          if (c.plot) {
            ASSERT_EQ(ReadFile(work + "/p.svg"), "<svg/>\n") << where;
          }
        } else {
          ASSERT_THAT(run.status, AnyOf(Eq(1), Eq(3))) << where << run.err;
          ASSERT_THAT(run.err, HasSubstr("tdd-host: ")) << where;  // gnuplot may speak first
          ASSERT_EQ(ReadFile(out), "old\n") << where << run.err;
          ASSERT_EQ(Lstat(out).st_mode & 07777, 0600u) << where;
          // This also rules out a plot left behind by a failed run.
          ASSERT_THAT(Names(work), ElementsAre("out.csv")) << where << run.err;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tdd::host::testing::alloc_sweep_test
