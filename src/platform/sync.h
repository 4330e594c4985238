// The module's platform layer: the few operating-system services it relies
// on, each a thin non-copyable wrapper.
//
// What this layer provides, and what the rest of the module may rely on:
// - BinarySemaphore (with SemaphoreHold, its scope guard): count 0 or 1,
//   starting at 1. Acquire waits with no time limit and cannot fail; Release
//   may come from any thread. It is not re-entrant: a thread that holds it
//   and acquires it again blocks for ever. Without contention Acquire is one
//   atomic read-modify-write and Release a plain store (where the system
//   offers a process-wide barrier; otherwise one more atomic operation); a
//   thread that finds it taken keeps off the word for some microseconds,
//   tries once more, then sleeps in the kernel, and only a Release that sees
//   a sleeper makes a system call. Each lies on a cache line of its own.
// - CriticalSection (with CriticalSectionLock, its scope guard): a mutual
//   exclusion lock, not re-entrant, held for short sections only.
// - ManualResetEvent: signalled or not; Set and Reset change the state, Wait
//   blocks until it is signalled or a time limit in milliseconds has passed
//   and tells which. Set wakes every waiter.
// - CurrentThreadToken: a non-zero number unique to each live thread, cheap
//   enough to take on every update. CpuRelax: a pause for spin loops.
// - ProcessBarrier: the heavy half of an asymmetric fence. Where the kernel
//   offers expedited process-wide barriers (ProcessBarrierIsExpedited), it
//   makes every running thread of the process pass a full memory barrier, so
//   that the light half on the other side can be a compiler barrier alone;
//   should the kernel refuse every form of that barrier later on, it aborts
//   the process, since the light halves already ran unfenced and no fence of
//   the calling thread can order them. Elsewhere it is a sequentially
//   consistent fence, and so must the light half be: both sides fence.
// - CurrentThreadId, ThreadLives, OnFork: the kernel's id of the calling
//   thread, whether a thread of that id still lives in this process, and
//   handlers run around fork (dropped by the loader when the module is
//   unloaded). For rare paths: each is a system call.
// - The current application object (application.cc): the host installs it
//   through TDDSetApplication; CurrentCounter answers its instance counter.
//
// Nothing here allocates after construction, nothing throws except the
// standard library's own construction failures, and nothing aborts but
// ProcessBarrier, as said above.
#ifndef TDD_SRC_PLATFORM_SYNC_H_
#define TDD_SRC_PLATFORM_SYNC_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/thread_annotations.h"

class ARefCountMan;

namespace tdd::platform {

// The lock word alone on its line: the threads that queue for it must not
// take the lines of other shared data (the other counting lock, the current
// counter) away from the threads that read them.
class TDD_CAPABILITY("semaphore") alignas(64) BinarySemaphore {
 public:
  BinarySemaphore() = default;
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  void Acquire() TDD_ACQUIRE() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    AcquireContended(expected);
  }
  // Until a thread first has to sleep on this semaphore, the releasing
  // thread pays no barrier of its own: that first sleeper marks the
  // semaphore contended, then makes every running thread of the process pass
  // a full barrier (ProcessBarrier) before it touches the word. So a release
  // either reads the mark after that barrier and wakes a sleeper, or its
  // store was visible by then and the sleeper finds the word free. From then
  // on, and wherever the system offers no such barrier, the release is one
  // exchange that tells whether anybody sleeps.
  void Release() TDD_RELEASE() {
    if (release_without_barrier.load(std::memory_order_relaxed) &&
        !contended_.load(std::memory_order_relaxed)) {
      state_.store(kFree, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (contended_.load(std::memory_order_relaxed)) WakeOne();
    } else if (state_.exchange(kFree, std::memory_order_release) == kTakenWithWaiters) {
      WakeOne();
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;
  static constexpr int kTakenWithWaiters = 2;

  // Set once, at load, when ProcessBarrier is the kernel's expedited one.
  static std::atomic<bool> release_without_barrier;

  void AcquireContended(int seen);
  void WakeOne();

  std::atomic<int> state_{kFree};
  std::atomic<bool> contended_{false};  // a thread has slept on it; never cleared
};

class TDD_SCOPED_CAPABILITY SemaphoreHold {
 public:
  explicit SemaphoreHold(BinarySemaphore& semaphore) TDD_ACQUIRE(semaphore)
      : semaphore_(semaphore) {
    semaphore_.Acquire();
  }
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
  ~SemaphoreHold() TDD_RELEASE() { semaphore_.Release(); }

 private:
  BinarySemaphore& semaphore_;
};

class TDD_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() TDD_ACQUIRE() { mutex_.lock(); }
  void Leave() TDD_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class TDD_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) TDD_ACQUIRE(section) : section_(section) {
    section_.Enter();
  }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() TDD_RELEASE() { section_.Leave(); }

 private:
  CriticalSection& section_;
};

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool signalled) : signalled_(signalled) {}
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  // True when the event was signalled within timeout_ms, false on time-out.
  bool Wait(int timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

// Address of a thread-local byte: unique among live threads, never 0. One
// byte of static TLS (initial-exec) keeps it a single instruction in the
// shared module instead of a call to the dynamic TLS resolver.
inline std::uintptr_t CurrentThreadToken() {
  static thread_local char token __attribute__((tls_model("initial-exec")));
  return reinterpret_cast<std::uintptr_t>(&token);
}

// Tells the processor that this thread is spinning on a shared word.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True when ProcessBarrier is the kernel's expedited barrier; decided (and
// registered with the kernel) once per process, at the first call.
bool ProcessBarrierIsExpedited();
// Costs a system call and an interrupt of every other running thread of the
// process when expedited: for rare paths only. Aborts where it cannot keep
// the promise ProcessBarrierIsExpedited made.
void ProcessBarrier();

// The kernel's id of the calling thread.
int CurrentThreadId();
// Whether a thread of the kernel's id still lives in this process. An ended
// thread's id that a new thread took reads as living.
bool ThreadLives(int id);
// Registers handlers run in the forking thread before fork, and after it in
// the parent and in the child; false when they could not be registered.
bool OnFork(void (*before)(), void (*in_parent)(), void (*in_child)());

// Written by installations of the application object only (application.cc).
extern std::atomic<ARefCountMan*> current_counter;

// The instance counter of the current application object, or null when there
// is no application object or it does not count instances. Inline: every
// report reads it, twice when there is a counter.
inline ARefCountMan* CurrentCounter() { return current_counter.load(std::memory_order_acquire); }

}  // namespace tdd::platform

#endif  // TDD_SRC_PLATFORM_SYNC_H_
