// Items made by the TDD factory: their elements and flags, time, copies,
// counting, and what happens when their memory cannot be obtained.
#include "item/ctdd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "entry/statics.h"
#include "support/alloc_failure.h"
#include "support/instance_counter.h"
#include "support/test_items.h"

namespace tdd::testing {
namespace {

struct ReleaseItem {
  void operator()(NotifyData* item) const { item->Release(); }
};
using OwnedItem = std::unique_ptr<ATDD, ReleaseItem>;

OwnedItem CloneOf(ATDD& item) { return OwnedItem(static_cast<ATDD*>(item.Clone())); }

class Item : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(counter.Balanced()) << "an item leaked"; }

  OwnedItem Make(int count, double time) { return OwnedItem(factory->CreateTDD(count, time)); }
  // An item whose element i holds first + i, every element set.
  OwnedItem Filled(int count, double time, double first) {
    OwnedItem item = Make(count, time);
    for (int i = 0; i < count; ++i) item->SetValue(i, first + i);
    return item;
  }

  YKTDDFactory* factory = &tdd::tdd_factory;
  InstanceCounter counter;
  ScopedApplication installed{&counter};
};

// One element is cleared apart from longer items. Each new item follows a
// released one of its size that was set throughout, so that a block given
// back and handed out again would show what was left in it.
TEST_F(Item, NewItemHoldsUnsetZerosAtItsTime) {
  for (int count : {1, 3}) {
    Filled(count, 1.0, 7.0).reset();
    OwnedItem item = Make(count, 12.5);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetCount(), count);
    EXPECT_EQ(item->GetTime(), 12.5);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(item->GetValue(i), 0.0) << count << " " << i;
      EXPECT_FALSE(item->IsSet(i)) << count << " " << i;
    }
  }
}

TEST_F(Item, ItemWithoutElementsClonesToAnotherOne) {
  OwnedItem empty = Make(0, -7.25);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  OwnedItem copy = CloneOf(*empty);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), empty.get());
  EXPECT_EQ(copy->GetCount(), 0);
  EXPECT_EQ(copy->GetTime(), -7.25);
}

TEST_F(Item, SetValueWritesAndMarksOnlyItsOwnElement) {
  OwnedItem item = Make(3, 12.5);
  item->SetValue(1, -4.25);
  EXPECT_EQ(item->GetValue(1), -4.25);
  EXPECT_TRUE(item->IsSet(1));
  for (int i : {0, 2}) {
    EXPECT_EQ(item->GetValue(i), 0.0) << i;
    EXPECT_FALSE(item->IsSet(i)) << i;
  }
  item->SetValue(2, 0.0);  // storing zero still counts as setting
  EXPECT_TRUE(item->IsSet(2));
  item->SetValue(1, 8.0);  // overwriting keeps the flag
  EXPECT_EQ(item->GetValue(1), 8.0);
  EXPECT_TRUE(item->IsSet(1));
  EXPECT_FALSE(item->IsSet(0));
}

TEST_F(Item, KeepsEveryTimeAndValueBitForBit) {
  const double kCases[] = {12.345678901234567,
                           -0.0,
                           1e300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  OwnedItem item = Make(1, 0.0);
  for (double t : kCases) {
    item->SetTime(t);
    item->SetValue(0, t);
    const double time = item->GetTime();
    const double value = item->GetValue(0);
    EXPECT_EQ(std::memcmp(&time, &t, sizeof t), 0) << t;
    EXPECT_EQ(std::memcmp(&value, &t, sizeof t), 0) << t;
  }
  OwnedItem made = Make(0, -0.0);
  EXPECT_TRUE(std::signbit(made->GetTime()));
}

TEST_F(Item, CloneIsADeepCopyWithValuesAndFlags) {
  OwnedItem item = Make(4, 3.75);
  item->SetValue(0, 1.5);
  item->SetValue(2, -2.5);
  OwnedItem copy = CloneOf(*item);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(counter.Births("CTDD"), 2);  // a copy is one more item
  EXPECT_EQ(copy->GetCount(), 4);
  EXPECT_EQ(copy->GetTime(), 3.75);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(copy->GetValue(i), item->GetValue(i)) << i;
    EXPECT_EQ(copy->IsSet(i), item->IsSet(i)) << i;
  }

  copy->SetValue(1, 9.0);
  copy->SetTime(4.0);
  EXPECT_EQ(item->GetValue(1), 0.0);
  EXPECT_FALSE(item->IsSet(1));
  EXPECT_EQ(item->GetTime(), 3.75);

  item.reset();
  EXPECT_EQ(copy->GetValue(0), 1.5);
  EXPECT_EQ(copy->GetValue(2), -2.5);
  EXPECT_TRUE(copy->IsSet(2));
}

TEST_F(Item, CopyFromTakesCountTimeAndValuesButNotFlags) {
  OwnedItem item = Make(4, 1.0);
  item->SetValue(3, 30.0);  // set here, and beyond what the source has
  OwnedItem source = Make(2, 2.5);
  source->SetValue(0, 7.0);  // element 1 left unset in the source

  ATDD& answer = item->CopyFrom(*source);
  EXPECT_EQ(&answer, item.get());
  EXPECT_EQ(item->GetCount(), 2);
  EXPECT_EQ(item->GetTime(), 2.5);
  EXPECT_EQ(item->GetValue(0), 7.0);
  EXPECT_EQ(item->GetValue(1), 0.0);
  // The flags stay exactly as they were, whatever the source's say.
  EXPECT_FALSE(item->IsSet(0));
  EXPECT_FALSE(item->IsSet(1));

  // The arrays kept their length: a copy of four elements fits again.
  OwnedItem wider = Filled(4, 5.0, 40.0);
  item->CopyFrom(*wider);
  EXPECT_EQ(item->GetCount(), 4);
  EXPECT_EQ(item->GetValue(3), 43.0);
  EXPECT_TRUE(item->IsSet(3));
  EXPECT_FALSE(item->IsSet(2));
}

TEST_F(Item, CopyFromALargerItemCopiesOnlyWhatFits) {
  // Values whose low bytes are not zero: writing one past the values would
  // show in the flags that follow them.
  OwnedItem item = Make(2, 1.0);
  OwnedItem larger = Make(6, 8.0);
  for (int i = 0; i < 6; ++i) larger->SetValue(i, 0.1 * (i + 1));
  item->CopyFrom(*larger);
  EXPECT_EQ(item->GetCount(), 2);
  EXPECT_EQ(item->GetTime(), 8.0);
  EXPECT_EQ(item->GetValue(0), 0.1);
  EXPECT_EQ(item->GetValue(1), 0.1 * 2);
  EXPECT_FALSE(item->IsSet(0));
  EXPECT_FALSE(item->IsSet(1));

  // Once lowered, the count can come back up only to the arrays' length.
  OwnedItem one = Filled(1, 9.0, 5.0);
  item->CopyFrom(*one);
  EXPECT_EQ(item->GetCount(), 1);
  item->CopyFrom(*larger);
  EXPECT_EQ(item->GetCount(), 2);
}

TEST_F(Item, CopyFromReadsAnyItemThroughItsOperations) {
  OwnedItem item = Make(3, 0.0);
  TestItem other(6.5, -3.0, nullptr);  // another implementation, one element
  item->CopyFrom(other);
  EXPECT_EQ(item->GetCount(), 1);
  EXPECT_EQ(item->GetTime(), 6.5);
  EXPECT_EQ(item->GetValue(0), -3.0);

  OwnedItem empty = Make(0, 2.0);
  item->CopyFrom(*empty);
  EXPECT_EQ(item->GetCount(), 0);
  EXPECT_EQ(item->GetTime(), 2.0);

  OwnedItem self = Filled(2, 4.0, 1.0);
  self->CopyFrom(*self);
  EXPECT_EQ(self->GetCount(), 2);
  EXPECT_EQ(self->GetValue(1), 2.0);
}

TEST_F(Item, MapIndexQueryAuxAndAuxKindIgnoreTheirArguments) {
  OwnedItem item = Make(2, 0.0);
  for (int i : {0, 1, 2, -1, 1000, INT_MAX, INT_MIN}) {
    EXPECT_EQ(item->MapIndex(i), i);
    EXPECT_EQ(item->QueryAux(i), 0) << i;
  }
  EXPECT_EQ(item->GetAuxKind(), 0);
}

TEST_F(Item, IsCountedAsCTDDFromBirthToRelease) {
  ATDD* item = factory->CreateTDD(2, 0.0);
  EXPECT_EQ(counter.Births("CTDD"), 1);
  EXPECT_EQ(counter.Deaths("CTDD"), 0);
  EXPECT_STREQ(item->InstanceName(), "CTDD");
  ATDD* copy = static_cast<ATDD*>(item->Clone());
  EXPECT_STREQ(copy->InstanceName(), "CTDD");
  EXPECT_EQ(item->Release(), 0);
  EXPECT_EQ(counter.Deaths("CTDD"), 1);
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(counter.Births("CTDD"), 2);
  EXPECT_EQ(counter.Deaths("CTDD"), 2);
  EXPECT_EQ(counter.Births("ATDD") + counter.Births("NotifyData"), 0);
  EXPECT_EQ(counter.reserved_nonzero(), 0);
}

TEST_F(Item, DeletedThroughItsCountingBaseEndsWhole) {
  Make(1, 0.0);  // the counter's own records of the name now exist
  const long before = LiveBlocks();
  RefCount* base = factory->CreateTDD(5, 0.0);
  delete base;
  EXPECT_EQ(LiveBlocks(), before);
  EXPECT_EQ(counter.Deaths("CTDD"), 2);
}

TEST_F(Item, NegativeCountMakesNothing) {
  const long before = LiveBlocks();
  for (int count : {-1, -2, INT_MIN}) EXPECT_EQ(factory->CreateTDD(count, 1.0), nullptr) << count;
  EXPECT_EQ(LiveBlocks(), before);
  EXPECT_EQ(counter.Births("CTDD"), 0);
}

TEST_F(Item, CounterRefusingTheBirthLeavesNothingBehind) {
  OwnedItem source = Make(3, 1.0);
  const long before = LiveBlocks();
  counter.ThrowOnBirthAfter(0);
  EXPECT_THROW(factory->CreateTDD(3, 1.0), std::runtime_error);
  counter.ThrowOnBirthAfter(0);
  EXPECT_THROW(source->Clone(), std::runtime_error);
  EXPECT_EQ(LiveBlocks(), before);
  EXPECT_EQ(counter.Births("CTDD"), 1);
  EXPECT_EQ(counter.Deaths("CTDD"), 0);
}

// Refusing the n-th allocation, for every n the operation reaches: each
// refusal answers null with nothing built, counted or leaked.
class ItemAllocation : public ::testing::TestWithParam<AllocationFailure> {
 protected:
  void Sweep(const std::function<ATDD*()>& make) {
    ATDD* made = nullptr;
    const long clean = SweepAllocationFailures(
        GetParam(), [&] { made = make(); },
        [&](const SweepStep& step) {
          EXPECT_FALSE(step.threw_bad_alloc) << "attempt " << step.n;
          if (step.refused) {
            EXPECT_EQ(made, nullptr) << "attempt " << step.n;
          } else {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->GetCount(), 3);
            EXPECT_EQ(made->GetTime(), 2.5);
            EXPECT_EQ(made->GetValue(1), item_value);
            made->Release();
            made = nullptr;
          }
          EXPECT_EQ(counter.Births(), counter.Deaths() + held) << "attempt " << step.n;
          EXPECT_EQ(LiveBlocks(), live_before) << "attempt " << step.n;
        });
    EXPECT_GE(clean, 1);  // at least the item's own block was refused once
  }

  InstanceCounter counter;
  ScopedApplication installed{&counter};
  long live_before = 0;
  long held = 0;  // items alive outside the sweep
  double item_value = 0.0;
};

TEST_P(ItemAllocation, CreateTDDAnswersNullWhenItsMemoryCannotBeObtained) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  live_before = LiveBlocks();
  Sweep([] { return tdd::tdd_factory.CreateTDD(3, 2.5); });
}

TEST_P(ItemAllocation, CloneAnswersNullWhenItsMemoryCannotBeObtained) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  ATDD* source = tdd::tdd_factory.CreateTDD(3, 2.5);
  source->SetValue(1, 6.0);
  item_value = 6.0;
  held = 1;
  live_before = LiveBlocks();
  Sweep([&] { return static_cast<ATDD*>(source->Clone()); });
  source->Release();
  EXPECT_EQ(counter.Births(), counter.Deaths());
}

INSTANTIATE_TEST_SUITE_P(Modes, ItemAllocation,
                         ::testing::Values(AllocationFailure::kOnce,
                                           AllocationFailure::kFromThenOn),
                         AllocationFailureName);

}  // namespace
}  // namespace tdd::testing
