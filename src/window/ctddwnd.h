// The module's window: items newest first, an aggregate kept by a manager,
// notifications and the pending queue; it composes the reader lock of its
// chain (used at the root) and the feed of its child.
#ifndef TDD_SRC_WINDOW_CTDDWND_H_
#define TDD_SRC_WINDOW_CTDDWND_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "tdd/checkpoint.h"
#include "tdd/window.h"
#include "tdd/window_queue.h"
#include "window/chain_lock.h"
#include "window/checkpoint.h"
#include "window/child_feed.h"
#include "window/ring_deque.h"
#include "window/time_search.h"

namespace tdd {

// The window's own Release, kept apart from those of its other interfaces,
// which end nothing: each interface then has its own final Release.
class WindowReleasing : public YKTDDWindow {
 public:
  int Release() override;

 protected:
  virtual ~WindowReleasing() = default;
};

// The window's YKTDDWindowQueue and YKTDDCheckpoint, parts of the window
// that the window implements: a reference to one of them is the window's.
class QueueInterface : public YKTDDWindowQueue {
 public:
  int Release() final { return kTddOk; }

 protected:
  ~QueueInterface() = default;
};

class CheckpointInterface : public YKTDDCheckpoint {
 public:
  int Release() final { return kTddOk; }

 protected:
  ~CheckpointInterface() = default;
};

// What a root keeps once a reader came: the chain's lock, and the items
// that arrived while a reader held it, in order of arrival.
struct ChainReaders {
  explicit ChainReaders(const WriterMark* mark) : lock(mark) {}
  ChainLock lock;
  RingDeque pending;
};

class ExpiredItems;

}  // namespace tdd

class CTDDWnd final : public tdd::WindowReleasing,
                      public tdd::QueueInterface,
                      public tdd::CheckpointInterface {
 public:
  // A window with its aggregate made, not yet Init'ed. Throws std::bad_alloc
  // when its own storage, or the default manager's aggregate, cannot be
  // obtained.
  CTDDWnd(int width, int period, ATDDMan* manager);
  // Keeps host (borrowed: it outlives every window) for the resampler and
  // fetches the notifier from its notifier source; false when host has none.
  // A source that answers no notifier leaves the window without one.
  bool Init(YKUnknown* new_host);
  // A window made and Init'ed with host, or null when host has no notifier
  // source. Allocation failures, and what the manager or host throw, pass.
  static CTDDWnd* Create(int width, int period, ATDDMan* manager, YKUnknown* host);
  // Init's window with host; on a false answer or an exception the window is
  // released first.
  static CTDDWnd* Started(CTDDWnd* window, YKUnknown* host);

  YKUnknown* GetInterface(int id) override;
  // The window's Release (its other interfaces' end nothing).
  using tdd::WindowReleasing::Release;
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
  ~CTDDWnd() override;

  // What the child feed reads of the window it serves.
  int width() const { return width_; }
  int period() const { return period_; }
  ATDDMan* manager() const { return manager_; }
  YKUnknown* host() const { return host_; }
  ATDD* aggregate() const { return aggregate_; }
  int size() const { return items.size(); }

  // [writer thread] YKTDDWindowQueue::ApplyQueue for this window's chain.
  int ApplyQueue() override;

  // Windows live in the item pool's blocks while it pools, else on the
  // heap; operator new throws std::bad_alloc. Release (or a delete through
  // any base) ends the window, then gives its block back where it came
  // from; the plain delete frees the block of a window whose construction
  // failed.
  static void* operator new(std::size_t size);
  static void operator delete(void* block);
  static void operator delete(CTDDWnd* window, std::destroying_delete_t);
  // YKTDDCheckpoint, for the chain of which this window is the root.
  int GetStateSize(std::uint64_t* size) override;
  int Save(unsigned char* buffer, std::uint64_t capacity, std::uint64_t* written) override;
  int Restore(const unsigned char* data, std::uint64_t size) override;

  // The reader lock of this window with its queue, made on first use: a
  // root's first Lock makes it (or a restore that brings queued items), so
  // that a root no reader ever locked has none, and neither has a window
  // below a root. Only a root's is ever taken. Throws std::bad_alloc when
  // it cannot be made.
  tdd::ChainReaders& readers();
  tdd::ChainLock& chain_lock() { return readers().lock; }
  // The lock once made, else null. [any thread]
  tdd::ChainLock* made_lock() const {
    tdd::ChainReaders* readers = readers_.load(std::memory_order_acquire);
    return readers != nullptr ? &readers->lock : nullptr;
  }
  // [writer thread] True while an update of this root's chain runs.
  bool Updating() const {
    const tdd::ChainLock* lock = made_lock();
    return mark_.Updating() || (lock != nullptr && lock->Updating());
  }

  // [writer thread] An update of the chain begun at its root and ended when
  // it goes: through the root's lock once one was made, else under the
  // root's writer mark, with no lock at all. Within an update under the
  // mark (an Add from a handler) it begins nothing more. Not begun when a
  // reader holds or awaits the lock: the caller then queues or refuses.
  class RootUpdate {
   public:
    explicit RootUpdate(CTDDWnd& root);
    RootUpdate(const RootUpdate&) = delete;
    RootUpdate& operator=(const RootUpdate&) = delete;
    ~RootUpdate();
    bool begun() const { return how_ != How::kRefused; }
    // The lock the update went through (or would not begin through), and
    // its queue; null under the mark.
    tdd::ChainLock* lock() const { return made_ != nullptr ? &made_->lock : nullptr; }
    tdd::RingDeque* queue() const { return made_ != nullptr ? &made_->pending : nullptr; }

   private:
    enum class How : unsigned char { kRefused, kNested, kMarked, kLocked };
    CTDDWnd& root_;
    tdd::ChainReaders* made_ = nullptr;
    How how_ = How::kRefused;
  };

 private:
  inline bool Accepts(ATDD* item);
  // Queues the item in pending, or releases it when it cannot be stored and
  // passes the exception on; answers kTddOk.
  static int Queue(ATDD* item, tdd::RingDeque& pending);
  void ApplyPending();
  // Puts the item in front and runs the update. When the item cannot be
  // entered it is released and the exception propagates.
  void Apply(ATDD* item);
  // Puts the item in front and folds it into the aggregate; on an exception
  // (the sequence's growth, or the manager's) the window is as it was.
  void Enter(ATDD* item);
  // The rest of the update, for the item Enter put in front.
  void RunUpdate(ATDD* added);
  // own_added (own_removed): added (removed) as the module's own item, or
  // null, read once so that every later step reads such items directly.
  void ExpireOld(ATDD* added, CTDD* own_added, tdd::ExpiredItems& expired);
  // What UpdateAggregate did: nothing; an update, which Stamp then times;
  // or an update that gave the aggregate own_stamp's time too.
  enum class Updated { kNone, kMade, kStamped };
  Updated UpdateAggregate(ATDD* added, CTDD* own_added, ATDD* removed, CTDD* own_removed,
                          CTDD* own_stamp);
  static void ReleaseAll(tdd::RingDeque& sequence);
  void Stamp(Updated updated, ATDD* added, CTDD* own_added);
  void SetParent(CTDDWnd* new_parent);
  bool IsAncestorOf(const CTDDWnd* window) const;

  // Reads and, in Restore, fills the fields below.
  friend class tdd::ChainState;

  int width_;
  int period_;
  ATDDMan* manager_;
  tdd::RingDeque items;
  // Whether the items' times are in order, kept as they enter and leave.
  [[no_unique_address]] tdd::TimeOrder timeOrder;
  // Whether the window's block is pooled; in timeOrder's padding.
  const bool pooled_;
  ATDD* aggregate_;
  CTDD* own_aggregate_;  // aggregate_ when it is the module's own item
  tdd::ChildFeed feed_;
  // Read by Lock, Unlock and IsRoot on any thread.
  std::atomic<CTDDWnd*> parent;
  // Published once by whichever thread makes it; beside parent, which the
  // same calls read.
  std::atomic<tdd::ChainReaders*> readers_{nullptr};
  // A root's updates before it has a lock.
  tdd::WriterMark mark_;
  YKUnknown* host_;
  Notifier* notifier;
};

// Inline, since it runs on every Add. The mark is read after the readers: a
// writer that finds none begins under it, and one that then finds them made
// ends it and takes the lock.
inline CTDDWnd::RootUpdate::RootUpdate(CTDDWnd& root) : root_(root) {
  tdd::ChainReaders* readers = root.readers_.load(std::memory_order_acquire);
  if (readers == nullptr) {
    if (root.mark_.Updating()) {
      how_ = How::kNested;
      return;
    }
    root.mark_.Begin();
    readers = root.readers_.load(std::memory_order_acquire);
    if (readers == nullptr) {
      how_ = How::kMarked;
      return;
    }
    root.mark_.End();
  }
  made_ = readers;
  if (made_->lock.TryBeginUpdate()) how_ = How::kLocked;
}

inline CTDDWnd::RootUpdate::~RootUpdate() {
  if (how_ == How::kMarked) {
    root_.mark_.End();
  } else if (how_ == How::kLocked) {
    made_->lock.EndUpdate();
  }
}

#endif  // TDD_SRC_WINDOW_CTDDWND_H_
