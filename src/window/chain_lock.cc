#include "window/chain_lock.h"

#include <chrono>

namespace tdd {

int ChainLock::Lock() {
  {
    platform::CriticalSectionLock hold(guard_);
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & kUpdating) == 0) {
        if (word_.compare_exchange_weak(word, word + kOneLock, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
          return kTddOk;
        }
      } else if (writer_.load(std::memory_order_relaxed) == platform::CurrentThreadToken()) {
        // The writer itself, from inside its update: waiting would never end.
        // While the queue is applied the answer is known to be a time-out.
        if (applying_queue_) return kTddNotDone;
        word_.fetch_add(kOneLock, std::memory_order_acq_rel);
        return kTddOk;
      } else if (word_.compare_exchange_weak(word, word + kOneWaiter, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
        break;
      }
    }
  }
  return WaitForUpdateToEnd();
}

// A waiter keeps the writer from beginning another update, so the update
// under way ends by itself; the reader spins first and sleeps on the event
// only for a long update.
int ChainLock::WaitForUpdateToEnd() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if ((word_.load(std::memory_order_acquire) & kUpdating) == 0) {
      platform::CriticalSectionLock hold(guard_);
      LeaveWaiters(kOneLock);
      return kTddOk;
    }
    platform::CpuRelax();
  }
  {
    platform::CriticalSectionLock hold(guard_);
    word_.fetch_or(kSleeping, std::memory_order_acq_rel);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs());
  for (;;) {
    if ((word_.load(std::memory_order_acquire) & kUpdating) == 0) {
      platform::CriticalSectionLock hold(guard_);
      LeaveWaiters(kOneLock);
      return kTddOk;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !event_.Wait(static_cast<int>(left.count()))) {
      if ((word_.load(std::memory_order_acquire) & kUpdating) == 0) continue;
      platform::CriticalSectionLock hold(guard_);
      LeaveWaiters(0);
      return kTddNotDone;
    }
  }
}

void ChainLock::LeaveWaiters(std::uint64_t locks_taken) {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = word - kOneWaiter + locks_taken;
    if ((word & kWaiters) == kOneWaiter) next &= ~kSleeping;
  } while (!word_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
}

int ChainLock::Unlock() {
  platform::CriticalSectionLock hold(guard_);
  if (word_.load(std::memory_order_relaxed) < kOneLock) return kTddNotDone;
  word_.fetch_sub(kOneLock, std::memory_order_release);
  return kTddOk;
}

}  // namespace tdd
