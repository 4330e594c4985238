// The allocation sweep of a window chain: a chain built afresh for every
// failure point, the scenario's operation with that allocation refused, and
// the checks of every run (see window_alloc_failure_test.cc), on a quiet host
// with the shared window model following what the windows heard.
#ifndef TDD_TESTS_SUPPORT_CHAIN_SWEEP_H_
#define TDD_TESTS_SUPPORT_CHAIN_SWEEP_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/alloc_failure.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "tdd/tdd.h"

namespace tdd::testing {

struct Level {
  int width;
  int period;
};

inline std::vector<double> Range(double from, double to, double step = 1) {
  std::vector<double> times;
  for (double t = from; t <= to; t += step) times.push_back(t);
  return times;
}

// One sweep's subject: a chain, what it was fed beforehand, and the items
// the swept operation feeds through its root.
struct Scenario {
  std::string name;
  std::vector<Level> levels = {};   // the root first
  std::vector<double> held = {};    // fed through the root before the operation
  std::vector<double> queued = {};  // then fed to the root while it is locked
  bool locked = false;              // the root stays locked for the operation
  std::vector<double> operation = {};
  std::vector<double> follow_up = {};  // fed after the operation, with nothing refused
  long min_points = 1;                 // allocations the operation makes at least
};

// A started module on the quiet host, with a counter that never allocates.
class AllocationSweep {
 protected:
  void Start() { ASSERT_EQ(LoadApp(&host), kTddOk); }

  // What is alive before a sweep must be alive again after each of its runs.
  void TakeBaseline() {
    live_blocks = LiveBlocks();
    live_instances = counter.Births() - counter.Deaths();
    failures = FailuresSoFar();
  }

  // Counts before it builds any message, since a message is blocks too, and
  // leaves the blocks alone after a failure, which the test keeps in blocks
  // of its own. Each leak is reported once: the baseline follows it.
  void ExpectAllReleased(const std::string& name, long n) {
    const long blocks = LiveBlocks();
    if (FailuresSoFar() == failures) {
      EXPECT_EQ(blocks, live_blocks) << name << ", allocation " << n << ": blocks leaked";
    }
    EXPECT_EQ(counter.Births() - counter.Deaths(), live_instances)
        << name << ", allocation " << n << ": instances leaked";
    EXPECT_EQ(host.LiveNotifiers(), 0) << name << ", allocation " << n << ": notifiers leaked";
    TakeBaseline();
  }

  // The failure points swept, in the test's report, under a key made of the
  // name's letters and digits.
  static void RecordPoints(const std::string& name, long points) {
    std::string key = "allocations";
    for (const char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c))) key += c;
    }
    ::testing::Test::RecordProperty(key, std::to_string(points));
  }

  // Sweeps the scenario's operation on chains whose windows use manager
  // (null: the default) and answers the number of allocations it makes,
  // that is, the failure points swept.
  long SweepChain(AllocationFailure mode, ATDDMan* manager, const Scenario& scenario);

  static int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  FakeHost host{FakeHost::QuietTag{}, FakeHost::kQuietLog};
  InstanceCounter counter;
  ScopedApplication installed{&counter};
  long live_blocks = 0;
  long live_instances = 0;
  int failures = 0;
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_CHAIN_SWEEP_H_
