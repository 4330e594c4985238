#include "window/chain_lock.h"

#include <chrono>
#include <thread>

namespace tdd {

std::atomic<bool> ChainLock::fenced_for_testing_{false};
std::atomic<bool> WriterMark::barrier_only_{platform::ProcessBarrierIsExpedited()};

ChainLock::ChainLock() : ChainLock(!fenced_for_testing_.load(std::memory_order_relaxed), nullptr) {}

ChainLock::ChainLock(bool expedited) : ChainLock(expedited, nullptr) {}

ChainLock::ChainLock(const WriterMark* mark)
    : ChainLock(!fenced_for_testing_.load(std::memory_order_relaxed), mark) {}

ChainLock::ChainLock(bool expedited, const WriterMark* mark)
    : barrier_expedited_(expedited && platform::ProcessBarrierIsExpedited()),
      fence_mode_(barrier_expedited_ ? kUnfenced : kFenced),
      mark_(mark) {}

void ChainLock::SetFencedForTesting(bool fenced) {
  fenced_for_testing_.store(fenced, std::memory_order_relaxed);
  WriterMark::barrier_only_.store(!fenced && platform::ProcessBarrierIsExpedited(),
                                  std::memory_order_relaxed);
}

void ChainLock::WakeSleepers() {
  // Cleared first: a reader that sets it again after this still finds the
  // event set, or finds the update over.
  sleeping_.store(false, std::memory_order_relaxed);
  event_.Set();
  event_set_ = true;
}

void ChainLock::FenceUpdates() {
  int mode = kUnfenced;
  fence_mode_.compare_exchange_strong(mode, kFencing, std::memory_order_seq_cst);
  // Also when another reader is moving it on: its barrier may not have run.
  platform::ProcessBarrier();
  fence_mode_.store(kFenced, std::memory_order_release);
}

// A fenced lock's updates fence both halves themselves, so its reader needs
// no more than a fence of its own.
void ChainLock::ReaderBarrier() {
  if (barrier_expedited_) {
    platform::ProcessBarrier();
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Touches no shared line while it waits: a reader that watched writer_
// instead would take its line from the writer twice in every update.
void ChainLock::GiveTheWriterItsTurn() {
  const auto until = std::chrono::steady_clock::now() + kWriterTurn;
  while (std::chrono::steady_clock::now() < until) platform::CpuRelax();
}

int ChainLock::Lock() {
  // Only the writer's own thread can find its own token there.
  std::uintptr_t writer = writer_.load(std::memory_order_relaxed);
  const std::uintptr_t self = platform::CurrentThreadToken();
  const WriterMark* mark = mark_.load(std::memory_order_relaxed);
  if (writer == self || (mark != nullptr && mark->Writer() == self)) {
    // Waiting for its own update would never end; while the queue is
    // applied the answer is known to be a time-out.
    if (applying_queue_) return kTddNotDone;
    word_.fetch_add(kOneLock, std::memory_order_relaxed);
    return kTddOk;
  }
  if (writer == kHeldOff) GiveTheWriterItsTurn();
  word_.fetch_add(kOneWaiter, std::memory_order_seq_cst);
  // Read before writer_: an update that did not fence stored its token
  // before the barrier that made the mode kFenced.
  if (fence_mode_.load(std::memory_order_seq_cst) != kFenced) FenceUpdates();
  if (!UpdateUnderWay()) {
    Grant();
    return kTddOk;
  }
  return WaitForUpdateToEnd();
}

// A waiter keeps the writer from beginning another update, so the update
// under way ends by itself; the reader spins first and sleeps on the event
// only for a long update.
int ChainLock::WaitForUpdateToEnd() {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (!UpdateUnderWay()) {
      Grant();
      return kTddOk;
    }
    platform::CpuRelax();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs());
  for (;;) {
    if (MarkedUpdateUnderWay()) {
      // Its writer wakes nobody: the reader naps.
      if (std::chrono::steady_clock::now() >= deadline) {
        LeaveWaiters(0);
        return kTddNotDone;
      }
      std::this_thread::sleep_for(kMarkNap);
      continue;
    }
    sleeping_.store(true, std::memory_order_seq_cst);
    ReaderBarrier();
    if (!UpdateUnderWay()) {
      Grant();
      return kTddOk;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !event_.Wait(static_cast<int>(left.count()))) {
      if (!UpdateUnderWay()) continue;
      LeaveWaiters(0);
      return kTddNotDone;
    }
  }
}

int ChainLock::Unlock() {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  do {
    if (word < kOneLock) return kTddNotDone;
  } while (!word_.compare_exchange_weak(word, word - kOneLock, std::memory_order_release,
                                        std::memory_order_relaxed));
  return kTddOk;
}

}  // namespace tdd
