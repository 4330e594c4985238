// FindByTime's halving search against its walk: the same item and index for
// every hint and time, in windows that go in and out of time order.
#include "window/time_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "item/ctdd.h"
#include "support/window_fixture.h"

namespace tdd::testing {
namespace {

// The documented walk over the times of a window's items, newest first:
// the index taken, or -1.
int ReferenceFind(const std::vector<double>& times, double time, int hint) {
  const int n = static_cast<int>(times.size());
  if (n == 0) return -1;
  if (static_cast<unsigned>(hint) >= static_cast<unsigned>(n)) hint = n - 1;
  const double wanted = std::floor(time);
  if (!(wanted >= std::floor(times.back()) && wanted <= std::floor(times.front()))) return -1;
  const double start = std::floor(times[hint]);
  if (start == wanted) return hint;
  if (start < wanted) {
    for (int i = hint - 1; i >= 0; --i) {
      if (std::floor(times[i]) >= wanted) return i;
    }
    return -1;
  }
  for (int i = hint + 1; i < n; ++i) {
    if (std::floor(times[i]) <= wanted) return i;
  }
  return -1;
}

// Times that never decrease: repeats, fractions within one unit, gaps.
std::vector<double> OrderedTimes(std::mt19937& random, int n) {
  std::vector<double> times;
  double t = std::uniform_int_distribution<int>(-50, 50)(random);
  for (int i = 0; i < n; ++i) {
    switch (random() % 4) {
      case 0:
        break;  // a repeat
      case 1:
        t += 0.25;
        break;  // same unit, often
      default:
        t += std::uniform_int_distribution<int>(1, 5)(random);
        break;  // a gap
    }
    times.push_back(t);
  }
  return times;
}

TEST(TimeSearch, HalvingTakesTheWalksIndexForEveryHintAndTime) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::vector<double> times = OrderedTimes(random, 1 + static_cast<int>(random() % 40));
    RingDeque items;
    for (double t : times) items.push_front(CTDD::Create(1, t));
    const double oldest = std::floor(times.front());
    const double newest = std::floor(times.back());
    for (int hint = 0; hint < items.size(); ++hint) {
      for (double wanted = oldest; wanted <= newest; wanted += 1) {
        ASSERT_EQ(SearchToTime(items, wanted, hint), WalkToTime(items, wanted, hint))
            << "round " << round << " hint " << hint << " time " << wanted;
      }
    }
    while (!items.empty()) {
      items.front()->Release();
      items.pop_front();
    }
  }
}

using TimeSearchInWindows = WindowFixture;

// Streams that are mostly in order with now and then a step back, through
// windows narrow enough that the step back expires again; after every Add,
// FindByTime is asked at random times (misses and NaN included) and hints
// (out of range and negative included).
TEST_F(TimeSearchInWindows, FindByTimeAnswersAsTheWalkWhetherInOrderOrNot) {
  std::mt19937 random(11);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int round = 0; round < 40; ++round) {
    YKTDDWindow* window = Window(5 + static_cast<int>(random() % 60));
    double t = 0;
    for (int step = 0; step < 300; ++step) {
      const unsigned kind = random() % 16;
      if (kind == 0) {
        t -= std::uniform_int_distribution<int>(1, 8)(random);  // out of order
      } else if (kind < 5) {
        t += 0.5;
      } else if (kind < 12) {
        t += std::uniform_int_distribution<int>(1, 3)(random);
      }
      window->Add(Item(t, 1));
      const std::vector<double> times = Times(window);
      const int n = static_cast<int>(times.size());
      ItemPosition first, end;
      window->GetItemRange(&first, &end);
      std::vector<ATDD*> held;
      for (ItemPosition p = first; p != end; ++p) held.push_back(*p);
      for (int ask = 0; ask < 20; ++ask) {
        const double low = std::floor(times.back()) - 2;
        const double high = std::floor(times.front()) + 2;
        double time = std::uniform_real_distribution<double>(low, high)(random);
        if (ask == 0) time = nan;
        int hint = static_cast<int>(random() % static_cast<unsigned>(n + 2)) - 1;
        if (ask == 1) hint = n + 5;
        const int expected = ReferenceFind(times, time, hint);
        int index = -2;
        ATDD* found = window->FindByTime(time, hint, &index);
        ASSERT_EQ(index, expected)
            << "round " << round << " step " << step << " time " << time << " hint " << hint;
        ASSERT_EQ(found, expected < 0 ? nullptr : held[expected]);
      }
    }
    window->Release();
  }
}

}  // namespace
}  // namespace tdd::testing
