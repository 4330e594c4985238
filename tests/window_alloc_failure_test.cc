// Allocation failure sweeps over every window operation that allocates. Each
// sweep runs one operation once for every allocation it makes, with that
// allocation refused (once, or from then on), on a chain built afresh. After
// each run: the failure reached the caller or got the documented answer;
// every window still holds what its notifications say it took in and let go
// of, its aggregate matches those items, and what it was handed matches what
// its parent had; a clean run of later Adds works normally and lets nothing
// that was queued go missing; and once everything is released every instance
// has died and every block has been given back.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "aggregation/ctddman.h"
#include "support/alloc_failure.h"
#include "support/chain_sweep.h"
#include "support/fake_host.h"
#include "support/window_model.h"
#include "tdd/set_mean_manager.h"
#include "tdd/tdd.h"

namespace tdd::testing {
namespace {

// The module's running mean, with scratch memory taken on every Update
// before the aggregate changes, as a manager that also keeps a median copies
// the values it walks: its Update throws std::bad_alloc with the aggregate as
// it was.
class ScratchMeanManager final : public ATDDMan {
 public:
  ATDD* CreateAggregate() override { return mean_.CreateAggregate(); }
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count) + 1);
    for (ItemPosition p = first; p != end; ++p) values.push_back((*p)->GetValue(0));
    if (values.size() != static_cast<std::size_t>(count)) return false;
    return mean_.Update(aggregate, added, removed, count, first, end);
  }
  int GetKind() override { return 5; }

 private:
  CTDDMan mean_;
};

enum class ManagerChoice { kDefault, kScratch };

class WindowAllocation
    : public AllocationSweep,
      public ::testing::TestWithParam<std::tuple<AllocationFailure, ManagerChoice>> {
 protected:
  void SetUp() override {
    TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
    Start();
  }

  AllocationFailure mode() const { return std::get<0>(GetParam()); }
  ATDDMan* manager() {
    return std::get<1>(GetParam()) == ManagerChoice::kScratch ? &scratch : nullptr;
  }

  long Sweep(const Scenario& scenario) { return SweepChain(mode(), manager(), scenario); }

  ScratchMeanManager scratch;
};

// With the default manager the Add needs no heap block at all: the
// window's first item slots are in place.
TEST_P(WindowAllocation, AddToAnEmptyWindow) {
  const long points = Sweep({.name = "Add to an empty window",
                             .levels = {{10, 1}},
                             .operation = {0},
                             .follow_up = Range(1, 12),
                             .min_points = manager() != nullptr ? 1 : 0});
  if (manager() == nullptr) {
    EXPECT_EQ(points, 0);
  }
}

// The item sequence keeps two slots in place, then grows by doubling on
// the heap: the Add that finds it full must grow it.
TEST_P(WindowAllocation, AddToAFullWindow) {
  for (int full : {2, 16, 32, 64}) {
    Sweep({.name = "Add to a window of " + std::to_string(full),
           .levels = {{1000, 1}},
           .held = Range(0, full - 1),
           .operation = {static_cast<double>(full)},
           .follow_up = Range(full + 1, full + 20)});
  }
}

// The window keeps room for 16 expired items: an Add that expires more must
// make more, half-way through the expiry.
TEST_P(WindowAllocation, AddThatExpiresMoreItemsThanTheReservedRoom) {
  Sweep({.name = "Add expiring 40 items",
         .levels = {{40, 1}},
         .held = Range(0, 39),
         .operation = {100},
         .follow_up = Range(101, 145)});
}

TEST_P(WindowAllocation, AddToALockedRootQueues) {
  for (int queued : {0, 2, 16, 32}) {
    const long points =
        Sweep({.name = "Add to a locked root with " + std::to_string(queued) + " queued",
               .levels = {{50, 1}},
               .held = Range(0, 4),
               .queued = Range(5, 5 + queued - 1),
               .locked = true,
               .operation = {static_cast<double>(5 + queued)},
               .follow_up = Range(6 + queued, 60 + queued),
               .min_points = queued == 0 ? 0 : 1});
    // The first item queued takes one of the queue's slots in place.
    if (queued == 0) {
      EXPECT_EQ(points, 0);
    }
  }
}

// The next Add after the last Unlock applies the queue, each item with its
// own update and cascade, before its own item.
TEST_P(WindowAllocation, AddAppliesTheQueue) {
  Sweep({.name = "Add applying 40 queued items",
         .levels = {{30, 1}, {100, 1}},
         .held = Range(0, 9),
         .queued = Range(10, 49),
         .operation = {50},
         .follow_up = Range(51, 90),
         .min_points = 40});
}

// Each mode of the cascade copies something for the child; resampling first
// makes its resampler through the window factory.
TEST_P(WindowAllocation, CascadeCopiesForEveryMode) {
  const Scenario scenarios[] = {
      {.name = "pass-through",
       .levels = {{50, 10}, {1000, 10}},
       .held = {0, 10},
       .operation = {20, 30},
       .follow_up = Range(40, 120, 10),
       .min_points = 2},
      {.name = "aggregate hand-off",
       .levels = {{30, 10}, {1000, 30}},
       .held = {0, 10, 20},
       .operation = {30, 40, 50, 60},
       .follow_up = Range(70, 150, 10),
       .min_points = 2},
      {.name = "resampling, with the resampler's creation",
       .levels = {{60, 10}, {1000, 20}},
       .operation = Range(0, 40, 10),
       .follow_up = Range(50, 150, 10),
       .min_points = 8},
  };
  for (const Scenario& scenario : scenarios) Sweep(scenario);
}

// Resampling into the middle level, hand-off into the leaf: the root grows
// twice, every window expires, the leaf from its third hand-off on.
TEST_P(WindowAllocation, ThreeLevelChainFedThroughItsRoot) {
  Sweep({.name = "three-level chain",
         .levels = {{40, 1}, {50, 10}, {100, 50}},
         .operation = Range(0, 160),
         .follow_up = Range(161, 260),
         .min_points = 160});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WindowAllocation,
    ::testing::Combine(::testing::Values(AllocationFailure::kOnce, AllocationFailure::kFromThenOn),
                       ::testing::Values(ManagerChoice::kDefault, ManagerChoice::kScratch)),
    [](const ::testing::TestParamInfo<WindowAllocation::ParamType>& info) {
      return std::string(std::get<0>(info.param) == AllocationFailure::kOnce ? "Once"
                                                                             : "FromThenOn") +
             (std::get<1>(info.param) == ManagerChoice::kDefault ? "DefaultManager"
                                                                 : "AllocatingManager");
    });

class WindowCreation : public AllocationSweep, public ::testing::TestWithParam<AllocationFailure> {
 protected:
  void SetUp() override {
    TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
    Start();
  }
};

// CreateWindow allocates the window, the aggregate (through the manager)
// and, in the host, the notifier; its rings grow with their first items. Each
// refusal answers null, or passes the host's exception on, with nothing left
// alive; or, when only the aggregate could not be made, answers a window
// without one, as for a manager that makes none. A window answered works.
TEST_P(WindowCreation, AnswersNullOrPassesTheHostsFailureOnAndLeavesNothing) {
  for (const bool set_mean : {false, true}) {
    const std::string name = set_mean ? "CreateWindow with CSetMeanMan" : "CreateWindow";
    std::optional<CSetMeanMan> manager;
    YKTDDWindow* made = nullptr;
    TakeBaseline();
    // A fresh manager for each run: it keeps a tally for every aggregate made.
    auto build = [&] {
      host.log.clear();
      if (set_mean) manager.emplace(host.tdd_factory(), 1);
    };
    build();
    const long points = SweepAllocationFailures(
        GetParam(),
        [&] { made = host.window_factory()->CreateWindow(10, 1, manager ? &*manager : nullptr); },
        [&](const SweepStep& step) {
          if (step.threw_bad_alloc) {
            EXPECT_EQ(made, nullptr) << name << ", allocation " << step.n;
          }
          if (made != nullptr) {
            const std::string where = name + ", allocation " + std::to_string(step.n);
            Notifier* notifier = nullptr;
            EXPECT_EQ(made->GetNotifier(&notifier), kTddOk) << where;
            ATDD* aggregate = nullptr;
            int count = 0;
            const bool aggregated = made->GetAggregate(&aggregate, &count) == kTddOk;
            if (!step.refused) {
              EXPECT_TRUE(aggregated) << where;
            }
            const std::unique_ptr<ModelWindow> model = WindowModel::Known(made, 10, 1);
            WindowModel follower(host, [](const std::string& what) { ADD_FAILURE() << what; });
            for (double t : Range(0, 25)) {
              ATDD* item = host.tdd_factory()->CreateTDD(1, t);
              item->SetValue(0, t * t);
              EXPECT_EQ(made->Add(item), kTddOk) << where;
            }
            follower.Follow(*model, 0, false, where);
            follower.Resync(*model, where);
            made->Release();
            made = nullptr;
          }
          manager.reset();
          ExpectAllReleased(name, step.n);
          if (step.refused) build();
        });
    EXPECT_GE(points, 3) << name;
    RecordPoints(name, points);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowCreation,
                         ::testing::Values(AllocationFailure::kOnce,
                                           AllocationFailure::kFromThenOn),
                         AllocationFailureName);

}  // namespace
}  // namespace tdd::testing
