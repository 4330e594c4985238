#include "platform/sync.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tdd::platform {

// Classic three-state lock word: once anybody has had to wait, the word says
// so, and the releasing thread wakes one waiter.
void BinarySemaphore::AcquireContended(int seen) {
  if (seen != kTakenWithWaiters)
    seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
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

namespace {

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

bool RegisterExpeditedBarrier() {
  const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool ProcessBarrierIsExpedited() {
  static const bool expedited = RegisterExpeditedBarrier();
  return expedited;
}

void ProcessBarrier() {
  // Registered, the expedited command cannot fail.
  if (ProcessBarrierIsExpedited()) {
    Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace tdd::platform
