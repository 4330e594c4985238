// The counting base: what reaches the application object's counter, under
// which name, under which lock, and what happens when the counter or the
// allocator refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/counting.h"
#include "entry/statics.h"
#include "support/alloc_failure.h"
#include "support/instance_counter.h"
#include "tdd/base.h"

namespace tdd::testing {
namespace {

// A payload of another plug-in, naming itself.
class Payload final : public NotifyData {
 public:
  explicit Payload(const char* name) : RefCount(name) {}
  NotifyData* Clone() override { return new Payload(InstanceName()); }
  int Release() override {
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
};

// Counters are installed for the scope of each test; no test here asks for
// balance, since assignment moves deaths from one name to another.
class Counting : public ::testing::Test {
 protected:
  InstanceCounter counter;
  ScopedApplication installed{&counter};
};

TEST_F(Counting, BirthAndDeathAreReportedUnderTheGivenName) {
  {
    RefCount counted("Alpha");
    EXPECT_EQ(counter.Births("Alpha"), 1);
    EXPECT_EQ(counter.Deaths("Alpha"), 0);
    EXPECT_STREQ(counted.InstanceName(), "Alpha");
  }
  EXPECT_EQ(counter.Deaths("Alpha"), 1);
  EXPECT_EQ(counter.reserved_nonzero(), 0);
}

TEST_F(Counting, NullNameIsTheEmptyName) {
  {
    RefCount counted(nullptr);
    EXPECT_STREQ(counted.InstanceName(), "");
  }
  EXPECT_EQ(counter.Births(""), 1);
  EXPECT_EQ(counter.Deaths(""), 1);
}

TEST_F(Counting, KeepsItsOwnCopyOfTheName) {
  char name[] = "Beta";
  {
    RefCount counted(name);
    std::strcpy(name, "Gone");
    EXPECT_STREQ(counted.InstanceName(), "Beta");
  }
  EXPECT_EQ(counter.Deaths("Beta"), 1);
  EXPECT_EQ(counter.Deaths("Gone"), 0);
}

TEST_F(Counting, CopyIsOneMoreInstanceOfTheSourcesName) {
  auto source = std::make_unique<RefCount>("Alpha");
  RefCount copy(*source);
  EXPECT_EQ(counter.Births("Alpha"), 2);
  EXPECT_NE(copy.InstanceName(), source->InstanceName());  // a copy, not a share
  source.reset();
  EXPECT_STREQ(copy.InstanceName(), "Alpha");
  EXPECT_EQ(counter.Deaths("Alpha"), 1);
}

// The module's own static names are shared by every instance and copy, and
// counted under their text like any other name.
TEST_F(Counting, ModulesStaticNameIsSharedNotCopied) {
  {
    RefCount counted(tdd::kSetAggregateName);
    const auto copy = std::make_unique<RefCount>(counted);
    EXPECT_EQ(counted.InstanceName(), tdd::kSetAggregateName);
    EXPECT_EQ(copy->InstanceName(), tdd::kSetAggregateName);
    RefCount renamed("Other");
    renamed = counted;
    EXPECT_EQ(renamed.InstanceName(), tdd::kSetAggregateName);
    EXPECT_EQ(counter.Births("CSetAggregate"), 2);
  }
  EXPECT_EQ(counter.Deaths("CSetAggregate"), 3);
  EXPECT_EQ(counter.Deaths("Other"), 0);
}

TEST_F(Counting, AssignmentReportsNothingAndMovesTheDeathToTheNewName) {
  std::optional<RefCount> a(std::in_place, "A");
  {
    RefCount b("B");
    *a = b;
    EXPECT_EQ(counter.Births("A") + counter.Births("B"), 2);
    EXPECT_EQ(counter.Deaths("A") + counter.Deaths("B"), 0);
    EXPECT_STREQ(a->InstanceName(), "B");
  }
  EXPECT_STREQ(a->InstanceName(), "B");  // b's end took nothing of a's name
  *a = *a;
  EXPECT_STREQ(a->InstanceName(), "B");
  a.reset();
  EXPECT_EQ(counter.Deaths("A"), 0);
  EXPECT_EQ(counter.Deaths("B"), 2);
}

TEST_F(Counting, AssignmentThroughAnItemsCountingBaseRenamesIt) {
  ATDD* item = tdd::tdd_factory.CreateTDD(1, 0.0);
  {
    RefCount other("Other");
    static_cast<RefCount&>(*item) = other;
    RefCount renamed("Renamed");
    renamed = *item;  // takes a copy of the item's name
    EXPECT_STREQ(renamed.InstanceName(), "Other");
  }
  EXPECT_STREQ(item->InstanceName(), "Other");
  item->Release();
  EXPECT_EQ(counter.Deaths("Other"), 3);
  EXPECT_EQ(counter.Deaths("CTDD"), 0);
}

TEST_F(Counting, NotifyDataAssignmentLeavesTheItemsName) {
  ATDD* item = tdd::tdd_factory.CreateTDD(1, 0.0);
  Payload payload("Payload");
  NotifyData& as_payload = *item;
  EXPECT_EQ(&(as_payload = payload), &as_payload);
  EXPECT_STREQ(item->InstanceName(), "CTDD");
  item->Release();
  EXPECT_EQ(counter.Deaths("CTDD"), 1);
  EXPECT_EQ(counter.Deaths("Payload"), 0);
}

TEST_F(Counting, PayloadsAreCountedOnlyUnderTheirMostDerivedName) {
  NotifyData* payload = new Payload("Payload");
  NotifyData* copy = payload->Clone();
  EXPECT_EQ(payload->Release(), 0);
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(counter.Births("Payload"), 2);
  EXPECT_EQ(counter.Deaths("Payload"), 2);
  EXPECT_EQ(counter.Births("NotifyData"), 0);
  EXPECT_TRUE(counter.Balanced());
}

TEST_F(Counting, CounterRefusingABirthLeavesNothingBehind) {
  { RefCount warm("Gamma"); }  // the counter's own records of the name exist now
  const long before = LiveBlocks();
  counter.ThrowOnBirthAfter(0);
  EXPECT_THROW(RefCount("Gamma"), std::runtime_error);
  counter.ThrowOnBirthAfter(0);
  EXPECT_THROW(new Payload("Gamma"), std::runtime_error);
  EXPECT_EQ(LiveBlocks(), before);
  EXPECT_EQ(counter.Births("Gamma"), 1);
  EXPECT_EQ(counter.Deaths("Gamma"), 1);
}

TEST(CountingAllocation, NameThatCannotBeCopiedLeavesNothingBehind) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  const long before = LiveBlocks();
  for (AllocationFailure mode : {AllocationFailure::kOnce, AllocationFailure::kFromThenOn}) {
    NotifyData* made = nullptr;
    SweepAllocationFailures(
        mode, [&] { made = new Payload("Delta"); },
        [&](const SweepStep& step) {
          EXPECT_EQ(step.refused, step.threw_bad_alloc) << "attempt " << step.n;
          if (!step.refused) {
            ASSERT_NE(made, nullptr);
            EXPECT_STREQ(static_cast<Payload*>(made)->InstanceName(), "Delta");
            made->Release();
          }
          EXPECT_EQ(counter.Births(), counter.Deaths()) << "attempt " << step.n;
          EXPECT_EQ(LiveBlocks(), before) << "attempt " << step.n;
        });
  }
}

TEST(CountingTarget, WithoutACounterItemsWorkAndNothingIsReported) {
  struct PlainApplication : HostApplication {};
  PlainApplication plain;
  for (HostApplication* app :
       {static_cast<HostApplication*>(nullptr), static_cast<HostApplication*>(&plain)}) {
    ScopedApplication installed(app);
    ATDD* item = tdd::tdd_factory.CreateTDD(2, 1.0);
    ASSERT_NE(item, nullptr);
    item->SetValue(1, 3.0);
    auto* copy = static_cast<ATDD*>(item->Clone());
    EXPECT_EQ(copy->GetValue(1), 3.0);
    EXPECT_EQ(item->Release(), 0);
    EXPECT_EQ(copy->Release(), 0);
    { RefCount counted("Alone"); }
  }
}

// A counter whose ARefCountMan part does not start where its application
// object does: finding it takes a real cross-cast.
class CounterFirst : public ARefCountMan, public HostApplication {
 public:
  int IncrementCount(int, const char*) override { return ++births; }
  int DecrementCount(int, const char*) override { return ++deaths; }
  int births = 0;
  int deaths = 0;
};

TEST(CountingTarget, CounterIsLookedUpAfreshForEveryReport) {
  CounterFirst first;
  InstanceCounter second;
  ATDD* item = nullptr;
  {
    ScopedApplication installed(&first);
    item = tdd::tdd_factory.CreateTDD(1, 0.0);
  }
  {
    ScopedApplication installed(&second);
    item->Release();
  }
  EXPECT_EQ(first.births, 1);
  EXPECT_EQ(first.deaths, 0);
  EXPECT_EQ(second.Births("CTDD"), 0);
  EXPECT_EQ(second.Deaths("CTDD"), 1);
}

// Counts with plain integers and flags any overlap of two reports made under
// one counting lock: item births under the item counting lock, every other
// birth and every death under the base counting lock. Reports under
// different locks may overlap; each integer is touched under one lock only.
class RaceDetectingCounter : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int, const char* name) override {
    const bool item = IsItem(name);
    Enter(item ? in_item_lock_ : in_base_lock_);
    ++(item ? item_births : other_births);
    Leave(item ? in_item_lock_ : in_base_lock_);
    return 0;
  }
  int DecrementCount(int, const char* name) override {
    Enter(in_base_lock_);
    ++(IsItem(name) ? item_deaths : other_deaths);
    Leave(in_base_lock_);
    return 0;
  }
  long overlaps() const { return overlaps_.load(); }
  // Read once every thread is joined.
  long item_births = 0;
  long item_deaths = 0;
  long other_births = 0;
  long other_deaths = 0;

 private:
  static bool IsItem(const char* name) { return std::strcmp(name, "CTDD") == 0; }
  void Enter(std::atomic<bool>& inside) {
    if (inside.exchange(true)) overlaps_.fetch_add(1);
  }
  static void Leave(std::atomic<bool>& inside) { inside.store(false); }

  std::atomic<bool> in_item_lock_{false};
  std::atomic<bool> in_base_lock_{false};
  std::atomic<long> overlaps_{0};
};

TEST(CountingThreads, ConcurrentItemsKeepEveryNamesBalanceExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  RaceDetectingCounter counter;
  ScopedApplication installed(&counter);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < kRounds; ++round) {
        ATDD* item = tdd::tdd_factory.CreateTDD(1 + round % 3, round);
        item->SetValue(0, t);
        NotifyData* copy = item->Clone();
        item->Release();
        RefCount other("Other");  // births under the other counting lock
        copy->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.overlaps(), 0);
  EXPECT_EQ(counter.item_births, 2L * kThreads * kRounds);
  EXPECT_EQ(counter.item_deaths, 2L * kThreads * kRounds);
  EXPECT_EQ(counter.other_births, 1L * kThreads * kRounds);
  EXPECT_EQ(counter.other_deaths, 1L * kThreads * kRounds);
}

// While one thread reports an item's birth, another must be able to report a
// death: they are made under different counting locks. The birth waits for
// the death; under one shared lock it would time out instead.
class BirthWaitingForADeath : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int, const char*) override {
    std::unique_lock<std::mutex> lock(mutex_);
    in_birth_ = true;
    changed_.notify_all();
    death_seen_during_birth_ =
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return deaths_ > 0; });
    return 0;
  }
  int DecrementCount(int, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deaths_;
    changed_.notify_all();
    return 0;
  }
  void AwaitBirth() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return in_birth_; });
  }
  bool death_seen_during_birth() {
    std::lock_guard<std::mutex> lock(mutex_);
    return death_seen_during_birth_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_birth_ = false;
  bool death_seen_during_birth_ = false;
  int deaths_ = 0;
};

TEST(CountingThreads, ItemBirthsAndDeathsAreReportedUnderDifferentLocks) {
  ATDD* old_item = tdd::tdd_factory.CreateTDD(1, 0.0);  // born before counting starts
  BirthWaitingForADeath counter;
  ScopedApplication installed(&counter);
  ATDD* new_item = nullptr;
  std::thread maker([&] { new_item = tdd::tdd_factory.CreateTDD(1, 1.0); });
  counter.AwaitBirth();
  old_item->Release();
  maker.join();
  EXPECT_TRUE(counter.death_seen_during_birth());
  TDDSetApplication(nullptr);
  new_item->Release();
}

}  // namespace
}  // namespace tdd::testing
