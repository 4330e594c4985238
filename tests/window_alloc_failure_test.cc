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

#include <cctype>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "aggregation/ctddman.h"
#include "support/alloc_failure.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "support/window_model.h"
#include "tdd/set_mean_manager.h"
#include "tdd/tdd.h"

namespace tdd::testing {
namespace {

void ReportFault(const std::string& what) { ADD_FAILURE() << what; }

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

struct Level {
  int width;
  int period;
};

std::vector<double> Range(double from, double to, double step = 1) {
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

enum class Outcome { kNotGiven, kOk, kOtherAnswer, kThrew };

// An item given to the root, and what its Add answered. Every value is
// unique, so a value tells which item a notification is about.
struct Given {
  double time;
  double value;
  Outcome outcome = Outcome::kNotGiven;
};

// One run of a scenario: the chain built and fed cleanly, the swept
// operation, the checks, the clean follow-up, and the release.
class ChainRun {
 public:
  ChainRun(FakeHost& host, const InstanceCounter& counter, ATDDMan* manager,
           const Scenario& scenario)
      : host_(host), counter_(counter), scenario_(scenario) {
    host_.log.clear();
    for (const Level& level : scenario.levels) {
      chain_.push_back(host.window_factory()->CreateWindow(level.width, level.period, manager));
      models_.push_back(WindowModel::Known(chain_.back(), level.width, level.period));
    }
    for (std::size_t i = 0; i + 1 < chain_.size(); ++i) {
      EXPECT_EQ(chain_[i]->AttachChild(chain_[i + 1]), kTddOk) << scenario.name;
      models_[i]->child = models_[i + 1].get();
      models_[i + 1]->parent = models_[i].get();
    }
    for (double t : scenario.held) Give(t);
    if (!scenario.queued.empty() || scenario.locked) {
      EXPECT_EQ(chain_[0]->Lock(), kTddOk);
      locks_ = 1;
    }
    for (double t : scenario.queued) Give(t);
    if (!scenario.locked && locks_ > 0) Unlock();
    // The operation's items are made now: making them is not the operation.
    for (double t : scenario.operation) {
      given_.push_back({t, NextValue()});
      items_.push_back(MakeItem(given_.back()));
    }
    before_operation_ = host_.log.size();
    // What the building made the windows hear is part of their history.
    model_.Follow(*models_[0], 0, false, scenario.name + ", building");
  }

  ~ChainRun() {
    for (ATDD* item : items_) {
      if (item != nullptr) item->Release();
    }
    while (locks_ > 0) Unlock();
    for (YKTDDWindow* window : chain_) window->Release();
  }

  // Under the injection: every item goes to the root's Add, whatever the
  // Adds before it did.
  void Operate() {
    const std::size_t first = given_.size() - items_.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      ATDD* item = items_[i];
      items_[i] = nullptr;
      try {
        given_[first + i].outcome =
            chain_[0]->Add(item) == kTddOk ? Outcome::kOk : Outcome::kOtherAnswer;
      } catch (const std::bad_alloc&) {
        given_[first + i].outcome = Outcome::kThrew;
      }
    }
    items_.clear();
  }

  void CheckAfterOperation(const SweepStep& step) {
    const std::string where = Where(step, "the operation");
    ASSERT_FALSE(host_.log_overflowed);
    bool threw = false;
    for (const Given& given : given_) {
      EXPECT_NE(given.outcome, Outcome::kOtherAnswer) << where << ", item at " << given.time;
      if (given.outcome == Outcome::kThrew) threw = true;
    }
    if (!step.refused) {
      EXPECT_FALSE(threw) << where;
    }
    model_.Follow(*models_[0], before_operation_, step.refused, where);
    model_.Resync(*models_[0], where);
    // What is neither held nor an aggregate waits in the root's queue.
    const long queued = counter_.Births() - counter_.Deaths() - HeldInstances();
    EXPECT_GE(queued, 0) << where << ": instances are held that no window reports";
    // An Add that failed while it applied the queue leaves the rest queued.
    if (!scenario_.locked && !threw) {
      EXPECT_EQ(queued, 0) << where << ": items stay queued";
    }
  }

  // With nothing refused: the root unlocked and fed on, every window must
  // follow its model exactly, the queue drains, and the root has taken in
  // every item it was given, in order, but for those whose own Add threw.
  void FollowUp(const SweepStep& step) {
    const std::string where = Where(step, "the follow-up");
    while (locks_ > 0) Unlock();
    const std::size_t from = host_.log.size();
    for (double t : scenario_.follow_up) {
      EXPECT_EQ(Give(t), Outcome::kOk) << where << ", item at " << t;
    }
    ASSERT_FALSE(host_.log_overflowed);
    model_.Follow(*models_[0], from, false, where);
    model_.Resync(*models_[0], where);
    EXPECT_EQ(counter_.Births() - counter_.Deaths(), HeldInstances())
        << where << ": instances alive that no window holds";

    const std::vector<double> added = RootAdded();
    std::size_t next = 0;
    for (const Given& given : given_) {
      if (next < added.size() && added[next] == given.value) {
        ++next;
      } else if (given.outcome != Outcome::kThrew) {
        ADD_FAILURE() << where << ": the item at " << given.time << " (value " << given.value
                      << ") never reached the root, though its Add answered kTddOk";
      }
    }
    EXPECT_EQ(next, added.size()) << where << ": the root took in items out of order";
  }

 private:
  std::string Where(const SweepStep& step, const char* phase) const {
    std::ostringstream where;
    where << scenario_.name << ", allocation " << step.n << (step.refused ? " refused" : " clean")
          << ", after " << phase;
    return where.str();
  }

  // The instances the chain's windows hold, as they report them: their
  // items and aggregates, and those of the live resampler, if any.
  long HeldInstances() const {
    const long live_resamplers = host_.LiveNotifiers() - static_cast<long>(chain_.size());
    long held = 0;
    for (const auto& model : models_) {
      ItemPosition first, end;
      model->handle->GetItemRange(&first, &end);
      held += end - first;
      ATDD* aggregate = nullptr;
      int count = 0;
      if (model->handle->GetAggregate(&aggregate, &count) == kTddOk) ++held;
      if (live_resamplers > 0 && model->resampler) held += model->resampler->last.held;
    }
    return held + live_resamplers;  // each with its aggregate
  }

  // The values of the items the root took in, in order.
  std::vector<double> RootAdded() const {
    std::vector<double> values;
    for (const HostEvent& event : host_.log) {
      if (event.kind == HostEvent::Kind::kNotification && event.heard.window == chain_[0] &&
          event.heard.code == kNotifyItemAdded) {
        values.push_back(event.heard.value0);
      }
    }
    return values;
  }

  double NextValue() { return static_cast<double>(given_.size() + 1); }

  ATDD* MakeItem(const Given& given) {
    ATDD* item = host_.tdd_factory()->CreateTDD(1, given.time);
    item->SetValue(0, given.value);
    return item;
  }

  Outcome Give(double t) {
    given_.push_back({t, NextValue()});
    Given& given = given_.back();
    given.outcome =
        chain_[0]->Add(MakeItem(given)) == kTddOk ? Outcome::kOk : Outcome::kOtherAnswer;
    return given.outcome;
  }

  void Unlock() {
    EXPECT_EQ(chain_[0]->Unlock(), kTddOk);
    --locks_;
  }

  FakeHost& host_;
  const InstanceCounter& counter_;
  const Scenario& scenario_;
  std::vector<YKTDDWindow*> chain_;
  std::vector<std::unique_ptr<ModelWindow>> models_;
  WindowModel model_{host_, ReportFault};
  std::vector<Given> given_;
  std::vector<ATDD*> items_;  // the operation's, until it hands them on
  int locks_ = 0;
  std::size_t before_operation_ = 0;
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

  // Sweeps the scenario's operation and answers the number of allocations
  // it makes, that is, the failure points swept.
  long Sweep(const Scenario& scenario) {
    std::optional<ChainRun> run;
    TakeBaseline();
    auto build = [&] { run.emplace(host, counter, manager(), scenario); };
    build();
    const long points = SweepAllocationFailures(
        mode(), [&] { run->Operate(); },
        [&](const SweepStep& step) {
          run->CheckAfterOperation(step);
          run->FollowUp(step);
          run.reset();
          ExpectAllReleased(scenario.name, step.n);
          if (step.refused) build();
        });
    EXPECT_GE(points, scenario.min_points) << scenario.name << ": the operation never got there";
    RecordPoints(scenario.name, points);
    return points;
  }

  ScratchMeanManager scratch;
};

TEST_P(WindowAllocation, AddToAnEmptyWindow) {
  Sweep({.name = "Add to an empty window",
         .levels = {{10, 1}},
         .operation = {0},
         .follow_up = Range(1, 12)});
}

// The item sequence grows by doubling from 16 slots: the Add that finds it
// full must grow it.
TEST_P(WindowAllocation, AddToAFullWindow) {
  for (int full : {16, 32, 64}) {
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
  for (int queued : {0, 16, 32}) {
    Sweep({.name = "Add to a locked root with " + std::to_string(queued) + " queued",
           .levels = {{50, 1}},
           .held = Range(0, 4),
           .queued = Range(5, 5 + queued - 1),
           .locked = true,
           .operation = {static_cast<double>(5 + queued)},
           .follow_up = Range(6 + queued, 60 + queued)});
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

// CreateWindow allocates the window, its room for expired items, the
// aggregate (through the manager) and, in the host, the notifier. Each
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
            WindowModel follower(host, ReportFault);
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
    EXPECT_GE(points, 4) << name;
    RecordPoints(name, points);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowCreation,
                         ::testing::Values(AllocationFailure::kOnce,
                                           AllocationFailure::kFromThenOn),
                         AllocationFailureName);

}  // namespace
}  // namespace tdd::testing
