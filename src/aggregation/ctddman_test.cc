// The default aggregation manager: its aggregate, and the running mean with
// its fixed order of rounded double operations.
#include "aggregation/ctddman.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "entry/statics.h"
#include "support/alloc_failure.h"
#include "support/instance_counter.h"

namespace tdd::testing {
namespace {

// Doubles as the "no item" marker in the added and removed columns of RoundingCase.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class MeanManager : public ::testing::Test {
 protected:
  void TearDown() override {
    // Items must go before the balance check, which would otherwise count those still held in made
    // as leaks.
    ReleaseAll();
    EXPECT_TRUE(counter.Balanced()) << "an item leaked";
  }

  // A one-element item holding value, made by the module's factory.
  ATDD* Item(double value, int count = 1) {
    ATDD* item = tdd::tdd_factory.CreateTDD(count, 0.0);
    // Element i holds value + i, so Item(5.0, 3) holds 5, 6 and 7. The fixture owns the item from
    // here on, and a test must not release it.
    for (int i = 0; i < count; ++i) item->SetValue(i, value + i);
    made.push_back(item);
    return item;
  }
  ATDD* Aggregate() {
    ATDD* aggregate = manager.CreateAggregate();
    // ReleaseAll calls Release on each entry, so made may hold no null; the out-of-memory test
    // therefore calls CreateAggregate itself.
    made.push_back(aggregate);
    return aggregate;
  }
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count) {
    // Empty positions do here, since this manager's Update ignores the item range and works from
    // the two items and the count alone.
    return manager.Update(aggregate, added, removed, count, ItemPosition{}, ItemPosition{});
  }
  void ReleaseAll() {
    for (ATDD* item : made) item->Release();
    made.clear();
  }

  // Declared before installed, which keeps its address: members are destroyed in reverse order, so
  // the counter outlives its user.
  InstanceCounter counter;
  ScopedApplication installed{&counter};
  CTDDMan& manager = tdd::default_manager;
  std::vector<ATDD*> made;  // released at the end of each test
};

TEST_F(MeanManager, NewAggregateIsOneUnsetZeroAtTimeZero) {
  ATDD* aggregate = Aggregate();
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->GetCount(), 1);
  EXPECT_EQ(aggregate->GetTime(), 0.0);
  // The starting 0.0 matters: the first addition still multiplies it by 0, which drops a finite
  // value but would turn an infinity or a NaN into a NaN.
  EXPECT_EQ(aggregate->GetValue(0), 0.0);
  EXPECT_FALSE(aggregate->IsSet(0));
  EXPECT_EQ(counter.Births("CTDD"), 1);
  EXPECT_EQ(manager.GetKind(), 0);
}

TEST_F(MeanManager, NoAggregateWhenItsMemoryCannotBeObtained) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  ATDD* aggregate = nullptr;
  {
    FailAllocationsFrom failing(0);
    aggregate = manager.CreateAggregate();
  }
  EXPECT_EQ(aggregate, nullptr);
  EXPECT_EQ(counter.Births("CTDD"), 0);
}

TEST_F(MeanManager, FollowsItemsInAndOutAndAReplacement) {
  ATDD* aggregate = Aggregate();
  ATDD* one = Item(1.0);
  ATDD* three = Item(3.0);
  ATDD* five = Item(5.0);
  ATDD* seven = Item(7.0);
  struct Step {
    ATDD* added;
    ATDD* removed;
    int count;
    double mean;
  };
  // The count is the one after the change. Taking one out of the mean 3 gives (3 * 3 - 1) / 2 = 4,
  // and the last row swaps one for seven: ((2 * 2 - 1) + 7) / 2 = 5. Emptying in the middle shows
  // that the mean starts again from 0.
  const Step kSteps[] = {
      {one, nullptr, 1, 1.0}, {three, nullptr, 2, 2.0}, {five, nullptr, 3, 3.0},
      {nullptr, one, 2, 4.0}, {nullptr, three, 1, 5.0}, {nullptr, five, 0, 0.0},
      {one, nullptr, 1, 1.0}, {three, nullptr, 2, 2.0}, {seven, one, 2, 5.0},
  };
  for (const Step& step : kSteps) {
    EXPECT_TRUE(Update(aggregate, step.added, step.removed, step.count));
    EXPECT_EQ(aggregate->GetValue(0), step.mean) << "count " << step.count;
    // Holds even at count 0, because the emptied mean is also stored through SetValue.
    EXPECT_TRUE(aggregate->IsSet(0));
    EXPECT_EQ(aggregate->GetTime(), 0.0);  // the window stamps it, not the manager
  }
}

// Each row is one update whose result depends on the order of the rounded
// operations: the spelled-out formula gives the expected bits, and the
// algebraically equal alternatives written beside it give other bits.
struct RoundingCase {
  const char* name;
  double old_value;
  double added;    // NaN here means no added item
  // As NaN stands for absence, no row can feed a NaN item; NotANumberInAnItemStaysInTheMean covers
  // that. The old value may be NaN.
  double removed;  // likewise
  int count;
  double expected;
};

class MeanRounding : public MeanManager, public ::testing::WithParamInterface<RoundingCase> {};

TEST_P(MeanRounding, IsBitExact) {
  const RoundingCase& c = GetParam();
  ATDD* aggregate = Aggregate();
  aggregate->SetValue(0, c.old_value);
  ATDD* added = std::isnan(c.added) ? nullptr : Item(c.added);
  ATDD* removed = std::isnan(c.removed) ? nullptr : Item(c.removed);
  EXPECT_TRUE(Update(aggregate, added, removed, c.count));
  const double got = aggregate->GetValue(0);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;  // any NaN: the hardware picks its sign
  } else {
    // Comparing bits is stricter than comparing doubles, which would accept -0.0 for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected))
        << std::hexfloat << got << " instead of " << c.expected;
  }
}

// Remove shows the effect: (0.1 * 4 - 0.1) / 3 is 0.1 in exact arithmetic, but the rounded steps
// end one unit in the last place above the double 0.1. The non-finite rows give NaN because
// infinity * 0 and infinity - infinity are NaN, as is any product with a NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeanRounding,
    ::testing::Values(
        // (x + old * (n - 1)) / n, not old + (x - old) / n
        RoundingCase{"AddThird", 0.01, 0.3, kNaN, 3, 0x1.b4e81b4e81b4fp-4},
        RoundingCase{"AddSameValue", 0.01, 0.01, kNaN, 7, 0x1.47ae147ae147ap-7},
        // (old * (n + 1) - r) / n, not old + (old - r) / n
        RoundingCase{"Remove", 0.1, kNaN, 0.1, 3, 0x1.999999999999bp-4},
        // the last item leaving: old - r
        RoundingCase{"RemoveLast", 0.3, kNaN, 0.1, 0, 0x1.9999999999999p-3},
        RoundingCase{"RemoveLastExactly", 5.0, kNaN, 5.0, 0, 0.0},
        // ((old * n - r) + x) / n, not old + (x - r) / n nor (old * n + x - r) / n
        RoundingCase{"Replace", 0.1, 1.1, 0.1, 2, 0x1.3333333333334p-1},
        RoundingCase{"ReplaceLarger", 0.1, 5.5, 0.1, 2, 0x1.6666666666666p+1},
        RoundingCase{"ReplaceAmongFive", 0.1, 0.2, 0.1, 5, 0x1.eb851eb851ebap-4},
        // At count 1 the old value still enters the product old * 0.
        RoundingCase{"FirstAfterFinite", 123.5, 2.0, kNaN, 1, 2.0},
        RoundingCase{"FirstAfterNaN", kNaN, 2.0, kNaN, 1, kNaN},
        RoundingCase{"FirstAfterInfinity", kInf, 2.0, kNaN, 1, kNaN},
        RoundingCase{"RemoveInfinityLast", kInf, kNaN, kInf, 0, kNaN}),
    [](const ::testing::TestParamInfo<RoundingCase>& info) {
      // The name becomes part of the test's name, so each row needs its own, made of letters and
      // digits.
      return std::string(info.param.name);
    });

TEST_F(MeanManager, NotANumberInAnItemStaysInTheMean) {
  ATDD* aggregate = Aggregate();
  ATDD* poisoned = Item(kNaN);
  Update(aggregate, Item(1.0), nullptr, 1);
  Update(aggregate, poisoned, nullptr, 2);
  EXPECT_TRUE(std::isnan(aggregate->GetValue(0)));
  // The sum is rebuilt from the old mean, NaN * 2 - NaN, so nothing of the earlier 1.0 can be
  // recovered.
  Update(aggregate, nullptr, poisoned, 1);  // taking it out again does not heal
  EXPECT_TRUE(std::isnan(aggregate->GetValue(0)));
}

TEST_F(MeanManager, ItemsEnterWithTheirStoredValueWhetherSetOrNot) {
  ATDD* aggregate = Aggregate();
  ATDD* never_written = tdd::tdd_factory.CreateTDD(1, 0.0);
  made.push_back(never_written);
  Update(aggregate, Item(4.0), nullptr, 1);
  Update(aggregate, never_written, nullptr, 2);
  // The unwritten element counts as its stored 0.0: (0 + 4 * 1) / 2 = 2. Skipping unset elements
  // would have left 4.
  EXPECT_EQ(aggregate->GetValue(0), 2.0);
}

TEST_F(MeanManager, DefaultAggregateAveragesOnlyElementZero) {
  ATDD* aggregate = Aggregate();
  Update(aggregate, Item(1.0, 3), nullptr, 1);  // elements 1, 2, 3
  Update(aggregate, Item(5.0, 3), nullptr, 2);  // elements 5, 6, 7
  EXPECT_EQ(aggregate->GetCount(), 1);
  // The aggregate's count bounds the loop, not the items', so elements 1 and 2 of the wider items
  // are never read: (5 + 1 * 1) / 2 = 3.
  EXPECT_EQ(aggregate->GetValue(0), 3.0);
}

TEST_F(MeanManager, WalksEveryElementOfAWiderAggregate) {
  // Made by the factory because CreateAggregate makes only one element. The items must be at least
  // this wide, as the loop reads them at every index of the aggregate.
  ATDD* aggregate = tdd::tdd_factory.CreateTDD(3, 0.0);
  made.push_back(aggregate);
  Update(aggregate, Item(1.0, 3), nullptr, 1);
  Update(aggregate, Item(5.0, 3), nullptr, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(aggregate->GetValue(i), 3.0 + i) << i;
    EXPECT_TRUE(aggregate->IsSet(i)) << i;
  }
}

TEST_F(MeanManager, AggregateWithoutElementsIsLeftAsItIs) {
  ATDD* aggregate = tdd::tdd_factory.CreateTDD(0, 3.0);
  made.push_back(aggregate);
  // True means that there was something to fold in, not that a value changed. The three calls take
  // the addition, removal and replacement branches, each with a loop that runs zero times.
  EXPECT_TRUE(Update(aggregate, Item(1.0), nullptr, 1));
  EXPECT_TRUE(Update(aggregate, nullptr, Item(1.0), 0));
  EXPECT_TRUE(Update(aggregate, Item(2.0), Item(1.0), 1));
  EXPECT_EQ(aggregate->GetCount(), 0);
  EXPECT_EQ(aggregate->GetTime(), 3.0);
}

TEST_F(MeanManager, RefusesAnUpdateWithNothingToFoldIn) {
  EXPECT_FALSE(Update(nullptr, Item(1.0), nullptr, 1));
  ATDD* aggregate = Aggregate();
  aggregate->SetValue(0, 2.5);
  // The count of 3 has no effect here: without an item the call returns before any arithmetic.
  EXPECT_FALSE(Update(aggregate, nullptr, nullptr, 3));
  EXPECT_EQ(aggregate->GetValue(0), 2.5);
}

TEST_F(MeanManager, StaysTheMeanOfAWindowOfRandomItems) {
  // The fixed seed makes the choices of each step repeat from run to run.
  std::mt19937 random(20240511);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  auto make = [&] {
    // These items stay out of made: the deque holds them and the loop releases each one as it
    // leaves, so adding them to made would release them twice.
    ATDD* item = tdd::tdd_factory.CreateTDD(1, 0.0);
    item->SetValue(0, value(random));
    return item;
  };
  ATDD* aggregate = Aggregate();
  std::deque<ATDD*> window;  // newest at the front
  for (int step = 0; step < 5000; ++step) {
    const unsigned choice = random() % 3;
    ATDD* left = nullptr;
    // An empty window can only grow, and one of 50 no longer does: there a choice of 0 falls
    // through to a replacement. Otherwise 0 adds, 1 removes the oldest and 2 replaces it.
    if (window.empty() || (choice == 0 && window.size() < 50)) {
      window.push_front(make());
      // The size is read after the push, so the count includes the new item, as Update expects.
      Update(aggregate, window.front(), nullptr, static_cast<int>(window.size()));
    } else {
      left = window.back();
      window.pop_back();
      if (choice == 1) {
        Update(aggregate, nullptr, left, static_cast<int>(window.size()));
      } else {
        window.push_front(make());
        Update(aggregate, window.front(), left, static_cast<int>(window.size()));
      }
      // Released only after Update, which still reads the value of the leaving item.
      left->Release();
    }
    double sum = 0.0;
    for (ATDD* item : window) sum += item->GetValue(0);
    const double mean = window.empty() ? 0.0 : sum / static_cast<double>(window.size());
    // The running mean collects rounding errors that the fresh sum does not share, hence a
    // tolerance instead of equal bits. An emptied window may keep a tiny remainder, which the next
    // addition multiplies by 0.
    ASSERT_NEAR(aggregate->GetValue(0), mean, 1e-6) << "step " << step;
  }
  for (ATDD* item : window) item->Release();
}

// An item of another implementation that logs every call made on it.
class LoggingItem final : public ATDD {
 public:
  // The log is borrowed and can be shared, so calls on several items appear in one interleaved
  // sequence. Not being a CTDD, such an item exercises the build for other implementations.
  LoggingItem(std::string name, std::vector<double> values, std::vector<std::string>* log)
      : RefCount("LoggingItem"), name_(std::move(name)), values_(std::move(values)), log_(log) {}
  NotifyData* Clone() override { return nullptr; }
  int Release() override {
    // The tests keep these items on the stack, so they must neither be released nor put into made.
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override {
    Log("GetTime");
    return 0.0;
  }
  void SetTime(double) override { Log("SetTime"); }
  int GetCount() override {
    Log("GetCount");
    // With count_after_first_store at 1, a three-element item answers 3 until its first SetValue
    // and 1 from then on.
    return count_after_first_store >= 0 && stored_ ? count_after_first_store
                                                   : static_cast<int>(values_.size());
  }
  int MapIndex(int i) override { return i; }
  bool IsSet(int) override { return true; }
  double GetValue(int i) override {
    Log("GetValue" + std::to_string(i));
    return values_[i];
  }
  void SetValue(int i, double v) override {
    Log("SetValue" + std::to_string(i));
    values_[i] = v;
    // Never reset, so a shrunken count lasts for the item's lifetime.
    stored_ = true;
  }
  ATDD& CopyFrom(const ATDD&) override { return *this; }

  // When not negative, GetCount answers this once a value was stored.
  int count_after_first_store = -1;

 private:
  void Log(const std::string& call) { log_->push_back(name_ + "." + call); }
  std::string name_;
  std::vector<double> values_;
  std::vector<std::string>* log_;
  bool stored_ = false;
};

TEST_F(MeanManager, CallsTheItemsInTheFixedOrderPerElement) {
  std::vector<std::string> log;
  LoggingItem aggregate("aggregate", {1.0, 2.0}, &log);
  LoggingItem added("added", {3.0, 4.0}, &log);
  LoggingItem removed("removed", {5.0, 6.0}, &log);
  // Two elements give three GetCount calls: one before each element and a last one that ends the
  // loop.
  const std::vector<std::string> kAddition = {
      "aggregate.GetCount",  "aggregate.GetValue0", "added.GetValue0",
      "aggregate.SetValue0", "aggregate.GetCount",  "aggregate.GetValue1",
      "added.GetValue1",     "aggregate.SetValue1", "aggregate.GetCount"};
  const std::vector<std::string> kRemoval = {
      "aggregate.GetCount",  "aggregate.GetValue0", "removed.GetValue0",
      "aggregate.SetValue0", "aggregate.GetCount",  "aggregate.GetValue1",
      "removed.GetValue1",   "aggregate.SetValue1", "aggregate.GetCount"};
  // The removed item is read before the added one, matching ((old * n - r) + x) / n.
  const std::vector<std::string> kReplacement = {
      "aggregate.GetCount",  "aggregate.GetValue0", "removed.GetValue0",   "added.GetValue0",
      "aggregate.SetValue0", "aggregate.GetCount",  "aggregate.GetValue1", "removed.GetValue1",
      "added.GetValue1",     "aggregate.SetValue1", "aggregate.GetCount"};
  struct Case {
    ATDD* added;
    ATDD* removed;
    int count;
    const std::vector<std::string>& expected;
  };
  // The aggregate's values carry over from case to case, which is harmless because only the calls
  // are compared. Removal runs at counts 1 and 0 since the last item leaving uses another formula,
  // yet must make the same calls.
  for (const Case& c :
       {Case{&added, nullptr, 2, kAddition}, Case{nullptr, &removed, 1, kRemoval},
        Case{nullptr, &removed, 0, kRemoval}, Case{&added, &removed, 2, kReplacement}}) {
    log.clear();
    EXPECT_TRUE(Update(&aggregate, c.added, c.removed, c.count));
    EXPECT_EQ(log, c.expected) << "count " << c.count;
  }
}

TEST_F(MeanManager, AsksTheAggregatesCountBeforeEveryElement) {
  std::vector<std::string> log;
  LoggingItem aggregate("aggregate", {1.0, 2.0, 3.0}, &log);
  LoggingItem added("added", {3.0, 4.0, 5.0}, &log);
  // After element 0 is stored the next GetCount answers 1, so the loop stops at i = 1. A count
  // read once up front would go on to elements 1 and 2 and lengthen the log.
  aggregate.count_after_first_store = 1;  // shrinks once element 0 is stored
  Update(&aggregate, &added, nullptr, 1);
  EXPECT_EQ(
      log, (std::vector<std::string>{"aggregate.GetCount", "aggregate.GetValue0", "added.GetValue0",
                                     "aggregate.SetValue0", "aggregate.GetCount"}));
}

}  // namespace
}  // namespace tdd::testing
