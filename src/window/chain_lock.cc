// The reader lock of a chain, kept at its root, and the pending queue.
//
// The root's lock word holds the lock count, the readers waiting and a flag
// for an update under way. The writer starts an update only by swapping the
// word from 0 to the flag, and otherwise queues; a reader that finds the flag
// registers as a waiter and is granted its lock when the update ends. So once
// Lock has answered kTddOk on a reader thread, no Add made through the root
// changes the chain until the matching Unlock. The writer never waits.
#include <chrono>

#include "window/ctddwnd.h"

namespace {
std::atomic<int> lock_wait_ms{kLockWaitMs};
}  // namespace

int CTDDWnd::LockWaitMs() { return lock_wait_ms.load(std::memory_order_relaxed); }

void CTDDWnd::SetLockWaitMsForTesting(int ms) {
  lock_wait_ms.store(ms, std::memory_order_relaxed);
}

// Applies the queue in the order of arrival, each item with its own
// notifications. No lock is granted while it runs (readers wait for the
// update to end, the writer's own Lock answers kTddNotDone), so nothing can
// lock the window half-way; should a lock be there, the rest of the queue
// stays queued, in order, for the next Add. When an update fails by an
// exception the item being applied is already held (or, failing to be
// stored, still queued), nothing is lost, and the window leaves the draining
// state before the exception propagates.
void CTDDWnd::ApplyPending() {
  draining = true;
  struct EndDraining {
    bool& flag;
    ~EndDraining() { flag = false; }
  } end_draining{draining};
  while (!pending.empty() && !IsLocked()) {
    ATDD* item = pending.front();
    items.reserve(static_cast<std::uint32_t>(items.size()) + 1);
    pending.pop_front();
    try {
      Enter(item);
    } catch (...) {
      pending.push_front(item);  // the room it just left
      throw;
    }
    RunUpdate(item);
  }
}

int CTDDWnd::Lock() {
  if (CTDDWnd* above = parent.load(std::memory_order_acquire)) return above->Lock();
  {
    tdd::platform::CriticalSectionLock hold(guard);
    std::uint64_t word = lockState.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & kUpdating) == 0) {
        if (lockState.compare_exchange_weak(word, word + kOneLock, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
          return kTddOk;
        }
      } else if (writerThread.load(std::memory_order_relaxed) ==
                 tdd::platform::CurrentThreadToken()) {
        // The writer itself, from inside its update: waiting would never end.
        // While the queue is applied the answer is known to be a time-out.
        if (draining) return kTddNotDone;
        lockState.fetch_add(kOneLock, std::memory_order_acq_rel);
        return kTddOk;
      } else if (lockState.compare_exchange_weak(word, word + kOneWaiter,
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
        break;
      }
    }
  }
  return WaitForUpdateToEnd();
}

// Registered as a waiter, which keeps the writer from starting another
// update; the update under way ends by itself, then the wait becomes a lock.
// The reader spins first and sleeps on idleEvent only for a long update.
int CTDDWnd::WaitForUpdateToEnd() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if ((lockState.load(std::memory_order_acquire) & kUpdating) == 0) {
      LeaveWaiters(kOneLock);
      return kTddOk;
    }
    tdd::platform::CpuRelax();
  }
  lockState.fetch_or(kSleeping, std::memory_order_acq_rel);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMs());
  for (;;) {
    if ((lockState.load(std::memory_order_acquire) & kUpdating) == 0) {
      LeaveWaiters(kOneLock);
      return kTddOk;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !idleEvent.Wait(static_cast<int>(left.count()))) {
      if ((lockState.load(std::memory_order_acquire) & kUpdating) == 0) continue;
      LeaveWaiters(0);
      return kTddNotDone;
    }
  }
}

void CTDDWnd::LeaveWaiters(std::uint64_t locks_taken) {
  std::uint64_t word = lockState.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = word - kOneWaiter + locks_taken;
    if ((word & kWaiters) == kOneWaiter) next &= ~kSleeping;
  } while (!lockState.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
}

int CTDDWnd::Unlock() {
  if (CTDDWnd* above = parent.load(std::memory_order_acquire)) return above->Unlock();
  tdd::platform::CriticalSectionLock hold(guard);
  if (lockState.load(std::memory_order_relaxed) < kOneLock) return kTddNotDone;
  lockState.fetch_sub(kOneLock, std::memory_order_release);
  return kTddOk;
}

bool CTDDWnd::IsLocked() { return lockState.load(std::memory_order_acquire) >= kOneLock; }

bool CTDDWnd::IsRoot() { return parent.load(std::memory_order_acquire) == nullptr; }
