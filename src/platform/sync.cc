#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#if defined(__linux__)
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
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

// Decided before the module's first report, while it loads: releases skip
// their barrier only when the sleeper's ProcessBarrier is the kernel's.
const bool expedited_at_load = ProcessBarrierIsExpedited();

// How long a thread that finds a counting lock taken keeps off the lock word
// before it tries once more and, failing, sleeps. Reading the word while
// spinning takes its line from the holder; sleeping at once costs a wake-up
// call on nearly every release. Keeping off without touching the word lets
// the holder run a stretch of reports undisturbed; a longer wait keeps more
// writers going together, and each wait burns up to that much processor
// time. The wait is timed, not counted in pauses, whose length differs
// widely from one processor to the next.
constexpr std::chrono::nanoseconds kKeepOff{20000};

}  // namespace

std::atomic<bool> BinarySemaphore::release_without_barrier{expedited_at_load};

// Classic three-state lock word: once anybody has had to sleep, the word
// says so, and the releasing thread wakes one sleeper. The woken thread takes
// the word as "taken with waiters", since others may still sleep. The first
// thread ever to sleep here also makes the barrier that the releases without
// one rely on.
void BinarySemaphore::AcquireContended(int seen) {
  if (seen == kTaken) {
    const auto until = std::chrono::steady_clock::now() + kKeepOff;
    while (std::chrono::steady_clock::now() < until) CpuRelax();
    seen = kFree;
    if (state_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
  }
  if (!contended_.load(std::memory_order_relaxed)) {
    contended_.store(true, std::memory_order_seq_cst);
    ProcessBarrier();
  }
  if (seen != kTakenWithWaiters)
    seen = state_.exchange(kTakenWithWaiters, std::memory_order_acquire);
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

namespace {

#if defined(__linux__)
long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }
#endif

bool RegisterExpeditedBarrier() {
#if defined(__linux__)
  const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
#else
  return false;
#endif
}

}  // namespace

bool ProcessBarrierIsExpedited() {
  static const bool expedited = RegisterExpeditedBarrier();
  return expedited;
}

void ProcessBarrier() {
  if (!ProcessBarrierIsExpedited()) {
    // The light halves fence too on such a machine.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
#if defined(__linux__)
  // The expedited command fails only unregistered (a process that lost the
  // registration); registering again, or the slow global barrier, then
  // gives the same guarantee.
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return;
  }
  if (Membarrier(MEMBARRIER_CMD_GLOBAL) == 0) return;
#endif
  // The light halves already ran with a compiler barrier alone, on the
  // promise of this barrier, and a fence here orders this thread only: a
  // lock would admit a reader beside an update, or miss a sleeper, unseen.
  std::abort();
}

int CurrentThreadId() { return static_cast<int>(gettid()); }

// Signal 0 is checked and never sent.
bool ThreadLives(int id) {
  const int saved = errno;
  const bool lives = syscall(SYS_tgkill, getpid(), id, 0) == 0 || errno != ESRCH;
  errno = saved;
  return lives;
}

// pthread_atfork ties the handlers to this shared object, so the loader
// drops them when the module is unloaded.
bool OnFork(void (*before)(), void (*in_parent)(), void (*in_child)()) {
  return pthread_atfork(before, in_parent, in_child) == 0;
}

}  // namespace tdd::platform
