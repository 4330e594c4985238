// The reader lock of a chain of windows, kept at its root: one thread, the
// chain's writer, begins and ends updates; readers on any thread take and
// give back locks.
//
// A reader whose Lock answered kTddOk holds off every update that would
// begin before its Unlock, and sees everything the updates that ended before
// its Lock wrote; the updates that begin after its Unlock see everything it
// did before it. The writer never waits for a reader: TryBeginUpdate refuses
// while a reader holds or awaits the lock (the caller then queues), and a
// reader on another thread waits for the update under way, at most WaitMs.
//
// Why it holds. One writer and rare readers, so the readers pay for the
// synchronisation: the writer only loads and stores, readers make every
// read-modify-write.
//
// - writer_ (written by the writer only): the thread token of the update
//   under way; between updates 0, or kHeldOff once readers have made the
//   writer queue kRefusalsBeforeHeldOff Adds in a row, until it next
//   begins an update.
// - word_ (changed by readers only): the low half counts the readers that
//   want the lock and wait for it, the upper half the locks granted.
// - sleeping_: set by a reader before it sleeps on the event, cleared by
//   the writer that wakes it; on a line of its own, quiet while nobody
//   sleeps, so that ending an update reads it from the writer's own cache.
//
// The writer begins an update by storing its token and then reading word_;
// a reader announces itself in word_ and then reads writer_. That is a
// Dekker handshake: with a full barrier between the store and the load on
// each side, at least one of them sees the other, so an update never begins
// under a reader that found no update under way. The writer backs off (and
// queues) when it sees a reader; the reader waits when it sees an update.
//
// The writer's barrier is a seq_cst fence once fence_mode_ says so; the
// reader's side is its seq_cst read-modify-write and seq_cst loads. Were
// both loads to read the old values, the fence would precede the reader's
// announcement in the total order S and the reader's load would precede the
// fence: a cycle, so one of them sees the other. Before any reader came, the
// writer's barrier is a compiler barrier only: the first reader moves
// fence_mode_ on and then runs ProcessBarrier, the kernel's barrier on every
// thread of the process, before it reads writer_. An update whose store of
// writer_ comes before that barrier point in the writer's thread is seen by
// the reader afterwards; one whose store comes after it reads fence_mode_
// after it too, finds it moved on, and fences. Later readers read
// fence_mode_ (acquire) before writer_, so they see what the first reader's
// barrier made visible. fence_mode_ only ever moves on; where the kernel has
// no such barrier (or a test asks for the fenced path, ChainLock(false)),
// every update fences from the start and a reader's barrier is a fence.
//
// Readers do not starve the writer. A reader that finds kHeldOff in writer_
// waits kWriterTurn before it announces itself, touching no shared line, so
// that the writer's next Add finds word_ clear and applies its queue; a
// reader that locks in a loop would otherwise keep the writer queueing for
// as long as it loops, each queued Add paying for the line of word_ that the
// reader changes three times a round. A shorter turn ends while the writer
// still updates, and the reader then takes writer_'s line twice in that
// update. While the writer stays idle with a queue, every Lock waits the
// turn too, until the next Add or ApplyQueue begins an update.
//
// Ending an update the writer stores 0 and then reads sleeping_; a reader
// going to sleep sets sleeping_ and then reads writer_: the same
// handshake, with ProcessBarrier on the sleeper's side (it has spun long
// before it sleeps) and a compiler barrier on the writer's, or a fence on
// both without the kernel's barrier. So the writer never misses a sleeper.
//
// The release store of 0 (or kHeldOff, stored with release too and read as
// no update under way) and a reader's acquire load of it order what the
// last update wrote before what the reader reads; the readers' release
// changes of word_ and the writer's acquire load order what readers read
// before what the next update writes.
#ifndef TDD_SRC_WINDOW_CHAIN_LOCK_H_
#define TDD_SRC_WINDOW_CHAIN_LOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/sync.h"
#include "tdd/types.h"

namespace tdd {

// The mark of an update that a root's writer begins while the root has no
// lock: before any reader came, the writer takes no lock at all, and the
// first reader makes one, which then watches this mark as well.
//
// The writer stores its token here and then reads whether the root has a
// lock; the reader publishes the lock and then reads the mark: the same
// handshake as the lock's own. The lock starts unfenced where the kernel
// has an expedited barrier, and its first reader runs that barrier before
// it reads the mark; so the writer's barrier is a compiler barrier, unless
// locks are fenced (no such barrier, or a test asked, see
// ChainLock::SetFencedForTesting), when it is a fence. An update found
// under the mark wakes no sleeper when it ends: readers wait for it in
// short naps, once, since every later update goes through the lock.
class WriterMark {
 public:
  WriterMark() = default;
  WriterMark(const WriterMark&) = delete;
  WriterMark& operator=(const WriterMark&) = delete;

  // [writer thread] Marks an update as begun; the caller then reads whether
  // the root has a lock, and ends the mark at once if it has one.
  void Begin() {
    token_.store(platform::CurrentThreadToken(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!barrier_only_.load(std::memory_order_relaxed)) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }
  // [writer thread] Ends the marked update: what it wrote is seen by the
  // reader that finds the mark clear.
  void End() { token_.store(0, std::memory_order_release); }
  // [writer thread] True while a marked update runs.
  bool Updating() const { return token_.load(std::memory_order_relaxed) != 0; }
  // [any thread] The token of the thread whose marked update runs, or 0.
  std::uintptr_t Writer() const { return token_.load(std::memory_order_seq_cst); }

 private:
  friend class ChainLock;
  // Whether marked updates need no fence; false (they fence) until the
  // module's load has asked the kernel.
  static std::atomic<bool> barrier_only_;

  std::atomic<std::uintptr_t> token_{0};
};

class ChainLock {
 public:
  // Pairs the writer's compiler barrier with the kernel's expedited barrier
  // where the machine offers one, and fences every update elsewhere.
  ChainLock();
  // expedited false: every update fences and readers fence instead of the
  // kernel's barrier, as on a machine without it, so that tests run that
  // path everywhere; true: as ChainLock().
  explicit ChainLock(bool expedited);
  // A lock of the kind ChainLock() makes, for a root whose writer may have
  // begun an update under /*in*/ mark (borrowed; it outlives the lock)
  // before the lock was made: readers wait for that update too.
  explicit ChainLock(const WriterMark* mark);
  ChainLock(const ChainLock&) = delete;
  ChainLock& operator=(const ChainLock&) = delete;

  // [writer thread] Begins an update: the outermost one when no reader holds
  // or awaits the lock, or one nested in the update under way (an Add made
  // from a handler) while no lock is granted. False when it may not begin:
  // the caller then queues, and nothing changes but the writer's count of
  // refusals (and the held-off mark it leads to).
  bool TryBeginUpdate() {
    if (depth_ == 0) {
      if (word_.load(std::memory_order_relaxed) != 0) {
        if (CountRefusal()) writer_.store(kHeldOff, std::memory_order_release);
        return false;
      }
      writer_.store(platform::CurrentThreadToken(), std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (fence_mode_.load(std::memory_order_relaxed) != kUnfenced) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
      }
      if (word_.load(std::memory_order_acquire) != 0) {
        CountRefusal();
        EndWriting();
        return false;
      }
      held_off_ = false;
      refused_ = 0;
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
    if (--depth_ == 0) EndWriting();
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
  int Lock();
  // [any thread] Gives one lock back; kTddNotDone when none is granted.
  int Unlock();
  // [any thread] True while a lock is granted.
  bool IsLocked() const { return word_.load(std::memory_order_acquire) >= kOneLock; }

  // How long Lock waits for an update under way: kLockWaitMs unless a test
  // shortened it for this lock (window/testing.h).
  int WaitMs() const { return wait_ms_.load(std::memory_order_relaxed); }
  void SetWaitMsForTesting(int ms) { wait_ms_.store(ms, std::memory_order_relaxed); }
  // Whether this lock relies on the kernel's expedited barrier.
  bool Expedited() const { return barrier_expedited_; }
  // While set, ChainLock() makes fenced locks, as ChainLock(false) does: for
  // tests of the windows, whose locks are made with the default constructor
  // (window/testing.h).
  // Marked updates fence too while it is set.
  static void SetFencedForTesting(bool fenced);
  // How long a reader that finds the writer held off waits before it
  // announces itself (see the top of this file).
  static constexpr std::chrono::nanoseconds kWriterTurn{2000};
  // How often the writer's outermost update is refused in a row before it
  // marks itself held off: a reader that held the lock once keeps only one
  // or two Adds queued, and marking those too would take writer_'s line
  // from that reader once more a round.
  static constexpr int kRefusalsBeforeHeldOff = 4;

 private:
  static constexpr std::uint64_t kOneWaiter = 1;
  static constexpr std::uint64_t kOneLock = std::uint64_t{1} << 32;
  // fence_mode_: no reader yet; a reader moving it on; every update fences.
  static constexpr int kUnfenced = 0;
  static constexpr int kFencing = 1;
  static constexpr int kFenced = 2;
  // How often a waiting reader looks at writer_ before it sleeps: enough
  // for an update to end, so that the writer rarely has anyone to wake.
  static constexpr int kSpinsBeforeSleep = 4000;
  // writer_ between updates when the writer queued because of readers and
  // has not applied since; never a thread token.
  static constexpr std::uintptr_t kHeldOff = 1;

  ChainLock(bool expedited, const WriterMark* mark);
  static bool UpdateUnderWay(std::uintptr_t writer) { return writer > kHeldOff; }
  // How long a reader waits between two looks at the mark of an update
  // under way.
  static constexpr std::chrono::microseconds kMarkNap{50};

  // [any thread] Whether an update runs: one begun through this lock, or
  // one under the mark.
  bool UpdateUnderWay() const {
    return UpdateUnderWay(writer_.load(std::memory_order_seq_cst)) || MarkedUpdateUnderWay();
  }
  bool MarkedUpdateUnderWay() const {
    const WriterMark* mark = mark_.load(std::memory_order_acquire);
    return mark != nullptr && mark->Writer() != 0;
  }
  // A reader found no update under way: grants it the lock, and lets later
  // readers skip the mark (release: they see what the marked updates wrote).
  void Grant() {
    if (mark_.load(std::memory_order_relaxed) != nullptr) {
      mark_.store(nullptr, std::memory_order_release);
    }
    LeaveWaiters(kOneLock);
  }

  // [writer thread] Counts an outermost update refused; true when that
  // makes the writer held off.
  bool CountRefusal() {
    if (held_off_ || ++refused_ < kRefusalsBeforeHeldOff) return false;
    held_off_ = true;
    return true;
  }
  // [writer thread] Clears writer_ (kHeldOff when the update did not begin)
  // and wakes a sleeping reader.
  void EndWriting() {
    writer_.store(held_off_ ? kHeldOff : 0, std::memory_order_release);
    if (barrier_expedited_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (sleeping_.load(std::memory_order_relaxed)) WakeSleepers();
  }
  // [writer thread] Wakes every reader asleep on the event.
  void WakeSleepers();
  // A reader's wait for the held-off writer to apply its queue.
  void GiveTheWriterItsTurn();
  // Makes every later update fence (see the top of this file).
  void FenceUpdates();
  // The reader's half of the handshake with an update that may not fence.
  void ReaderBarrier();
  // Announced as a waiter: until the update under way ends (the lock is
  // granted) or the wait limit passes (kTddNotDone).
  int WaitForUpdateToEnd();
  // Ends one reader's wait, taking locks_taken.
  void LeaveWaiters(std::uint64_t locks_taken) {
    word_.fetch_add(locks_taken - kOneWaiter, std::memory_order_acq_rel);
  }

  static std::atomic<bool> fenced_for_testing_;

  // What the writer stores and readers read, and what readers change and the
  // writer reads, each on a cache line of its own.
  alignas(64) std::atomic<std::uintptr_t> writer_{0};
  const bool barrier_expedited_;  // before fence_mode_, which starts from it
  std::atomic<int> fence_mode_;
  // The mark while an update under it may still run, else null: cleared by
  // the first reader that finds no update under way, past the barrier, since
  // every update that begins after that goes through the lock. Read by every
  // Lock, so on the line of writer_, which every Lock reads, not on one that
  // the writer writes.
  std::atomic<const WriterMark*> mark_;
  alignas(64) std::atomic<std::uint64_t> word_{0};
  alignas(64) std::atomic<bool> sleeping_{false};
  // Readers that found an update under way sleep on it; the update that ends
  // with a sleeper sets it, the next update resets it.
  platform::ManualResetEvent event_{true};

  // The writer's own state, on its own thread only: nesting of updates,
  // whether the last update set the event, and the queue being applied. It
  // fills the event's last cache line, which only sleeping readers touch,
  // rather than a line of its own.
  int depth_ = 0;
  bool event_set_ = true;
  bool applying_queue_ = false;
  bool held_off_ = false;
  int refused_ = 0;  // outermost updates refused since the last one began
  std::atomic<int> wait_ms_{kLockWaitMs};
};

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_CHAIN_LOCK_H_
