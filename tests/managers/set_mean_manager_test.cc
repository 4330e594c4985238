// The shipped mean manager against the module's windows, checked after every
// change against a mean recomputed from the window's own items.
#include "tdd/set_mean_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/window_fixture.h"

namespace tdd::testing {
namespace {

class SetMeanManTest : public WindowFixture {
 protected:
  // An item with element i set to values[i], unless unset[i].
  ATDD* Item(double time, const std::vector<double>& values, const std::vector<bool>& unset = {}) {
    ATDD* item = host.tdd_factory()->CreateTDD(static_cast<int>(values.size()), time);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i >= unset.size() || !unset[i]) item->SetValue(static_cast<int>(i), values[i]);
    }
    return item;
  }

  // Each element's mean over the window's items that have a value there,
  // recomputed from the items; NaN when none has.
  static std::vector<double> Recomputed(YKTDDWindow* window, int elements) {
    ItemPosition first{}, end{};
    window->GetItemRange(&first, &end);
    std::vector<double> means;
    for (int i = 0; i < elements; ++i) {
      double sum = 0;
      int count = 0;
      for (ItemPosition at = first; at != end; ++at) {
        if (CSetMeanMan::HasValue(*at, i)) {
          sum += (*at)->GetValue(i);
          ++count;
        }
      }
      means.push_back(count > 0 ? sum / count : std::nan(""));
    }
    return means;
  }

  static void ExpectAggregateIs(YKTDDWindow* window, const std::vector<double>& expected) {
    ATDD* aggregate = nullptr;
    int count = 0;
    ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
    ASSERT_EQ(aggregate->GetCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < aggregate->GetCount(); ++i) {
      const double want = expected[static_cast<std::size_t>(i)];
      if (std::isnan(want)) {
        EXPECT_FALSE(CSetMeanMan::HasValue(aggregate, i)) << "element " << i;
      } else {
        ASSERT_TRUE(aggregate->IsSet(i)) << "element " << i;
        EXPECT_NEAR(aggregate->GetValue(i), want, 1e-9 * (1 + std::fabs(want))) << "element " << i;
      }
    }
  }
};

TEST_F(SetMeanManTest, AggregatesStartUnsetAndReportTheirKind) {
  CSetMeanMan manager(host.tdd_factory(), 3);
  YKTDDWindow* window = host.window_factory()->CreateWindow(10, 1, &manager);
  int kind = 0;
  EXPECT_EQ(window->GetManagerKind(&kind), kTddOk);
  EXPECT_EQ(kind, kSetMeanManKind);
  ATDD* aggregate = nullptr;
  int count = -1;
  ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(aggregate->GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(aggregate->IsSet(i));
  window->Release();
}

// Random values with gaps (unset elements and NaNs), times out of order:
// after every Add the aggregate equals the recomputed means, and its time is
// the latest item's.
TEST_F(SetMeanManTest, MatchesARecomputedMeanAfterEveryAdd) {
  constexpr int kElements = 3;
  CSetMeanMan manager(host.tdd_factory(), kElements);
  YKTDDWindow* window = host.window_factory()->CreateWindow(40, 1, &manager);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  std::uniform_int_distribution<int> gap(0, 5), step(-3, 6);
  double time = 0;
  for (int n = 0; n < 5000; ++n) {
    time += step(random);
    std::vector<double> values;
    std::vector<bool> unset;
    for (int i = 0; i < kElements; ++i) {
      const int g = gap(random);
      values.push_back(g == 0 ? std::nan("") : value(random));
      unset.push_back(g == 1);
    }
    window->Add(Item(time, values, unset));
    ExpectAggregateIs(window, Recomputed(window, kElements));
    ATDD* aggregate = nullptr;
    int count = 0;
    window->GetAggregate(&aggregate, &count);
    ASSERT_EQ(aggregate->GetTime(), time);
    if (HasFailure()) break;
  }
  window->Release();
}

// An element whose values have all expired has no value again, and a chain
// on the manager hands the gap down as a gap.
TEST_F(SetMeanManTest, AnElementWithoutValuesBecomesAGapThatTravelsDownTheChain) {
  CSetMeanMan manager(host.tdd_factory(), 2);
  YKTDDWindow* root = host.window_factory()->CreateWindow(2, 1, &manager);
  YKTDDWindow* child = host.window_factory()->CreateWindow(10, 2, &manager);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  const double nan = std::nan("");
  root->Add(Item(0, {1, 5}));
  ExpectAggregateIs(root, {1, 5});
  root->Add(Item(1, {3, 0}, {false, true}));
  ExpectAggregateIs(root, {2, 5});
  root->Add(Item(2, {5, 0}, {false, true}));  // the 5 expires: b has no value
  ExpectAggregateIs(root, {4, nan});
  ExpectAggregateIs(child, {4, nan});  // handed off at 2
  root->Add(Item(3, {7, 9}));
  root->Add(Item(4, {9, 0}, {false, true}));  // handed off at 4: b is 9
  ExpectAggregateIs(root, {8, 9});
  ExpectAggregateIs(child, {6, 9});  // (4 + 8) / 2, and b only from the second
  root->Release();
  child->Release();
}

// The resampling windows that a window makes share its manager: both
// aggregates stay right.
TEST_F(SetMeanManTest, ServesTheResamplersThatShareIt) {
  CSetMeanMan manager(host.tdd_factory(), 1);
  YKTDDWindow* root = host.window_factory()->CreateWindow(60, 10, &manager);
  YKTDDWindow* child = host.window_factory()->CreateWindow(200, 20, &manager);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  for (int t = 0; t <= 90; t += 10) {
    root->Add(Item(t, {static_cast<double>(t)}));
    ExpectAggregateIs(root, Recomputed(root, 1));
  }
  // The child received 5, 25, 45 and 65 (means over 20 before each boundary).
  ExpectAggregateIs(child, {35});
  root->Release();
  child->Release();
}

// An aggregate that the manager did not make is tallied from the window's
// items when Update first sees it.
TEST_F(SetMeanManTest, TalliesAForeignAggregateFromTheItems) {
  CSetMeanMan manager(host.tdd_factory(), 1);
  YKTDDWindow* window = host.window_factory()->CreateWindow(100, 1, nullptr);
  for (int t = 0; t < 4; ++t) window->Add(Item(t, {static_cast<double>(t)}));
  ItemPosition first{}, end{};
  window->GetItemRange(&first, &end);
  ATDD* foreign = host.tdd_factory()->CreateTDD(1, 0.0);
  EXPECT_TRUE(manager.Update(foreign, *first, nullptr, 4, first, end));
  EXPECT_EQ(foreign->GetValue(0), 1.5);
  EXPECT_FALSE(manager.Update(nullptr, *first, nullptr, 4, first, end));
  foreign->Release();
  window->Release();
}

// Two values near the largest double overflow a running sum; the mean of
// the values held stays finite, and once they have left it is exact again.
// Width 4: the items at 0 and 1 leave when the one at 10 arrives.
TEST_F(SetMeanManTest, StaysFiniteWhenTheSumOverflowsAndRecoversWhenTheValuesLeave) {
  CSetMeanMan manager(host.tdd_factory(), 1);
  YKTDDWindow* window = host.window_factory()->CreateWindow(4, 1, &manager);
  const struct {
    double time, value, mean;
  } steps[] = {
      {0, 1e308, 1e308}, {1, 1e308, 1e308}, {2, -1e308, 1e308 / 3}, {10, 1, 1}, {11, 2, 1.5}};
  for (const auto& step : steps) {
    window->Add(Item(step.time, {step.value}));
    ExpectAggregateIs(window, {step.mean});
  }
  window->Release();
}

}  // namespace
}  // namespace tdd::testing
