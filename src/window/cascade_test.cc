// Chains of windows: attaching children and what each cascade mode hands on.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_items.h"
#include "support/window_fixture.h"
#include "support/window_model.h"

namespace tdd::testing {
namespace {

using Received = std::vector<std::pair<double, double>>;  // (time, element 0)

class WindowCascade : public WindowFixture {
 protected:
  // What a window was handed, oldest first, as its notifier heard it.
  static Received AddedTo(const RecordingNotifier& notifier) {
    Received received;
    for (const Notification& n : notifier.heard) {
      if (n.code == kNotifyItemAdded) received.emplace_back(n.time, n.value0);
    }
    return received;
  }
};

struct CascadeCase {
  const char* name;
  int width;
  int period;
  int child_period;
  std::vector<double> times;  // each item's element 0 equals its time
  Received expected;
};

TEST_F(WindowCascade, EveryModeHandsOnWhatItShould) {
  const auto range = [](double from, double to, double step) {
    std::vector<double> times;
    for (double t = from; t <= to; t += step) times.push_back(t);
    return times;
  };
  const CascadeCase cases[] = {
      {"pass-through",
       50,
       10,
       10,
       range(0, 50, 10),
       {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}}},
      {"aggregate hand-off",
       30,
       10,
       30,
       range(0, 120, 10),
       {{30, 20}, {60, 50}, {90, 80}, {120, 110}}},
      {"hand-off with a missing item",
       30,
       10,
       30,
       {0, 10, 20, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130},
       {{40, 30}, {70, 60}, {100, 90}, {130, 120}}},
      // The aggregate at 61 re-aligns to (61 / 7) * 7 = 60.99999999999999,
      // one step of 7 then lands on 68, so the next hand-off needs 75.
      {"hand-off re-aligned off the grid", 7, 1, 7, {54, 61, 70, 74, 75}, {{61, 61}, {75, 73}}},
      {"resampling", 60, 10, 20, range(0, 90, 10), {{20, 5}, {40, 25}, {60, 45}, {80, 65}}},
      {"resampling across a gap",
       60,
       10,
       20,
       {0, 10, 20, 30, 60, 70, 80, 90, 100},
       {{20, 5}, {80, 65}, {100, 85}}},
      {"resampling to a period not a multiple",
       60,
       10,
       25,
       range(0, 190, 10),
       {{50, 30}, {100, 80}, {150, 130}}},
      {"resampling off the child's grid", 60, 10, 20, range(7, 197, 10), {}},
      {"child period below the parent's", 60, 10, 5, range(0, 100, 10), {}},
      // -30 aligns toward zero to -20, so the first boundary is 0, not -20.
      {"negative times align toward zero", 60, 10, 20, range(-30, 20, 10), {{0, -15}, {20, 5}}},
      {"period equal to the width passes through",
       20,
       20,
       20,
       range(0, 60, 20),
       {{0, 0}, {20, 20}, {40, 40}, {60, 60}}},
      {"period equal to the width is handed off",
       20,
       10,
       20,
       range(0, 60, 10),
       {{20, 15}, {40, 35}, {60, 55}}},
  };
  for (const CascadeCase& c : cases) {
    YKTDDWindow* parent = Window(c.width, c.period);
    YKTDDWindow* child = Window(1000000, c.child_period);
    ASSERT_EQ(parent->AttachChild(child), kTddOk) << c.name;
    RecordingNotifier* heard = host.NotifierOf(child);
    for (double t : c.times) parent->Add(Item(t, t));
    EXPECT_EQ(AddedTo(*heard), c.expected) << c.name;
    parent->Release();
    child->Release();
  }
}

TEST_F(WindowCascade, ChildHearsEverythingBeforeTheParentsUpdateAndOwnsCopies) {
  YKTDDWindow* parent = Window(60, 10);
  YKTDDWindow* child = Window(1000, 20);  // resampling
  ASSERT_EQ(parent->AttachChild(child), kTddOk);
  std::vector<std::pair<YKTDDWindow*, int>> log;
  for (YKTDDWindow* window : {parent, child}) {
    host.NotifierOf(window)->on_notify = [&log](const Notification& n) {
      log.emplace_back(n.window, n.code);
    };
  }
  for (int t = 0; t <= 20; t += 10) parent->Add(Item(t, t));
  // The item at 20 hands the child a boundary aggregate before the parent's 4.
  const std::vector<std::pair<YKTDDWindow*, int>> last_add(log.end() - 4, log.end());
  EXPECT_EQ(last_add, (std::vector<std::pair<YKTDDWindow*, int>>{{parent, kNotifyItemAdded},
                                                                 {child, kNotifyItemAdded},
                                                                 {child, kNotifyWindowUpdated},
                                                                 {parent, kNotifyWindowUpdated}}));
  // The resampler reports to a notifier of its own.
  EXPECT_EQ(host.notifiers.size(), 3u);
  EXPECT_EQ(AddedTo(*host.notifiers[2]).size(), 3u);
  ItemPosition first, end;
  parent->GetItemRange(&first, &end);
  ItemPosition child_first, child_end;
  child->GetItemRange(&child_first, &child_end);
  ATDD* copy = *child_first;
  parent->Release();  // the child keeps what it was handed
  EXPECT_EQ(copy->GetTime(), 20);
  EXPECT_EQ(copy->GetValue(0), 5);
  child->Release();
}

TEST_F(WindowCascade, MissingCopiesThrowAndMissingResamplersWaitAndTheChainGoesOn) {
  // An item whose Clone answers null has no copy to pass through: the root's
  // Add throws, the item stays held, and the chain goes on.
  YKTDDWindow* parent = Window(50, 10);
  YKTDDWindow* child = Window(1000, 10);
  ASSERT_EQ(parent->AttachChild(child), kTddOk);
  std::vector<double> released;
  auto* uncloneable = new TestItem(0, 0, &released);
  uncloneable->clone_gives_null = true;
  EXPECT_THROW(parent->Add(uncloneable), std::bad_alloc);
  EXPECT_EQ(Times(parent), (std::vector<double>{0}));
  parent->Add(Item(10, 10));
  EXPECT_EQ(AddedTo(*host.NotifierOf(child)), (Received{{10, 10}}));
  parent->Release();
  child->Release();

  // A resampler that cannot be made for want of notifiers is made later.
  parent = Window(60, 10);
  child = Window(1000, 20);
  ASSERT_EQ(parent->AttachChild(child), kTddOk);
  host.has_notify_factory = false;
  parent->Add(Item(0, 0));
  parent->Add(Item(10, 10));
  host.has_notify_factory = true;
  for (int t = 20; t <= 60; t += 10) parent->Add(Item(t, t));
  EXPECT_EQ(AddedTo(*host.NotifierOf(child)), (Received{{40, 25}, {60, 45}}));
  parent->Release();
  child->Release();

  // A manager without aggregates: nothing to hand off, items still held.
  RecordingManager no_aggregate(nullptr, 2);
  no_aggregate.answer = false;
  for (int child_period : {30, 20}) {
    parent = Window(30, 10, &no_aggregate);
    child = Window(1000, child_period);
    ASSERT_EQ(parent->AttachChild(child), kTddOk);
    for (int t = 0; t <= 120; t += 10) parent->Add(Item(t, t));
    EXPECT_TRUE(AddedTo(*host.NotifierOf(child)).empty()) << child_period;
    EXPECT_EQ(Times(parent).size(), 3u);
    parent->Release();
    child->Release();
  }
}

TEST_F(WindowCascade, TimesBeyondThe32BitQuotientRangeStillAlign) {
  const double base = 3e12;  // base / 5 is far beyond 2^31
  YKTDDWindow* parent = Window(10, 1);
  YKTDDWindow* child = Window(1000, 5);
  ASSERT_EQ(parent->AttachChild(child), kTddOk);
  for (int k = 0; k <= 20; ++k) parent->Add(Item(base + k, base + k));
  const Received got = AddedTo(*host.NotifierOf(child));
  const Received want = {
      {base + 5, base + 2}, {base + 10, base + 7}, {base + 15, base + 12}, {base + 20, base + 17}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_NEAR(got[i].second, want[i].second, 1e-2);
  }
  parent->Release();
  child->Release();
}

TEST_F(WindowCascade, JumpsInTimeCostBoundedWork) {
  for (int child_period : {10, 4}) {  // hand-off, then resampling
    YKTDDWindow* parent = Window(10, 1);
    YKTDDWindow* child = Window(100, child_period);
    ASSERT_EQ(parent->AttachChild(child), kTddOk);
    parent->Add(Item(0, 1));
    parent->Add(Item(10, 1));
    for (int k = 0; k <= 20; ++k) parent->Add(Item(1e14 + k, 1));
    const Received got = AddedTo(*host.NotifierOf(child));
    ASSERT_FALSE(got.empty()) << child_period;
    EXPECT_GE(got.back().first, 1e14) << child_period;
    parent->Release();
    child->Release();
  }
  // A gap just over the stepping allowance still lands on the child's grid:
  // the first boundary after it is the one plain stepping gives.
  {
    YKTDDWindow* parent = Window(12, 1);
    YKTDDWindow* child = Window(1000, 9);
    ASSERT_EQ(parent->AttachChild(child), kTddOk);
    parent->Add(Item(0, 1));
    for (int t = 36904; t <= 36920; ++t) parent->Add(Item(t, 1));
    std::vector<double> stamps;
    for (const auto& [time, mean] : AddedTo(*host.NotifierOf(child))) stamps.push_back(time);
    EXPECT_EQ(stamps, (std::vector<double>{36909, 36918}));
    parent->Release();
    child->Release();
  }
  // From a huge negative time the first jump is rounded at that size and
  // lands far short; the crossing still takes a few jumps, not 1e11 steps.
  YKTDDWindow* parent = Window(30, 60);
  YKTDDWindow* child = Window(9, 9);
  ASSERT_EQ(parent->AttachChild(child), kTddOk);
  for (double t : {-1e30, 1e12, 1e12 + 60}) EXPECT_EQ(parent->Add(Item(t, 1)), kTddOk);
  EXPECT_EQ(Times(parent), (std::vector<double>{1e12 + 60}));
  parent->Release();
  child->Release();
}

// Against the model of a window and of the three ways a window serves its
// child: every notification of every level, in order, and every query.
TEST_F(WindowCascade, MatchesAnIndependentModelOnRandomChains) {
  WindowModel model(host, [](const std::string& what) { ADD_FAILURE() << what; });
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    const int levels = std::uniform_int_distribution<int>(2, 3)(random);
    std::vector<YKTDDWindow*> windows;
    std::vector<std::unique_ptr<ModelWindow>> models;
    int period = std::uniform_int_distribution<int>(1, 4)(random);
    for (int level = 0; level < levels; ++level) {
      const int width = period * std::uniform_int_distribution<int>(1, 6)(random);
      windows.push_back(Window(width, period));
      models.push_back(model.Create(windows[level], width, period));
      model.FinishCall();
      if (level > 0) {
        const int answer = windows[level - 1]->AttachChild(windows[level]);
        ASSERT_EQ(answer, kTddOk);
        model.AttachChild(*models[level - 1], models[level].get(), answer);
      }
      // The next level's period: the same, the width, or anything up to it.
      const int choice = std::uniform_int_distribution<int>(0, 2)(random);
      period = choice == 0   ? period
               : choice == 1 ? width
                             : std::uniform_int_distribution<int>(1, width)(random);
    }
    double t = std::uniform_int_distribution<int>(-50, 50)(random);
    for (int step = 0; step < 400; ++step) {
      t += std::uniform_int_distribution<int>(0, 9)(random) == 0
               ? std::uniform_int_distribution<int>(2, 40)(random)
               : models[0]->period;
      const double v = std::uniform_int_distribution<int>(-100, 100)(random);
      ATDD* item = Item(t, v);
      model.Add(*models[0], item, {.pointer = item, .time = t, .value = v}, 1,
                windows[0]->Add(item));
      model.FinishCall();
    }
    ASSERT_FALSE(model.lost()) << "round " << round;
    for (int level = 0; level < levels; ++level) model.Check(*models[level]);
    for (int level = 0; level < levels; ++level) {
      windows[level]->Release();
      model.Release(*models[level]);
      model.FinishCall();
    }
  }
}

TEST_F(WindowCascade, ThreeLevelsExpireAtEveryLevelAndBalanceTheCounter) {
  YKTDDWindow* hourly = Window(24, 1);
  YKTDDWindow* daily = Window(168, 24);
  YKTDDWindow* weekly = Window(1000, 168);
  ASSERT_EQ(hourly->AttachChild(daily), kTddOk);
  ASSERT_EQ(daily->AttachChild(weekly), kTddOk);
  for (int hour = 0; hour < 24 * 7 * 12; ++hour) hourly->Add(Item(hour, hour % 24));
  for (YKTDDWindow* window : {hourly, daily, weekly}) {
    int expired = 0;
    for (const Notification& n : host.NotifierOf(window)->heard) {
      expired += n.code == kNotifyItemExpired;
    }
    EXPECT_GT(expired, 0);
    EXPECT_NEAR(Mean(window), 11.5, 1e-9);
  }
  EXPECT_GT(counter.Live("CTDD"), 0);
  hourly->Release();
  daily->Release();
  weekly->Release();
  EXPECT_EQ(counter.Live("CTDD"), 0);
}

}  // namespace
}  // namespace tdd::testing
