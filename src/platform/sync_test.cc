// The platform layer: the binary semaphore, the critical section, the
// manual-reset event, thread tokens and the current application object.
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/instance_counter.h"

namespace tdd::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs body 20000 times on each of six threads at once.
template <class Body>
void Hammer(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20000; ++round) body();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(BinarySemaphore, LetsOneThreadInAtATime) {
  BinarySemaphore semaphore;
  long guarded_total = 0;  // a plain integer: only mutual exclusion keeps it right
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Hammer([&] {
    semaphore.Acquire();
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++guarded_total;
    inside.fetch_sub(1);
    semaphore.Release();
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(guarded_total, 6 * 20000);
}

TEST(BinarySemaphore, WaiterGoesOnOnlyOnceReleasedEvenFromAnotherThread) {
  BinarySemaphore semaphore;
  semaphore.Acquire();
  std::atomic<bool> passed{false};
  // The analysis follows a capability within one thread; this test hands
  // the count from one thread to another on purpose.
  std::thread waiter([&]() TDD_NO_THREAD_SAFETY_ANALYSIS {
    semaphore.Acquire();
    passed.store(true);
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(passed.load());
  // A semaphore, not a mutex: any thread may give the count back.
  std::thread releaser([&]() TDD_NO_THREAD_SAFETY_ANALYSIS { semaphore.Release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(passed.load());
  semaphore.Release();
  semaphore.Acquire();  // free again
  semaphore.Release();
}

// Releases skip their barrier until the first thread sleeps on a semaphore;
// each round takes a fresh one, so that every round passes from releases of
// that kind to exchanges with holders and sleepers at work. The hold times
// straddle the few microseconds that a contender keeps off before it sleeps.
// A lost wake-up hangs the test.
TEST(BinarySemaphore, FirstSleepersAreWokenByReleasesWithoutBarrier) {
  for (int round = 0; round < 200; ++round) {
    BinarySemaphore semaphore;
    long guarded_total = 0;
    const auto hold = std::chrono::microseconds(round % 40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int pass = 0; pass < 3; ++pass) {
          SemaphoreHold held(semaphore);
          ++guarded_total;
          const auto until = Clock::now() + hold;
          while (Clock::now() < until) CpuRelax();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(guarded_total, 4 * 3) << "round " << round;
  }
}

TEST(CriticalSection, LetsOneThreadInAtATimeAndItsGuardLeavesAtScopeEnd) {
  CriticalSection section;
  long guarded_total = 0;
  Hammer([&] {
    CriticalSectionLock lock(section);
    ++guarded_total;
  });
  EXPECT_EQ(guarded_total, 6 * 20000);
  std::thread other([&] { CriticalSectionLock lock(section); });
  other.join();  // would never return if a guard had stayed in
}

TEST(ManualResetEvent, SignalledEventReleasesEveryWaitUntilReset) {
  ManualResetEvent event(true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));  // manual reset: waiting does not consume it
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
}

TEST(ManualResetEvent, TimedWaitOnAnUnsignalledEventLastsItsTimeout) {
  ManualResetEvent event(false);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.Wait(30));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
}

TEST(ManualResetEvent, SetWakesEveryWaiter) {
  ManualResetEvent event(false);
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      waiting.fetch_add(1);
      if (event.Wait(10000)) woken.fetch_add(1);
    });
  }
  while (waiting.load() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));  // let them block in Wait
  const Clock::time_point start = Clock::now();
  event.Set();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // woken, not timed out
}

TEST(ThreadToken, IsNonZeroStableAndDistinctPerLiveThread) {
  const std::uintptr_t mine = CurrentThreadToken();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadToken(), mine);
  std::uintptr_t theirs = 0;
  std::thread other([&] { theirs = CurrentThreadToken(); });
  other.join();
  EXPECT_NE(theirs, 0u);
  EXPECT_NE(theirs, mine);
}

TEST(CurrentApplication, CounterIsFoundOnlyOnAnApplicationThatCounts) {
  struct Plain : HostApplication {};
  Plain plain;
  testing::InstanceCounter counting;
  EXPECT_EQ(TDDGetApplication(), nullptr);
  EXPECT_EQ(CurrentCounter(), nullptr);
  {
    testing::ScopedApplication installed(&plain);
    EXPECT_EQ(TDDGetApplication(), &plain);
    EXPECT_EQ(CurrentCounter(), nullptr);
  }
  {
    testing::ScopedApplication installed(&counting);
    EXPECT_EQ(TDDGetApplication(), &counting);
    EXPECT_EQ(CurrentCounter(), static_cast<ARefCountMan*>(&counting));
  }
  EXPECT_EQ(TDDGetApplication(), nullptr);
}

}  // namespace
}  // namespace tdd::platform
