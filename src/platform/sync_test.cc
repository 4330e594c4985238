// The platform layer: the binary semaphore, the critical section, the
// manual-reset event, thread tokens and the current application object.
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/instance_counter.h"

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if defined(__linux__)

// Makes this thread's later membarrier calls fail with EPERM, as a sandbox
// that stops offering the barrier would: every command when refused_command
// is negative, else that one alone. False when the filter is not allowed.
bool RefuseMembarrier(int refused_command) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refused_command), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (refused_command < 0) {
    filter[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 3, 4);
  }
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether a child process may install the filter (a container may forbid it).
bool CanRefuseMembarrier() {
  const pid_t child = fork();
  if (child == 0) _exit(RefuseMembarrier(-1) ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Once the process relies on the kernel's barrier, its releases and updates
// run with a compiler barrier alone. Losing the expedited command leaves
// the global barrier, which keeps that promise; losing every form of the
// barrier ends the process, since a fence of one thread cannot.
TEST(ProcessBarrierDeathTest, FallsBackToTheGlobalBarrierOrAbortsWhenTheKernelRefusesIt) {
  if (!ProcessBarrierIsExpedited()) GTEST_SKIP() << "no expedited barrier on this machine";
  if (!CanRefuseMembarrier()) GTEST_SKIP() << "system call filters are not allowed here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const long offered = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (offered > 0 && (offered & MEMBARRIER_CMD_GLOBAL) != 0) {
    EXPECT_EXIT(
        {
          if (!RefuseMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED)) std::abort();
          ProcessBarrier();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        if (!RefuseMembarrier(-1)) std::_Exit(1);
        ProcessBarrier();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

#endif  // __linux__

}  // namespace
}  // namespace tdd::platform
