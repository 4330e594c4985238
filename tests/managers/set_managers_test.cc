// Every shipped aggregation manager against the module's windows: after each
// Add, each element of the aggregate equals the aggregation recomputed from
// the items the window holds, over random streams with gaps, unset and NaN
// cells, times out of order and large magnitudes.
#include "tdd/set_managers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_failure.h"
#include "support/window_fixture.h"

namespace tdd::testing {
namespace {

using Values = std::vector<double>;

// The sum of values as exactly as a double holds it, whatever their
// magnitudes: Shewchuk's partials over the values scaled by 2^-32, so that
// no partial overflows, then scaled back. Infinities sum as IEEE says.
long double ExactSum(const Values& values) {
  std::vector<double> partials;
  for (const double v : values) {
    if (std::isinf(v)) {
      long double plain = 0;
      for (const double w : values) plain += w;
      return plain;
    }
    double x = v * 0x1p-32;
    std::size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double high = x + y;
      const double low = y - (high - x);
      if (low != 0) partials[kept++] = low;
      x = high;
    }
    partials.resize(kept);
    partials.push_back(x);
  }
  long double total = 0;
  for (const double p : partials) total += p;
  return total * 0x1p32L;
}

// The aggregation of values (never empty), recomputed the plain way;
// nullopt where it has none.
std::optional<double> Recompute(const std::string& name, Values values) {
  const long double n = static_cast<long double>(values.size());
  const long double sum = ExactSum(values);
  if (name == "count") return static_cast<double>(values.size());
  if (values.empty()) return std::nullopt;
  if (name == "sum") return static_cast<double>(sum);
  if (name == "mean") return static_cast<double>(sum / n);
  if (name == "min") return *std::min_element(values.begin(), values.end());
  if (name == "max") return *std::max_element(values.begin(), values.end());
  if (name == "median") {
    std::sort(values.begin(), values.end());
    const std::size_t m = (values.size() - 1) / 2;
    return values.size() % 2 == 1 ? values[m] : 0.5 * values[m] + 0.5 * values[m + 1];
  }
  if (name[0] == 'p' || name[0] == 'q') {  // "p95", "q0.25": linear between order statistics
    const double q = std::stod(name.substr(1)) / (name[0] == 'p' ? 100.0 : 1.0);
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(position);
    const double f = position - static_cast<double>(low);
    if (f == 0.0 || values[low] == values[low + 1]) return values[low];
    // Wide, so that values near the largest double do not overflow their
    // difference; an infinity weighs whatever its weight.
    const long double a = values[low];
    const long double b = values[low + 1];
    if (std::isinf(a) || std::isinf(b)) return static_cast<double>((1 - f) * a + f * b);
    return static_cast<double>(a + (b - a) * f);
  }
  if (values.size() < 2) return std::nullopt;
  const long double mean = sum / n;
  long double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // The deviation from the wider variance: it is finite whenever it fits a
  // double, even where the variance does not.
  const long double var = squares / (n - 1);
  return static_cast<double>(name == "std" ? std::sqrt(var) : var);
}

struct Aggregation {
  const char* name;
  int kind;
};

const Aggregation kAggregations[] = {
    {"mean", kSetMeanManKind},      {"sum", kSetSumManKind},       {"count", kSetCountManKind},
    {"min", kSetMinManKind},        {"max", kSetMaxManKind},       {"var", kSetVarManKind},
    {"std", kSetStdManKind},        {"median", kSetMedianManKind}, {"p95", kSetQuantileManKind},
    {"q0.25", kSetQuantileManKind},
};

class SetManagersTest : public WindowFixture, public ::testing::WithParamInterface<Aggregation> {
 protected:
  // The quantiles have no class of their own: CSetAggregationMan reaches
  // them by name.
  std::unique_ptr<ATDDMan> Manager(int elements) {
    if (GetParam().kind == kSetQuantileManKind) {
      return std::make_unique<CSetAggregationMan>(host.tdd_factory(), GetParam().name, elements,
                                                  kSetQuantileManKind);
    }
    return MakeSetManager(GetParam().name, host.tdd_factory(), elements);
  }

  // An item with element i set to values[i], unless it is unset[i].
  ATDD* Item(double time, const Values& values, const std::vector<bool>& unset = {}) {
    ATDD* item = host.tdd_factory()->CreateTDD(static_cast<int>(values.size()), time);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i >= unset.size() || !unset[i]) item->SetValue(static_cast<int>(i), values[i]);
    }
    return item;
  }

  // Element i's values over the window's items that have one there.
  static Values Held(YKTDDWindow* window, int i) {
    ItemPosition first{}, end{};
    window->GetItemRange(&first, &end);
    Values values;
    for (ItemPosition at = first; at != end; ++at) {
      if (CSetMeanMan::HasValue(*at, i)) values.push_back((*at)->GetValue(i));
    }
    return values;
  }

  // Each element of the window's aggregate is the recomputed aggregation, or
  // has no value where that has none.
  void ExpectMatchesItems(YKTDDWindow* window, int elements, const std::string& context) {
    ATDD* aggregate = nullptr;
    int count = 0;
    ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
    ASSERT_EQ(aggregate->GetCount(), elements);
    if (count == 0) {  // never updated: as made
      for (int i = 0; i < elements; ++i) EXPECT_FALSE(aggregate->IsSet(i)) << context;
      return;
    }
    for (int i = 0; i < elements; ++i) {
      const Values held = Held(window, i);
      const std::optional<double> want = Recompute(GetParam().name, held);
      if (!want.has_value() || std::isnan(*want)) {
        EXPECT_FALSE(CSetMeanMan::HasValue(aggregate, i)) << context << ", element " << i;
        continue;
      }
      ASSERT_TRUE(CSetMeanMan::HasValue(aggregate, i)) << context << ", element " << i;
      const double got = aggregate->GetValue(i);
      if (std::isinf(*want)) {
        EXPECT_EQ(got, *want) << context << ", element " << i;
      } else {
        EXPECT_NEAR(got, *want, 1e-9 * (std::fabs(*want) + 1)) << context << ", element " << i;
      }
    }
  }
};

TEST_P(SetManagersTest, NewAggregatesAreUnsetAndTheWindowReportsTheKind) {
  std::unique_ptr<ATDDMan> manager = Manager(2);
  ASSERT_NE(manager, nullptr);
  YKTDDWindow* window = Window(10, 1, manager.get());
  int kind = 0;
  EXPECT_EQ(window->GetManagerKind(&kind), kTddOk);
  EXPECT_EQ(kind, GetParam().kind);
  ATDD* aggregate = nullptr;
  int count = -1;
  ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
  EXPECT_EQ(aggregate->GetCount(), 2);
  EXPECT_FALSE(aggregate->IsSet(0));
  EXPECT_FALSE(aggregate->IsSet(1));
  window->Release();
}

// The streams: how values are drawn, and how far times move per item.
struct Stream {
  const char* what;
  std::function<double(std::mt19937&)> value;
  int width;
  int min_step, max_step;  // time steps, drawn uniformly; negative ones arrive out of order
};

const Stream kStreams[] = {
    {"uniform",
     [](std::mt19937& r) { return std::uniform_real_distribution<double>(-1e6, 1e6)(r); }, 40, -3,
     6},
    {"ties", [](std::mt19937& r) { return double(std::uniform_int_distribution<int>(-3, 3)(r)); },
     12, 0, 2},
    // Far from zero, close together: cancellation for variance.
    {"offset",
     [](std::mt19937& r) { return 1e9 + std::uniform_real_distribution<double>(-1, 1)(r); }, 30, 0,
     3},
    // Huge values of both signs beside small ones: cancellation for sums.
    {"huge",
     [](std::mt19937& r) {
       const double small = std::uniform_int_distribution<int>(-1000, 1000)(r);
       return std::uniform_int_distribution<int>(0, 2)(r) == 0 ? small
                                                               : (r() % 2 ? 1e15 : -1e15) + small;
     },
     25, 0, 2},
    // Now and then a value near the largest double: sums overflow and come
    // back.
    {"overflow",
     [](std::mt19937& r) {
       const double big = std::numeric_limits<double>::max() / 1.5;
       return r() % 40 == 0 ? (r() % 2 ? big : -big)
                            : std::uniform_real_distribution<double>(-100, 100)(r);
     },
     15, 0, 2},
    // Spikes of all sizes near 1e100: their rounding must not stay behind.
    {"spikes",
     [](std::mt19937& r) {
       const double spike = 1e100 * std::uniform_real_distribution<double>(1, 2)(r);
       return r() % 30 == 0 ? (r() % 2 ? spike : -spike)
                            : std::uniform_real_distribution<double>(-100, 100)(r);
     },
     15, 0, 2},
    // Magnitudes from 1e-300 to 1e300 side by side: a sum keeps many bands
    // at once.
    {"magnitudes",
     [](std::mt19937& r) {
       const double v = std::pow(10.0, std::uniform_int_distribution<int>(-300, 300)(r));
       return r() % 2 ? v : -v;
     },
     20, 0, 2},
    // Jumps of more than a width: windows shrink to one item.
    {"gaps", [](std::mt19937& r) { return std::uniform_real_distribution<double>(0, 100)(r); }, 8,
     0, 12},
    {"drift", [](std::mt19937& r) { return 1e3 * std::uniform_real_distribution<double>(0, 1)(r); },
     20, 1, 1},
};

TEST_P(SetManagersTest, MatchesTheItemsAfterEveryAdd) {
  constexpr int kElements = 3;
  for (const Stream& stream : kStreams) {
    std::unique_ptr<ATDDMan> manager = Manager(kElements);
    YKTDDWindow* window = Window(stream.width, 1, manager.get());
    std::mt19937 random(11);
    std::uniform_int_distribution<int> gap(0, 6), step(stream.min_step, stream.max_step);
    double time = 0;
    for (int n = 0; n < 1500 && !HasFailure(); ++n) {
      time += step(random);
      Values values;
      std::vector<bool> unset;
      for (int i = 0; i < kElements; ++i) {
        const int g = gap(random);
        double v = stream.value(random);
        if (std::string(stream.what) == "drift") v += n;
        values.push_back(g == 0 ? std::nan("") : v);
        unset.push_back(g == 1 || (i == 2 && n % 50 < 20));  // element 2: long gaps
      }
      window->Add(Item(time, values, unset));
      ExpectMatchesItems(window, kElements,
                         std::string(stream.what) + " at item " + std::to_string(n));
    }
    window->Release();
  }
}

// Values near the largest double: what overflows is an infinity for sums
// only, and everything is exact again once those values have left.
TEST_P(SetManagersTest, RecoversFromValuesNearTheLargestDouble) {
  std::unique_ptr<ATDDMan> manager = Manager(1);
  YKTDDWindow* window = Window(4, 1, manager.get());
  const double big = std::numeric_limits<double>::max() / 1.5;
  const double times[] = {0, 1, 2, 10, 11, 12};
  const double values[] = {big, big, -big, 1, 2, 4};
  for (int k = 0; k < 6; ++k) {
    window->Add(Item(times[k], {values[k]}));
    ExpectMatchesItems(window, 1, "item " + std::to_string(k));
  }
  window->Release();
}

// Infinite values give what IEEE arithmetic gives while they are held (an
// infinity, or no value where both signs meet) and leave no trace.
TEST_P(SetManagersTest, RecoversFromInfiniteValues) {
  std::unique_ptr<ATDDMan> manager = Manager(1);
  YKTDDWindow* window = Window(4, 1, manager.get());
  const double inf = std::numeric_limits<double>::infinity();
  const double times[] = {0, 1, 2, 3, 10, 11, 12};
  const double values[] = {inf, 1, -inf, 5, 2, 3, 4};
  for (int k = 0; k < 7; ++k) {
    window->Add(Item(times[k], {values[k]}));
    ExpectMatchesItems(window, 1, "item " + std::to_string(k));
  }
  window->Release();
}

// A chain whose child takes copies of the root's aggregate, one per width:
// the child aggregates those copies as it aggregates items.
TEST_P(SetManagersTest, AChildLevelAggregatesTheAggregatesHandedToIt) {
  std::unique_ptr<ATDDMan> manager = Manager(2);
  YKTDDWindow* root = Window(10, 1, manager.get());
  YKTDDWindow* child = Window(30, 10, manager.get());
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(-50, 50);
  for (int t = 0; t < 200 && !HasFailure(); ++t) {
    root->Add(Item(t, {value(random), value(random)}, {false, t % 3 != 0}));
    ExpectMatchesItems(root, 2, "root at " + std::to_string(t));
    ExpectMatchesItems(child, 2, "child at " + std::to_string(t));
  }
  root->Release();
  child->Release();
}

// Each manager's state after an allocation failure inside Add is what it
// was: the window takes the item back and the aggregate still matches the
// items, on that Add and every later one.
TEST_P(SetManagersTest, AnAllocationFailureLeavesTheAggregateMatchingTheItems) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  host.notifier_source_gives_null = true;  // notifiers that record would allocate too
  std::unique_ptr<ATDDMan> manager = Manager(2);
  YKTDDWindow* window = Window(30, 1, manager.get());
  std::mt19937 random(9);
  std::uniform_int_distribution<int> value(0, 9);
  for (int t = 0; t < 60 && !HasFailure(); ++t) {
    const AllocationFailure mode =
        t % 2 == 0 ? AllocationFailure::kOnce : AllocationFailure::kFromThenOn;
    {
      // From the middle on, values of many magnitudes: a sum's tallies have
      // to grow.
      auto draw = [&] {
        const double v = value(random);
        return t < 30 ? v : std::ldexp(1 + v, 64 * (value(random) - 5));
      };
      const Values values{draw(), draw()};
      SweepAllocationFailures(
          mode,
          [&] {
            ATDD* item = host.tdd_factory()->CreateTDD(2, t);
            if (item == nullptr) return;
            item->SetValue(0, values[0]);
            if (t % 4 != 0) item->SetValue(1, values[1]);
            window->Add(item);
          },
          [&](const SweepStep& step) {
            ExpectMatchesItems(
                window, 2, "item " + std::to_string(t) + ", allocation " + std::to_string(step.n));
          });
    }
  }
  window->Release();
}

// One manager serving windows on several writer threads at once, with
// windows made and released meanwhile so that its sweeps run: every window's
// aggregate still matches its items.
TEST_P(SetManagersTest, ServesWindowsOnSeveralThreads) {
  constexpr int kThreads = 3;
  std::unique_ptr<ATDDMan> manager = Manager(1);
  std::vector<YKTDDWindow*> windows;
  for (int w = 0; w < kThreads; ++w) windows.push_back(Window(7 + w, 1, manager.get()));
  std::mutex host_calls;  // the fake host serves one window creation at a time
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(w);
      std::uniform_int_distribution<int> value(-20, 20);
      for (int t = 0; t < 3000; ++t) {
        windows[static_cast<std::size_t>(w)]->Add(Item(t, {double(value(random))}));
        if (t % 100 == 0) {  // a short-lived window on the same manager
          YKTDDWindow* passing = nullptr;
          {
            std::lock_guard<std::mutex> lock(host_calls);
            passing = Window(3, 1, manager.get());
          }
          for (int k = 0; k < 5; ++k) passing->Add(Item(k, {double(k)}));
          passing->Release();
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (YKTDDWindow* window : windows) {
    ExpectMatchesItems(window, 1, "after the threads");
    window->Release();
  }
}

// More windows on one manager than its small table holds, fed in step so
// that their tallies count alike: a lookup that confused two windows would
// show in their aggregates. Windows replaced on the way leave addresses to
// reuse and tallies for the sweeps to drop or to move into the table.
TEST_P(SetManagersTest, ServesMoreWindowsThanItsTableHolds) {
  constexpr int kWindows = 20;
  std::unique_ptr<ATDDMan> manager = Manager(1);
  std::vector<YKTDDWindow*> windows;
  for (int w = 0; w < kWindows; ++w) windows.push_back(Window(6, 1, manager.get()));
  for (int t = 0; t < 40 && !HasFailure(); ++t) {
    if (t % 10 == 9) {
      for (std::size_t w = 0; w < windows.size(); w += 3) {
        windows[w]->Release();
        windows[w] = Window(6, 1, manager.get());
      }
    }
    for (std::size_t w = 0; w < windows.size(); ++w) {
      windows[w]->Add(Item(t, {double(100 * w + t % 7)}));
    }
    for (std::size_t w = 0; w < windows.size(); ++w) {
      ExpectMatchesItems(windows[w], 1, "window " + std::to_string(w) + " at " + std::to_string(t));
    }
  }
  for (YKTDDWindow* window : windows) window->Release();
}

std::string AggregationName(const ::testing::TestParamInfo<Aggregation>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, SetManagersTest, ::testing::ValuesIn(kAggregations), AggregationName);

TEST(MakeSetManager, AnswersNullForAnUnknownName) {
  EXPECT_EQ(MakeSetManager("average", nullptr, 1), nullptr);
  EXPECT_EQ(MakeSetManager(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(MakeSetManager("Mean", nullptr, 1), nullptr);
}

// The SDK's managers ask the module's manager factory through the TDD
// factory's host. Without a host that answers the window factory there is
// no module manager: no aggregates, and every Update answers false.
TEST(MakeSetManager, WithoutAManagerFactoryMakesNoAggregates) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  host.answers_registered = false;
  for (YKTDDFactory* factory : {host.tdd_factory(), static_cast<YKTDDFactory*>(nullptr)}) {
    std::unique_ptr<ATDDMan> manager = MakeSetManager("median", factory, 1);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetKind(), kSetMedianManKind);
    EXPECT_EQ(static_cast<CSetAggregationMan&>(*manager).module_manager(), nullptr);
    EXPECT_EQ(manager->CreateAggregate(), nullptr);
    ATDD* item = host.tdd_factory()->CreateTDD(1, 0.0);
    EXPECT_FALSE(manager->Update(item, item, nullptr, 1, ItemPosition{}, ItemPosition{}));
    item->Release();
  }
  host.answers_registered = true;
  CSetMedianMan median(host.tdd_factory(), 1);
  EXPECT_NE(median.module_manager(), nullptr);
}

// A count level fed with aggregates counts them; a sum level over counts
// gives the number of values beneath it, which is what a host wants there.
TEST_F(WindowFixture, ASumLevelOverCountsCountsTheValuesBeneathIt) {
  CSetCountMan count(host.tdd_factory(), 2);
  CSetSumMan sum(host.tdd_factory(), 2);
  YKTDDWindow* root = Window(10, 1, &count);
  YKTDDWindow* child = Window(30, 10, &sum);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  for (int t = 0; t <= 40; ++t) {
    ATDD* item = host.tdd_factory()->CreateTDD(2, t);
    item->SetValue(0, t);
    if (t % 2 == 0) item->SetValue(1, t);
    root->Add(item);
  }
  // The child holds the hand-offs at 20, 30 and 40, which counted (10, 40].
  EXPECT_EQ(Times(child), (std::vector<double>{40, 30, 20}));
  ATDD* aggregate = nullptr;
  int held = 0;
  ASSERT_EQ(child->GetAggregate(&aggregate, &held), kTddOk);
  EXPECT_EQ(aggregate->GetValue(0), 30);
  EXPECT_EQ(aggregate->GetValue(1), 15);
  root->Release();
  child->Release();
}

// Windows made and released on one manager leave no tallies behind beyond
// a bounded number. The host records every window it serves, so the growth
// is measured against the same windows on the module's own manager.
TEST_F(WindowFixture, ReleasedWindowsLeaveTheManagerNoLarger) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  host.notifier_source_gives_null = true;  // the host keeps every notifier it gave
  CSetMedianMan median(host.tdd_factory(), 1);
  const auto growth = [&](ATDDMan* manager, int windows) {
    const long before = LiveBlocks();
    for (int w = 0; w < windows; ++w) {
      YKTDDWindow* window = Window(5, 1, manager);
      for (int t = 0; t < 8; ++t) window->Add(Item(t, t));
      window->Release();
    }
    return LiveBlocks() - before;
  };
  growth(&median, 200);
  const long host_growth = growth(nullptr, 5000);
  EXPECT_LE(growth(&median, 5000) - host_growth, 200) << "tallies of released aggregates pile up";
}

}  // namespace
}  // namespace tdd::testing
