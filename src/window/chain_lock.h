// The reader lock of a chain of windows, kept at its root: readers on any
// thread take and give back locks; the chain's writer begins and ends its
// updates, and queues instead when it cannot begin one.
//
// The lock word holds it all. Bit 0 is set while an update runs (on the
// writer's thread); bit 1 while a waiting reader sleeps on the event; bits 2
// to 31 count the readers waiting for the update to end; the upper half
// counts the locks granted. The writer begins an update only from an
// all-zero word, so a waiting reader holds new updates off and gets its turn;
// writer and readers meet only in this word, so one always sees the other.
// The writer never waits and never takes the guard.
//
// The guard's rule: every change a reader makes to the word is made holding
// the guard, so readers' read-modify-writes (a grant, a wait given up, an
// unlock that must not go below zero) never interleave with each other.
#ifndef TDD_SRC_WINDOW_CHAIN_LOCK_H_
#define TDD_SRC_WINDOW_CHAIN_LOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/sync.h"
#include "tdd/types.h"

namespace tdd {

class ChainLock {
 public:
  ChainLock() = default;
  ChainLock(const ChainLock&) = delete;
  ChainLock& operator=(const ChainLock&) = delete;

  // [writer thread] Begins an update: the outermost one when the word is
  // all zero, or one nested in the update under way (an Add made from a
  // handler) while no lock is granted. False, changing nothing, when a reader
  // holds or awaits the lock: the caller then queues.
  bool TryBeginUpdate() {
    if (depth_ == 0) {
      std::uint64_t open = 0;
      if (!word_.compare_exchange_strong(open, kUpdating, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return false;
      }
      writer_.store(platform::CurrentThreadToken(), std::memory_order_relaxed);
      if (event_set_) {
        event_.Reset();
        event_set_ = false;
      }
    } else if (IsLocked()) {
      return false;
    }
    ++depth_;
    return true;
  }
  // [writer thread] Ends the update TryBeginUpdate began; the outermost end
  // wakes the readers that went to sleep waiting for it.
  void EndUpdate() {
    if (--depth_ != 0) return;
    writer_.store(0, std::memory_order_relaxed);
    const std::uint64_t before = word_.fetch_sub(kUpdating, std::memory_order_acq_rel);
    if ((before & kSleeping) != 0) {
      event_.Set();
      event_set_ = true;
    }
  }
  // [writer thread] True while an update begun here runs.
  bool Updating() const { return depth_ != 0; }

  // [writer thread] Marks the queue being applied, within an update: the
  // writer's own Lock then answers kTddNotDone, and nested Adds do not apply
  // the queue again.
  void BeginApplyingQueue() { applying_queue_ = true; }
  void EndApplyingQueue() { applying_queue_ = false; }
  bool ApplyingQueue() const { return applying_queue_; }

  // [any thread] Takes a reader lock; waits for an update under way, at most
  // the wait limit. kTddOk, or kTddNotDone (nothing taken) on time-out, or at
  // once on the writer's thread while it applies the queue. On the writer's
  // thread inside any other update it is granted at once.
  int Lock() TDD_EXCLUDES(guard_);
  // [any thread] Gives one lock back; kTddNotDone when none is granted.
  int Unlock() TDD_EXCLUDES(guard_);
  // [any thread] True while a lock is granted.
  bool IsLocked() const { return word_.load(std::memory_order_acquire) >= kOneLock; }

  // How long Lock waits for an update under way: kLockWaitMs unless a test
  // shortened it for this lock (window/testing.h).
  int WaitMs() const { return wait_ms_.load(std::memory_order_relaxed); }
  void SetWaitMsForTesting(int ms) { wait_ms_.store(ms, std::memory_order_relaxed); }

 private:
  static constexpr std::uint64_t kUpdating = 1;
  static constexpr std::uint64_t kSleeping = 2;
  static constexpr std::uint64_t kOneWaiter = 4;
  static constexpr std::uint64_t kOneLock = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWaiters = kOneLock - kOneWaiter;
  // How often a waiting reader looks at the word before it sleeps: enough
  // for an update to end, so that the writer rarely has anyone to wake.
  static constexpr int kSpinsBeforeSleep = 4000;

  // Registered as a waiter: until the update under way ends (the lock is
  // granted) or the wait limit passes (kTddNotDone).
  int WaitForUpdateToEnd() TDD_EXCLUDES(guard_);
  // Ends one reader's wait, taking locks_taken; the last waiter to leave
  // clears kSleeping.
  void LeaveWaiters(std::uint64_t locks_taken) TDD_REQUIRES(guard_);

  // The writer's own state, on its own thread only: nesting of updates,
  // whether the last update set the event, and the queue being applied.
  int depth_ = 0;
  bool event_set_ = true;
  bool applying_queue_ = false;
  std::atomic<int> wait_ms_{kLockWaitMs};

  // What readers touch, on cache lines of its own: a reader's Lock must not
  // take the lines that hold the writer's state away from the writer.
  alignas(64) std::atomic<std::uint64_t> word_{0};
  // CurrentThreadToken of the thread running an update, or 0.
  std::atomic<std::uintptr_t> writer_{0};
  platform::CriticalSection guard_;
  // Readers that found an update under way sleep on it; the update that ends
  // with a sleeper sets it, the next update resets it.
  platform::ManualResetEvent event_{true};
};

// Ends the update that a successful TryBeginUpdate began, also when an
// exception leaves the scope.
class ChainUpdate {
 public:
  explicit ChainUpdate(ChainLock& lock) : lock_(lock) {}
  ChainUpdate(const ChainUpdate&) = delete;
  ChainUpdate& operator=(const ChainUpdate&) = delete;
  ~ChainUpdate() { lock_.EndUpdate(); }

 private:
  ChainLock& lock_;
};

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_CHAIN_LOCK_H_
