#include "platform/sync.h"

#include <chrono>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tdd::platform {

namespace {

// Sleeps while *word holds value; returns at once when it does not, and may
// return early. The waiters of a word are woken by WakeOneOn.
void WaitOn(std::atomic<int>& word, int value) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
  word.wait(value, std::memory_order_relaxed);
#endif
}

void WakeOneOn(std::atomic<int>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_one();
#endif
}

}  // namespace

// Classic three-state lock word: once anybody has had to sleep, the word
// says so, and the releasing thread wakes one sleeper. The woken thread takes
// the word as "taken with waiters", since others may still sleep.
//
// A thread that finds the word taken sleeps at once. Measured with writers on
// chains of their own, every item two reports under the counting locks,
// spinning first (50 or 200 pauses, reading the word) lost: the spinners'
// reads take the word's line from the holder, whose release then waits for
// it. So did a separate count of sleepers that spared the wake-up call once
// the last sleeper had left: it adds two read-modify-writes of the line to
// every contended acquisition, and a woken thread that loses the word to a
// newcomer goes back to sleep.
void BinarySemaphore::AcquireContended(int seen) {
  if (seen != kTakenWithWaiters) seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    WaitOn(state_, kTakenWithWaiters);
    seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
  }
}

void BinarySemaphore::WakeOne() { WakeOneOn(state_); }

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
