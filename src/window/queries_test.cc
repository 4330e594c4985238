// The window's read-only operations, and positions over its items.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/test_items.h"
#include "support/window_fixture.h"

namespace tdd::testing {
namespace {

class WindowQueries : public WindowFixture {
 protected:
  YKTDDWindow* WindowWith(std::vector<double> times_in_arrival_order) {
    YKTDDWindow* window = Window(1000, 7);
    for (double t : times_in_arrival_order) window->Add(Item(t, t));
    return window;
  }
};

TEST_F(WindowQueries, EmptyWindowAnswers) {
  YKTDDWindow* window = Window(20, 5);
  double out = 42;
  EXPECT_EQ(window->GetInfo(kInfoNewestTime, &out), kTddNotDone);
  EXPECT_EQ(window->GetInfo(kInfoOldestTime, &out), kTddNotDone);
  EXPECT_EQ(out, 42);
  int index = 9;
  for (int hint : {-1, 0, 5}) {
    EXPECT_EQ(window->FindByTime(0, hint, &index), nullptr);
    EXPECT_EQ(index, -1);
  }
  ATDD* aggregate = nullptr;
  int count = -1;
  EXPECT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
  EXPECT_EQ(count, 0);
  ItemPosition first{}, end{};
  EXPECT_EQ(window->GetItemRange(&first, &end), kTddOk);
  EXPECT_EQ(first, end);
  EXPECT_EQ(window->GetConstItemRange(&first, &end), kTddOk);
  EXPECT_EQ(end - first, 0);
  window->Release();
}

TEST_F(WindowQueries, GetInfoSelectors) {
  YKTDDWindow* window = WindowWith({3, 10, 5});
  struct Case {
    int what;
    int result;
    double written;
  } cases[] = {
      {kInfoNewestTime, kTddOk, 5}, {kInfoOldestTime, kTddOk, 3},     {kInfoWidth, kTddOk, 1000},
      {kInfoPeriod, kTddOk, 7},     {kInfoAggregateCount, kTddOk, 1}, {5, kTddNotOffered, -7},
      {-1, kTddNotOffered, -7},     {1 << 30, kTddNotOffered, -7},
  };
  for (const Case& c : cases) {
    double out = -7;
    EXPECT_EQ(window->GetInfo(c.what, &out), c.result) << c.what;
    EXPECT_EQ(out, c.written) << c.what;
  }
  window->Release();
}

TEST_F(WindowQueries, FindByTimeWalksFromTheHintAndFloorsTimes) {
  struct Case {
    std::vector<double> arrival;  // oldest first, so index 0 is the last one
    double time;
    int hint;
    int index;  // -1: not found
  } cases[] = {
      {{7, 8, 9, 10}, 8.7, 3, 2},  // from the older side
      {{7, 8, 9, 10}, 8.0, 0, 2},  // from the newer side
      {{6, 8, 10}, 7.0, 2, 1},     // between items: the far side from an old hint
      {{6, 8, 10}, 7.0, 0, 2},     // ... and from a new hint
      {{6, 8, 10}, 7.0, -1, 1},    // out-of-range hints start at the oldest
      {{6, 8, 10}, 7.0, 3, 1},       {{6, 8, 10}, 7.0, 1 << 30, 1},
      {{6, 8, 10}, 5.99, 0, -1},      // floors below the oldest
      {{6, 8, 10}, 11.0, 0, -1},      // above the newest
      {{6, 8, 10}, 10.9, 2, 0},       // same whole unit as the newest
      {{6.2, 8.5, 10.1}, 8.0, 0, 1},  // item times are floored too
      {{3, 10, 5}, 7.0, 0, -1},       // the range check takes the item added last as newest
      {{3, 10, 5}, 4.0, 2, 1},       {{6, 8, 10}, std::nan(""), 1, -1},
  };
  for (const Case& c : cases) {
    YKTDDWindow* window = WindowWith(c.arrival);
    int index = 99;
    ATDD* found = window->FindByTime(c.time, c.hint, &index);
    EXPECT_EQ(index, c.index) << c.time << " from " << c.hint;
    if (c.index < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ItemPosition first, end;
      window->GetItemRange(&first, &end);
      EXPECT_EQ(found, first[c.index]);  // the very item the window holds
    }
    window->Release();
  }
}

TEST_F(WindowQueries, ManagerKindAndNotifierAndChild) {
  RecordingManager manager(nullptr, 3);
  YKTDDWindow* window = Window(10, 1, &manager);
  int kind = 0;
  EXPECT_EQ(window->GetManagerKind(&kind), kTddOk);
  EXPECT_EQ(kind, 3);
  Notifier* notifier = nullptr;
  EXPECT_EQ(window->GetNotifier(&notifier), kTddOk);
  EXPECT_EQ(notifier, host.notifiers.back().get());
  YKTDDWindow* child = Window(10, 10);
  ASSERT_EQ(window->AttachChild(child), kTddOk);
  YKTDDWindow* seen = nullptr;
  EXPECT_EQ(window->GetChild(&seen), kTddOk);
  EXPECT_EQ(seen, child);
  window->Release();
  child->Release();
}

TEST_F(WindowQueries, NullOutputsAreRefused) {
  YKTDDWindow* window = WindowWith({1, 2});
  ATDD* aggregate = nullptr;
  int count = 0;
  ItemPosition position{};
  EXPECT_EQ(window->GetInfo(kInfoWidth, nullptr), kTddNotDone);
  EXPECT_EQ(window->GetAggregate(nullptr, &count), kTddNotDone);
  EXPECT_EQ(window->GetAggregate(&aggregate, nullptr), kTddNotDone);
  EXPECT_EQ(window->GetItemRange(&position, nullptr), kTddNotDone);
  EXPECT_EQ(window->GetChild(nullptr), kTddNotDone);
  EXPECT_EQ(window->GetNotifier(nullptr), kTddNotDone);
  EXPECT_NE(window->FindByTime(2, 0, nullptr), nullptr);
  window->Release();
}

}  // namespace
}  // namespace tdd::testing
