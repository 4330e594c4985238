#include "platform/sync.h"

#include <chrono>

namespace tdd::platform {

// Classic three-state lock word: once anybody has had to wait, the word says
// so, and the releasing thread wakes one waiter.
void BinarySemaphore::AcquireContended(int seen) {
  if (seen != kTakenWithWaiters) seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    state_.wait(kTakenWithWaiters, std::memory_order_relaxed);
    seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
  }
}

void ManualResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool ManualResetEvent::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return signalled_; });
}

}  // namespace tdd::platform
