#include "support/chain_sweep.h"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/window_model.h"

namespace tdd::testing {
namespace {

void ReportFault(const std::string& what) { ADD_FAILURE() << what; }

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
    // A refused allocation is never swallowed: some Add throws it.
    EXPECT_EQ(threw, step.refused) << where;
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

}  // namespace

long AllocationSweep::SweepChain(AllocationFailure mode, ATDDMan* manager,
                                 const Scenario& scenario) {
  std::optional<ChainRun> run;
  TakeBaseline();
  auto build = [&] { run.emplace(host, counter, manager, scenario); };
  build();
  const long points = SweepAllocationFailures(
      mode, [&] { run->Operate(); },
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

}  // namespace tdd::testing
