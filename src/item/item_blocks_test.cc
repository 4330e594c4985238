// Pooled item blocks: items of every length behave the same whether their
// block is pooled or their own, the flags of short items packed or not;
// blocks cross threads; a refused slab answers null.
#include "item/item_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "entry/statics.h"
#include "item/ctdd.h"
#include "support/alloc_failure.h"
#include "support/instance_counter.h"

namespace tdd::testing::item_blocks_test {
namespace {

struct ReleaseItem {
  void operator()(NotifyData* item) const { item->Release(); }
};
using OwnedItem = std::unique_ptr<ATDD, ReleaseItem>;

// The test binary runs with pooling off (support/alloc_failure.cc) unless
// asked to pool throughout; these tests set it for their scope.
class ScopedItemPooling {
 public:
  explicit ScopedItemPooling(bool on) : was_(item_blocks.pooling()) { item_blocks.set_pooling(on); }
  ScopedItemPooling(const ScopedItemPooling&) = delete;
  ScopedItemPooling& operator=(const ScopedItemPooling&) = delete;
  ~ScopedItemPooling() { item_blocks.set_pooling(was_); }

 private:
  bool was_;
};

OwnedItem Make(int count, double time) { return OwnedItem(tdd_factory.CreateTDD(count, time)); }

// Sets the even elements to 10 + i.
void SetEven(ATDD& item) {
  for (int i = 0; i < item.GetCount(); i += 2) item.SetValue(i, 10.0 + i);
}

void ExpectEvenSet(ATDD& item, int count, const char* what) {
  ASSERT_EQ(item.GetCount(), count) << what;
  for (int i = 0; i < count; ++i) {
    const bool even = i % 2 == 0;
    EXPECT_EQ(item.IsSet(i), even) << what << " element " << i;
    EXPECT_EQ(item.GetValue(i), even ? 10.0 + i : 0.0) << what << " element " << i;
  }
}

class ItemStorage : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { EXPECT_TRUE(counter.Balanced()) << "an item leaked"; }

  ScopedItemPooling pooling{GetParam()};
  InstanceCounter counter;
  ScopedApplication installed{&counter};
};

// Lengths on both sides of the pooled limit (8) and of the packed flags (16).
TEST_P(ItemStorage, ElementsFlagsAndCopiesAtEveryLength) {
  for (int length : {0, 1, 2, 8, 9, 16, 17, 40}) {
    SCOPED_TRACE(length);
    // A fully set item of this length goes first, so that a block handed
    // out again would show what was left in it.
    {
      OwnedItem used = Make(length, 0.0);
      for (int i = 0; i < length; ++i) used->SetValue(i, -1.0);
    }
    OwnedItem item = Make(length, 2.5);
    ASSERT_NE(item, nullptr);
    for (int i = 0; i < length; ++i) {
      EXPECT_FALSE(item->IsSet(i)) << i;
      EXPECT_EQ(item->GetValue(i), 0.0) << i;
    }
    SetEven(*item);
    ExpectEvenSet(*item, length, "item");

    OwnedItem copy(static_cast<ATDD*>(item->Clone()));
    ASSERT_NE(copy, nullptr);
    ExpectEvenSet(*copy, length, "clone");
    EXPECT_EQ(copy->GetTime(), 2.5);

    // Lowered by CopyFrom, then cloned: the clone is as long as the count,
    // and takes the flags of those elements.
    if (length >= 5) {
      OwnedItem shorter = Make(5, 7.0);
      for (int i = 0; i < 5; ++i) shorter->SetValue(i, 10.0 + i);
      item->CopyFrom(*shorter);
      for (int i = 0; i < 5; i += 2) EXPECT_TRUE(item->IsSet(i)) << i;
      for (int i = 1; i < 5; i += 2) EXPECT_FALSE(item->IsSet(i)) << "CopyFrom takes no flags";
      OwnedItem lowered(static_cast<ATDD*>(item->Clone()));
      ASSERT_NE(lowered, nullptr);
      ASSERT_EQ(lowered->GetCount(), 5);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lowered->IsSet(i), i % 2 == 0) << i;
        EXPECT_EQ(lowered->GetValue(i), 10.0 + i) << i;
      }
      // The arrays kept their length: CopyFrom may raise the count again.
      item->CopyFrom(*copy);
      ExpectEvenSet(*item, length, "copied back");
    }
  }
  EXPECT_EQ(counter.Live("CTDD"), 0);
}

// Deleted through its counting base, an item ends whole and its block goes
// back where it came from.
TEST_P(ItemStorage, DeletedThroughItsCountingBaseGivesItsBlockBack) {
  for (int length : {1, 8, 9, 17}) {
    RefCount* base = tdd_factory.CreateTDD(length, 0.0);
    ASSERT_NE(base, nullptr);
    delete base;
  }
  EXPECT_EQ(counter.Deaths("CTDD"), 4);
}

// A batch makes its items as Create does, one birth each, at lengths pooled
// or not and across a refill of the shelf (more than a shelf's batch in a
// row); a batch out of range makes nothing.
TEST_P(ItemStorage, BatchMakesItemsAsCreateDoes) {
  struct Case {
    int count;
    int n;
    bool made;
  };
  const Case cases[] = {{1, 1, true},   {1, CTDD::kMaxBatch, true},
                        {3, 10, true},  {9, 5, true},
                        {17, 2, true},  {2, 0, true},
                        {1, -1, false}, {1, CTDD::kMaxBatch + 1, false},
                        {-1, 1, false}};
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      CTDD* items[CTDD::kMaxBatch] = {};
      const int births = counter.Births("CTDD");
      ASSERT_EQ(CTDD::CreateBatch(c.count, c.n, items), c.made) << c.count << " x " << c.n;
      if (!c.made) {
        EXPECT_EQ(counter.Births("CTDD"), births);
        continue;
      }
      EXPECT_EQ(counter.Births("CTDD"), births + c.n);
      for (int i = 0; i < c.n; ++i) {
        ASSERT_NE(items[i], nullptr);
        for (int j = 0; j < i; ++j) ASSERT_NE(items[i], items[j]);
        EXPECT_STREQ(items[i]->InstanceName(), "CTDD");
        EXPECT_EQ(items[i]->GetTime(), 0.0);
        SetEven(*items[i]);
        ExpectEvenSet(*items[i], c.count, "batch");
        OwnedItem copy(static_cast<ATDD*>(items[i]->Clone()));
        ExpectEvenSet(*copy, c.count, "copy of a batch item");
      }
      for (int i = 0; i < c.n; ++i) items[i]->Release();
    }
  }
}

// The counter refusing the k-th birth of a batch: the refusal passes, the
// items born before it end, and no block stays taken.
TEST_P(ItemStorage, CounterRefusingABirthInABatchLeavesNothingBehind) {
  // A first batch gives the counter its record of the name and leaves the
  // shelf holding a batch's blocks.
  {
    CTDD* warm[CTDD::kMaxBatch] = {};
    ASSERT_TRUE(CTDD::CreateBatch(1, CTDD::kMaxBatch, warm));
    for (CTDD* item : warm) item->Release();
  }
  OwnedItem held = Make(1, 0.0);
  const long before = LiveBlocks();
  for (int k : {0, 1, CTDD::kMaxBatch - 1}) {
    CTDD* items[CTDD::kMaxBatch] = {};
    const int births = counter.Births("CTDD");
    counter.ThrowOnBirthAfter(k);
    EXPECT_THROW(CTDD::CreateBatch(1, CTDD::kMaxBatch, items), std::runtime_error) << k;
    EXPECT_EQ(counter.Births("CTDD"), births + k) << k;
    EXPECT_EQ(counter.Live("CTDD"), 1) << k;
    EXPECT_EQ(LiveBlocks(), before) << k;
  }
  // The shelf is whole again: a batch after the refusals is made.
  CTDD* items[CTDD::kMaxBatch] = {};
  ASSERT_TRUE(CTDD::CreateBatch(1, CTDD::kMaxBatch, items));
  for (CTDD* item : items) item->Release();
}

// Refusing the n-th allocation of a batch, for every n it reaches: false
// with nothing made, counted or left taken.
TEST_P(ItemStorage, BatchMakesNoneWhenMemoryCannotBeObtained) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  // A length no other test pools: the shelf and the depot start empty.
  constexpr int kLength = 6;
  const long before = LiveBlocks();
  CTDD* items[CTDD::kMaxBatch] = {};
  bool made = false;
  const long clean = SweepAllocationFailures(
      AllocationFailure::kFromThenOn,
      [&] { made = CTDD::CreateBatch(kLength, CTDD::kMaxBatch, items); },
      [&](const SweepStep& step) {
        EXPECT_FALSE(step.threw_bad_alloc) << "attempt " << step.n;
        EXPECT_EQ(made, !step.refused) << "attempt " << step.n;
        if (made) {
          for (CTDD* item : items) item->Release();
        } else if (!GetParam()) {
          EXPECT_EQ(LiveBlocks(), before) << "attempt " << step.n;
        }
        EXPECT_EQ(counter.Births(), counter.Deaths()) << "attempt " << step.n;
      });
  EXPECT_GE(clean, 1);
}

INSTANTIATE_TEST_SUITE_P(Pooling, ItemStorage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pooled" : "OwnBlocks";
                         });

// Items made on one thread and released on another, in rounds of more than
// a shelf holds, so that blocks move through the shared depot both ways.
// The window tests' pooled run (TDD_TEST_ITEM_POOLING=1, tests/CMakeLists.txt)
// is worth its time only if their items do take pooled blocks.
TEST(PooledRun, ItemsTakePooledBlocksForTheWholeRun) {
  if (std::getenv("TDD_TEST_ITEM_POOLING") == nullptr) GTEST_SKIP() << "not the pooled run";
  EXPECT_TRUE(item_blocks.pooling());
  Make(1, 0).reset();  // the shelf set and the first slab
  const long before = LiveBlocks();
  OwnedItem item = Make(1, 0);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(PooledItems, MadeOnOneThreadAndReleasedOnAnother) {
  ScopedItemPooling pooling(true);
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  constexpr int kRounds = 20;
  constexpr int kItems = 3 * static_cast<int>(ItemBlocks::kShelfLimit);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ATDD*> made(kItems);
    std::thread maker([&] {
      for (int i = 0; i < kItems; ++i) {
        made[i] = tdd_factory.CreateTDD(1 + i % 3, i);
        if (made[i] != nullptr) made[i]->SetValue(0, i);
      }
    });
    maker.join();
    std::thread releaser([&] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_NE(made[i], nullptr);
        EXPECT_EQ(made[i]->GetValue(0), i);
        EXPECT_EQ(made[i]->GetCount(), 1 + i % 3);
        made[i]->Release();
      }
    });
    releaser.join();
  }
  EXPECT_EQ(counter.Births("CTDD"), kRounds * kItems);
  EXPECT_TRUE(counter.Balanced());
}

// Both at once: one thread makes, another releases what it is handed.
TEST(PooledItems, MadeAndReleasedConcurrently) {
  ScopedItemPooling pooling(true);
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  constexpr int kItems = 20000;
  std::vector<std::atomic<ATDD*>> handed(kItems);
  std::thread releaser([&] {
    for (int i = 0; i < kItems; ++i) {
      ATDD* item = nullptr;
      while ((item = handed[i].load(std::memory_order_acquire)) == nullptr) {
        std::this_thread::yield();
      }
      EXPECT_EQ(item->GetTime(), i);
      item->Release();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    ATDD* item = tdd_factory.CreateTDD(1, i);
    ASSERT_NE(item, nullptr);
    handed[i].store(item, std::memory_order_release);
  }
  releaser.join();
  EXPECT_EQ(counter.Births("CTDD"), kItems);
  EXPECT_TRUE(counter.Balanced());
}

// Threads that come and go, each making and releasing more items than a
// shelf keeps: the shelves of ended threads go back to the depot as new
// threads come, so neither the shelf sets nor the slabs grow with the
// number of threads (kept, each thread would strand up to 127 blocks).
TEST(PooledItems, EndedThreadsGiveTheirShelvesBack) {
  ScopedItemPooling pooling(true);
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  const int sets_before = item_blocks.shelf_sets();
  const int slabs_before = item_blocks.slabs();
  constexpr int kThreads = 100;
  constexpr int kItems = 300;
  for (int t = 0; t < kThreads; ++t) {
    std::thread([] {
      std::vector<ATDD*> items;
      for (int i = 0; i < kItems; ++i) items.push_back(tdd_factory.CreateTDD(2, i));
      for (ATDD* item : items) {
        ASSERT_NE(item, nullptr);
        item->Release();
      }
    }).join();
  }
  // At most the sets in use when the depot first looks for ended threads
  // (8), and the blocks of as many ended threads: under two slabs.
  EXPECT_LE(item_blocks.shelf_sets() - sets_before, 9);
  EXPECT_LE(item_blocks.slabs() - slabs_before, 2);
  EXPECT_EQ(counter.Births("CTDD"), kThreads * kItems);
  EXPECT_TRUE(counter.Balanced());
}

// A length no other test pools, so that this thread's shelf for it is empty
// and the depot has no slab for it: the first item needs a new slab.
TEST(PooledItems, RefusedSlabAnswersNullAndCountsNothing) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  constexpr int kLength = 7;
  ScopedItemPooling pooling(true);
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  {
    FailAllocationsFrom failing(0, AllocationFailure::kFromThenOn);
    EXPECT_EQ(tdd_factory.CreateTDD(kLength, 0.0), nullptr);
    EXPECT_TRUE(failing.Refused());
  }
  EXPECT_EQ(counter.Births("CTDD"), 0);
  // Once a slab is there, a batch of items needs no heap block of its own.
  OwnedItem first = Make(kLength, 1.0);
  ASSERT_NE(first, nullptr);
  std::vector<OwnedItem> more;
  more.reserve(ItemBlocks::kBatch);
  {
    FailAllocationsFrom failing(0, AllocationFailure::kFromThenOn);
    for (std::uint32_t i = 1; i < ItemBlocks::kBatch; ++i) more.push_back(Make(kLength, i));
    EXPECT_FALSE(failing.Refused());
  }
  for (const OwnedItem& item : more) EXPECT_NE(item, nullptr);
  more.clear();
  first.reset();
  EXPECT_TRUE(counter.Balanced());
}

}  // namespace
}  // namespace tdd::testing::item_blocks_test
