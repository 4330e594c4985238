// The chain's reader lock on its own: the writer's updates against readers'
// locks, waits and time-outs.
#include "window/chain_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace tdd {
namespace {

// Every test runs on both kinds of lock: the one whose writer pairs a
// compiler barrier with the kernel's expedited barrier (on a machine without
// it, this run is the fenced one again), and the one that fences both sides.
class ChainLockTest : public ::testing::TestWithParam<bool> {
 protected:
  bool expedited() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Barriers, ChainLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Expedited" : "Fenced";
                         });

TEST_P(ChainLockTest, KindIsTheMachinesUnlessATestAsksForFences) {
  EXPECT_EQ(ChainLock(expedited()).Expedited(),
            expedited() && platform::ProcessBarrierIsExpedited());
  ChainLock::SetFencedForTesting(!expedited());
  EXPECT_EQ(ChainLock().Expedited(), expedited() && platform::ProcessBarrierIsExpedited());
  ChainLock::SetFencedForTesting(false);
  EXPECT_EQ(ChainLock().Expedited(), platform::ProcessBarrierIsExpedited());
}

TEST_P(ChainLockTest, WriterBeginsOnlyWhileNoReaderHoldsTheLock) {
  ChainLock lock(expedited());
  ASSERT_TRUE(lock.TryBeginUpdate());
  EXPECT_TRUE(lock.Updating());
  EXPECT_TRUE(lock.TryBeginUpdate());  // nested, from a handler
  lock.EndUpdate();
  EXPECT_TRUE(lock.Updating());
  lock.EndUpdate();
  EXPECT_FALSE(lock.Updating());

  ASSERT_EQ(lock.Lock(), kTddOk);
  ASSERT_EQ(lock.Lock(), kTddOk);
  EXPECT_FALSE(lock.TryBeginUpdate());
  EXPECT_FALSE(lock.Updating());
  EXPECT_EQ(lock.Unlock(), kTddOk);
  EXPECT_FALSE(lock.TryBeginUpdate());  // still held once
  EXPECT_EQ(lock.Unlock(), kTddOk);
  EXPECT_EQ(lock.Unlock(), kTddNotDone);  // never below zero
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.TryBeginUpdate());
  lock.EndUpdate();
}

TEST_P(ChainLockTest, WritersOwnLockInsideAnUpdateIsGrantedAtOnceExceptWhileApplyingTheQueue) {
  ChainLock lock(expedited());
  ASSERT_TRUE(lock.TryBeginUpdate());
  EXPECT_EQ(lock.Lock(), kTddOk);
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.TryBeginUpdate());  // a nested update now queues
  EXPECT_EQ(lock.Unlock(), kTddOk);
  lock.BeginApplyingQueue();
  EXPECT_EQ(lock.Lock(), kTddNotDone);
  EXPECT_FALSE(lock.IsLocked());
  lock.EndApplyingQueue();
  lock.EndUpdate();
}

TEST_P(ChainLockTest, WaitingReaderIsGrantedWhenTheUpdateEndsAndHoldsTheNextOneOff) {
  ChainLock lock(expedited());
  ASSERT_TRUE(lock.TryBeginUpdate());
  std::atomic<bool> granted{false};
  std::thread reader([&] {
    EXPECT_EQ(lock.Lock(), kTddOk);
    granted = true;
  });
  // Once the reader is registered as a waiter, no new update begins: wait for
  // that through the word, then end the update.
  while (!granted) {
    lock.EndUpdate();
    if (!lock.TryBeginUpdate()) break;
  }
  reader.join();
  EXPECT_TRUE(granted);
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.TryBeginUpdate());
  EXPECT_EQ(lock.Unlock(), kTddOk);
  EXPECT_TRUE(lock.TryBeginUpdate());
  lock.EndUpdate();
}

TEST_P(ChainLockTest, ReaderTimesOutAfterItsOwnWaitAndLeavesTheWordClean) {
  ChainLock lock(expedited());
  ChainLock other(expedited());
  lock.SetWaitMsForTesting(20);
  EXPECT_EQ(lock.WaitMs(), 20);
  EXPECT_EQ(other.WaitMs(), kLockWaitMs);  // the setting is per lock
  ASSERT_TRUE(lock.TryBeginUpdate());
  std::thread reader([&] { EXPECT_EQ(lock.Lock(), kTddNotDone); });
  reader.join();
  EXPECT_FALSE(lock.IsLocked());
  lock.EndUpdate();
  // Nobody waits any more: the writer begins again, readers lock again.
  EXPECT_TRUE(lock.TryBeginUpdate());
  lock.EndUpdate();
  EXPECT_EQ(lock.Lock(), kTddOk);
  EXPECT_EQ(lock.Unlock(), kTddOk);
}

// A reader that locks again and again would keep the writer queueing; once
// readers have refused the writer's updates a few times in a row, the next
// reader waits a turn before it takes the lock, and the writer's next
// update ends the turns.
TEST_P(ChainLockTest, ReaderGivesTheWriterThatReadersHeldOffATurnFirst) {
  ChainLock lock(expedited());
  ASSERT_EQ(lock.Lock(), kTddOk);
  for (int refused = 0; refused < ChainLock::kRefusalsBeforeHeldOff; ++refused) {
    EXPECT_FALSE(lock.TryBeginUpdate());
  }
  EXPECT_EQ(lock.Unlock(), kTddOk);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(lock.Lock(), kTddOk);
  EXPECT_GE(std::chrono::steady_clock::now() - start, ChainLock::kWriterTurn);
  EXPECT_FALSE(lock.TryBeginUpdate());  // held off still: the lock is held
  EXPECT_EQ(lock.Unlock(), kTddOk);
  ASSERT_TRUE(lock.TryBeginUpdate());
  EXPECT_EQ(lock.Lock(), kTddOk);  // the writer's own lock, at once
  EXPECT_EQ(lock.Unlock(), kTddOk);
  lock.EndUpdate();
  EXPECT_FALSE(lock.Updating());
}

// Readers on many threads against a writer that updates whenever it may: no
// update ever runs while a reader holds the lock.
TEST_P(ChainLockTest, NoUpdateRunsWhileAnyReaderHoldsTheLock) {
  ChainLock lock(expedited());
  std::atomic<bool> in_update{false};
  std::atomic<int> violations{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (lock.Lock() != kTddOk) continue;
        if (in_update.load()) ++violations;
        lock.Unlock();
      }
    });
  }
  std::thread writer([&] {
    while (!stop) {
      if (!lock.TryBeginUpdate()) continue;
      in_update = true;
      in_update = false;
      lock.EndUpdate();
    }
  });
  for (std::thread& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(violations, 0);
  EXPECT_FALSE(lock.IsLocked());
}

// Readers that arrive while the writer already updates (the first of them
// switches a fresh lock to fenced updates under the running writer), and
// readers that go to sleep through long updates: under every granted lock
// the data the updates write stays put and consistent. The data is plain,
// so that the thread sanitizer checks the ordering the lock promises.
TEST_P(ChainLockTest, ReadersArrivingAtARunningWriterNeverOverlapAnUpdate) {
  for (int round = 0; round < 8; ++round) {
    ChainLock lock(expedited());
    int count = 0;
    int twice = 0;  // 2 * count between updates
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
    std::atomic<int> violations{0};
    std::thread writer([&] {
      std::mt19937 random(round);
      while (!stop.load()) {
        // Refused while readers hold the chain: a writer that spun here
        // would take a core from them for its whole time slice whenever
        // the machine has fewer free cores than threads.
        if (!lock.TryBeginUpdate()) {
          std::this_thread::yield();
          continue;
        }
        ++count;
        if (random() % 32 == 0) {
          // Long enough for a waiting reader to give up spinning and sleep.
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
          while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        twice = 2 * count;
        lock.EndUpdate();
        ++updates;
      }
    });
    while (updates.load() < 50) std::this_thread::yield();
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 random(100 * round + r);
        for (int i = 0; i < 100; ++i) {
          if (lock.Lock() != kTddOk) {
            ++violations;
            continue;
          }
          const int seen = count;
          if (twice != 2 * seen) ++violations;
          for (unsigned pause = random() % 64; pause > 0; --pause) std::this_thread::yield();
          if (count != seen || twice != 2 * seen) ++violations;
          EXPECT_EQ(lock.Unlock(), kTddOk);
          if (random() % 2 == 0) std::this_thread::yield();
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    stop = true;
    writer.join();
    EXPECT_EQ(violations, 0) << "round " << round;
    EXPECT_FALSE(lock.IsLocked());
  }
}

}  // namespace
}  // namespace tdd
