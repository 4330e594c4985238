#include "window/chain_lock.h"

#include <chrono>
#include <new>

namespace tdd {

std::atomic<bool> ChainLock::fenced_for_testing_{false};

ChainLock::ChainLock() : ChainLock(!fenced_for_testing_.load(std::memory_order_relaxed)) {}

ChainLock::ChainLock(bool expedited)
    : barrier_expedited_(expedited && platform::ProcessBarrierIsExpedited()) {}

ChainLock::~ChainLock() { delete readers_.load(std::memory_order_acquire); }

ChainLock::Readers& ChainLock::ReadersBlock() {
  Readers* readers = readers_.load(std::memory_order_acquire);
  if (readers != nullptr) return *readers;
  auto* made = new Readers(barrier_expedited_ ? kUnfenced : kFenced);
  // Another reader may have published one first: then its block serves.
  if (!readers_.compare_exchange_strong(readers, made, std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
    delete made;
    return *readers;
  }
  return *made;
}

void ChainLock::WakeSleepers(Readers& readers) {
  // Cleared first: a reader that sets it again after this still finds the
  // event set, or finds the update over.
  readers.sleeping_.store(false, std::memory_order_relaxed);
  readers.event_.Set();
  event_set_ = true;
}

void ChainLock::FenceUpdates(Readers& readers) {
  int mode = kUnfenced;
  readers.fence_mode_.compare_exchange_strong(mode, kFencing, std::memory_order_seq_cst);
  // Also when another reader is moving it on: its barrier may not have run.
  platform::ProcessBarrier();
  readers.fence_mode_.store(kFenced, std::memory_order_release);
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
  Readers* block = nullptr;
  try {
    block = &ReadersBlock();
  } catch (const std::bad_alloc&) {
    return kTddNotDone;
  }
  Readers& readers = *block;
  // Only the writer's own thread can find its own token there.
  std::uintptr_t writer = writer_.load(std::memory_order_relaxed);
  if (writer == platform::CurrentThreadToken()) {
    // Waiting for its own update would never end; while the queue is
    // applied the answer is known to be a time-out.
    if (applying_queue_) return kTddNotDone;
    readers.word_.fetch_add(kOneLock, std::memory_order_relaxed);
    return kTddOk;
  }
  if (writer == kHeldOff) GiveTheWriterItsTurn();
  readers.word_.fetch_add(kOneWaiter, std::memory_order_seq_cst);
  // Read before writer_: an update that did not fence stored its token
  // before the barrier that made the mode kFenced.
  if (readers.fence_mode_.load(std::memory_order_seq_cst) != kFenced) FenceUpdates(readers);
  if (!UpdateUnderWay(writer_.load(std::memory_order_seq_cst))) {
    LeaveWaiters(readers, kOneLock);
    return kTddOk;
  }
  return WaitForUpdateToEnd(readers);
}

// A waiter keeps the writer from beginning another update, so the update
// under way ends by itself; the reader spins first and sleeps on the event
// only for a long update.
int ChainLock::WaitForUpdateToEnd(Readers& readers) {
  for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
    if (!UpdateUnderWay(writer_.load(std::memory_order_seq_cst))) {
      LeaveWaiters(readers, kOneLock);
      return kTddOk;
    }
    platform::CpuRelax();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs());
  for (;;) {
    readers.sleeping_.store(true, std::memory_order_seq_cst);
    ReaderBarrier();
    if (!UpdateUnderWay(writer_.load(std::memory_order_seq_cst))) {
      LeaveWaiters(readers, kOneLock);
      return kTddOk;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readers.event_.Wait(static_cast<int>(left.count()))) {
      if (!UpdateUnderWay(writer_.load(std::memory_order_seq_cst))) continue;
      LeaveWaiters(readers, 0);
      return kTddNotDone;
    }
  }
}

int ChainLock::Unlock() {
  Readers* readers = readers_.load(std::memory_order_acquire);
  if (readers == nullptr) return kTddNotDone;
  std::uint64_t word = readers->word_.load(std::memory_order_relaxed);
  do {
    if (word < kOneLock) return kTddNotDone;
  } while (!readers->word_.compare_exchange_weak(word, word - kOneLock, std::memory_order_release,
                                                 std::memory_order_relaxed));
  return kTddOk;
}

}  // namespace tdd
