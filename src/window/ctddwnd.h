// The module's window: items newest first, an aggregate kept by a manager,
// notifications, the reader lock of its chain and the cascade into a child.
#ifndef TDD_SRC_WINDOW_CTDDWND_H_
#define TDD_SRC_WINDOW_CTDDWND_H_

#include <atomic>
#include <cstdint>

#include "platform/sync.h"
#include "tdd/window.h"
#include "window/ring_deque.h"
#include "window/time_search.h"

class CTDDWnd final : public YKTDDWindow {
 public:
  // A window with its aggregate made, not yet Init'ed. Throws std::bad_alloc
  // when its own storage, or the default manager's aggregate, cannot be
  // obtained.
  CTDDWnd(int width, int period, ATDDMan* manager);
  // Fetches the notifier from host's notifier source; false when host has
  // none. A source that answers no notifier leaves the window without one.
  bool Init(YKUnknown* host);

  YKUnknown* GetInterface(int id) override;
  int Release() override;
  int Add(ATDD* item) override;
  int AttachChild(YKTDDWindow* child) override;
  int GetInfo(int what, double* out) override;
  int GetAggregate(ATDD** out, int* count) override;
  int GetItemRange(ItemPosition* first, ItemPosition* end) override;
  int GetConstItemRange(ItemPosition* first, ItemPosition* end) override;
  ATDD* FindByTime(double time, int hint, int* index) override;
  int GetChild(YKTDDWindow** out) override;
  int GetNotifier(Notifier** out) override;
  int GetManagerKind(int* out) override;
  int Lock() override;
  int Unlock() override;
  bool IsLocked() override;
  bool IsRoot() override;
  virtual ~CTDDWnd();

  // How long Lock waits for an update under way; kLockWaitMs unless a test
  // shortened it.
  static int LockWaitMs();
  static void SetLockWaitMsForTesting(int ms);

 private:
  // The lock word of a root. Bit 0 is set while an update runs on it (on the
  // writer's thread); bit 1 while a waiting reader sleeps on idleEvent; bits
  // 2 to 31 count the readers waiting for the update to end; the upper half
  // counts the locks granted (lockCount). The writer starts an update only
  // from an all-zero word, so a waiting reader holds new updates off and gets
  // its turn; writer and readers meet only in this word, so one of them
  // always sees the other.
  static constexpr std::uint64_t kUpdating = 1;
  static constexpr std::uint64_t kSleeping = 2;
  static constexpr std::uint64_t kOneWaiter = 4;
  static constexpr std::uint64_t kOneLock = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWaiters = kOneLock - kOneWaiter;
  // How often a waiting reader looks at the word before it sleeps: enough
  // for an update to end, so that the writer rarely has anyone to wake.
  static constexpr int kSpinsBeforeSleep = 4000;
  static constexpr std::uint32_t kExpiredReserve = 16;

  // Closes the root's update when it ends, also by an exception.
  class UpdateScope;

  bool Accepts(ATDD* item);
  void Queue(ATDD* item);
  void ApplyPending();
  // Puts the item in front and runs the update. When the item cannot be
  // entered it is released and the exception propagates.
  void Apply(ATDD* item);
  // Puts the item in front and folds it into the aggregate; on an exception
  // (the sequence's growth, or the manager's) the window is as it was.
  void Enter(ATDD* item);
  // The rest of the update, for the item Enter put in front.
  void RunUpdate(ATDD* added);
  void ExpireOld(ATDD* added);
  static void ReleaseAll(tdd::RingDeque& sequence);
  void Stamp(bool updated, ATDD* added);
  void Cascade(ATDD* item);
  void HandOffAggregate(double t, double q);
  void Resample(ATDD* item, double t, double q, int qi);
  void SetParent(CTDDWnd* new_parent);
  bool IsAncestorOf(const CTDDWnd* window) const;
  int WaitForUpdateToEnd();
  // Ends one reader's wait; the last waiter to leave clears kSleeping.
  void LeaveWaiters(std::uint64_t locks_taken);

  int width;
  int period;
  ATDDMan* manager;
  tdd::RingDeque items;
  // Whether the items' times are in order, kept as they enter and leave.
  tdd::TimeOrder timeOrder;
  tdd::RingDeque expired;
  tdd::RingDeque pending;
  ATDD* aggregate;
  double cascadeTime;
  CTDDWnd* child;
  CTDDWnd* resampler;
  // Read by Lock, Unlock and IsRoot on any thread.
  std::atomic<CTDDWnd*> parent;
  Notifier* notifier;
  bool draining;
  // Writer-thread state of a root: nesting of Add calls inside one update,
  // and whether the last update set idleEvent.
  int updateDepth;
  bool idleEventSet;

  // What readers touch, on cache lines of its own: a reader's Lock must not
  // take the lines that hold the writer's sequences away from the writer.
  // lockCount, the waiting readers and the update flag; see kUpdating.
  alignas(64) std::atomic<std::uint64_t> lockState;
  // CurrentThreadToken of the thread running an update, or 0.
  std::atomic<std::uintptr_t> writerThread;
  // Serialises the readers' changes of the lock count.
  tdd::platform::CriticalSection guard;
  // Readers that found an update under way sleep on it; the update that ends
  // with a sleeper sets it, the next update resets it.
  tdd::platform::ManualResetEvent idleEvent;
};

// Marks the root's update under way; the outermost scope owns the update
// flag in the lock word and gives it back, also when an exception leaves it.
class CTDDWnd::UpdateScope {
 public:
  UpdateScope(CTDDWnd& window, bool outermost) : window_(window), outermost_(outermost) {
    ++window_.updateDepth;
    if (!outermost_) return;
    window_.writerThread.store(tdd::platform::CurrentThreadToken(), std::memory_order_relaxed);
    if (window_.idleEventSet) {
      window_.idleEvent.Reset();
      window_.idleEventSet = false;
    }
  }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;
  ~UpdateScope() {
    --window_.updateDepth;
    if (!outermost_) return;
    window_.writerThread.store(0, std::memory_order_relaxed);
    const std::uint64_t before = window_.lockState.fetch_sub(kUpdating, std::memory_order_acq_rel);
    // Wake the readers that went to sleep waiting for this update.
    if ((before & kSleeping) != 0) {
      window_.idleEvent.Set();
      window_.idleEventSet = true;
    }
  }

 private:
  CTDDWnd& window_;
  const bool outermost_;
};

#endif  // TDD_SRC_WINDOW_CTDDWND_H_
