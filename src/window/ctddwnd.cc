// Window lifecycle and the update that runs on every applied Add.
#include "window/ctddwnd.h"

#include <cmath>
#include <cstring>
#include <new>

#include "aggregation/ctddman.h"
#include "aggregation/manager_factory.h"
#include "aggregation/set_manager.h"
#include "item/ctdd.h"
#include "item/item_blocks.h"

namespace {

// Where operator new took the block of the window being constructed on this
// thread: the constructor, which follows at once, keeps it.
constinit thread_local bool window_block_pooled = false;

std::size_t WindowBlockSize(std::size_t size) {
  constexpr std::size_t kGrain = tdd::ItemBlocks::kGrain;
  return (size + kGrain - 1) / kGrain * kGrain;
}

}  // namespace

void* CTDDWnd::operator new(std::size_t size) {
  const bool pooled = tdd::item_blocks.pooling();
  void* block = pooled ? tdd::item_blocks.Take(tdd::ItemBlocks::kWindowClass, WindowBlockSize(size))
                       : ::operator new(size, std::nothrow);
  if (block == nullptr) throw std::bad_alloc();
  window_block_pooled = pooled;
  return block;
}

void CTDDWnd::operator delete(void* block) {
  if (window_block_pooled) {
    tdd::item_blocks.Give(tdd::ItemBlocks::kWindowClass, block);
  } else {
    ::operator delete(block);
  }
}

void CTDDWnd::operator delete(CTDDWnd* window, std::destroying_delete_t) {
  const bool pooled = window->pooled_;
  window->~CTDDWnd();
  if (pooled) {
    tdd::item_blocks.Give(tdd::ItemBlocks::kWindowClass, window);
  } else {
    ::operator delete(static_cast<void*>(window));
  }
}

CTDDWnd* CTDDWnd::Create(int width, int period, ATDDMan* manager, YKUnknown* host) {
  return Started(new CTDDWnd(width, period, manager), host);
}

CTDDWnd* CTDDWnd::Started(CTDDWnd* window, YKUnknown* host) {
  try {
    if (!window->Init(host)) {
      window->Release();
      return nullptr;
    }
  } catch (...) {
    window->Release();
    throw;
  }
  return window;
}

CTDDWnd::CTDDWnd(int width, int period, ATDDMan* manager)
    : width_(width),
      period_(period),
      manager_(manager != nullptr ? manager : &tdd::default_manager),
      pooled_(window_block_pooled),
      aggregate_(nullptr),
      own_aggregate_(nullptr),
      parent(nullptr),
      host_(nullptr),
      notifier(nullptr) {
  // Last, so that nothing can fail after the aggregate exists. A failure
  // frees the block through the plain delete, told again where it came
  // from: the manager may have made windows of its own meanwhile.
  try {
    aggregate_ = manager_->CreateAggregate();
    // The default manager makes no aggregate only when memory ran out.
    if (aggregate_ == nullptr && manager_ == &tdd::default_manager) throw std::bad_alloc();
  } catch (...) {
    window_block_pooled = pooled_;
    throw;
  }
  own_aggregate_ = aggregate_ != nullptr ? tdd::ModuleItem(aggregate_) : nullptr;
}

bool CTDDWnd::Init(YKUnknown* new_host) {
  host_ = new_host;
  YKPtr<YKNotifyFactory> source(host_);
  if (!source) return false;
  notifier = source->CreateNotifier();
  return true;
}

CTDDWnd::~CTDDWnd() {
  // Detach from both neighbours so that neither keeps a dangling link.
  if (CTDDWnd* above = parent.load(std::memory_order_relaxed)) above->feed_.set_child(nullptr);
  if (CTDDWnd* below = feed_.child()) below->SetParent(nullptr);
  ReleaseAll(items);  // newest first
  tdd::ChainReaders* readers = readers_.load(std::memory_order_acquire);
  if (readers != nullptr) ReleaseAll(readers->pending);
  if (aggregate_ != nullptr) aggregate_->Release();
  if (notifier != nullptr) notifier->Release();
  delete readers;
}

tdd::ChainReaders& CTDDWnd::readers() {
  tdd::ChainReaders* readers = readers_.load(std::memory_order_acquire);
  if (readers != nullptr) return *readers;
  auto* made = new tdd::ChainReaders(&mark_);
  // Another thread may have made them first: then theirs serve.
  if (!readers_.compare_exchange_strong(readers, made, std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
    delete made;
    return *readers;
  }
  return *made;
}

YKUnknown* CTDDWnd::GetInterface(int id) {
  switch (id) {
    case kTDDWindowQueueId:
      return static_cast<YKTDDWindowQueue*>(this);
    case kTDDCheckpointId:
      return static_cast<YKTDDCheckpoint*>(this);
    case kTDDManagerFactoryId:
      return &tdd::manager_factory;
  }
  return nullptr;
}

int tdd::WindowReleasing::Release() {
  delete this;
  return kTddOk;
}

int CTDDWnd::GetStateSize(std::uint64_t* size) {
  return tdd::ChainCheckpoint::StateSize(*this, size);
}

int CTDDWnd::Save(unsigned char* buffer, std::uint64_t capacity, std::uint64_t* written) {
  return tdd::ChainCheckpoint::Save(*this, buffer, capacity, written);
}

int CTDDWnd::Restore(const unsigned char* data, std::uint64_t size) {
  return tdd::ChainCheckpoint::Restore(*this, data, size);
}

namespace {

// An item's time, read directly when it is the module's own (own_item).
double TimeOf(ATDD* item, CTDD* own_item) {
  return own_item != nullptr ? own_item->GetTime() : item->GetTime();
}

}  // namespace

inline bool CTDDWnd::Accepts(ATDD* item) {
  CTDD* own = tdd::ModuleItem(item);
  if (!std::isfinite(TimeOf(item, own))) return false;
  if (aggregate_ == nullptr) return true;
  const int count = own != nullptr ? own->GetCount() : item->GetCount();
  return count >= (own_aggregate_ != nullptr ? own_aggregate_->GetCount() : aggregate_->GetCount());
}

int CTDDWnd::Add(ATDD* item) {
  if (item == nullptr) return kTddNotDone;
  if (!Accepts(item)) {
    item->Release();
    return kTddNotDone;
  }
  if (!IsRoot()) {
    Apply(item);
    return kTddOk;
  }
  // Only the root queues: when a reader holds or awaits its lock, or, in an
  // Add nested in the update under way, when a lock is granted.
  const RootUpdate update(*this);
  // Only an update refused by the lock queues, so the queue is there.
  if (!update.begun()) return Queue(item, *update.queue());
  tdd::ChainLock* lock = update.lock();
  if (lock != nullptr && !lock->ApplyingQueue() && !update.queue()->empty()) {
    try {
      ApplyPending();
    } catch (...) {
      // The queue keeps what it could not apply; this item joins it.
      Queue(item, *update.queue());
      throw;
    }
  }
  Apply(item);
  return kTddOk;
}

int CTDDWnd::Queue(ATDD* item, tdd::RingDeque& pending) {
  try {
    pending.push_back(item);
  } catch (...) {
    item->Release();
    throw;
  }
  return kTddOk;
}

void CTDDWnd::Apply(ATDD* item) {
  try {
    Enter(item);
  } catch (...) {
    item->Release();
    throw;
  }
  RunUpdate(item);
}

// The manager's Update for one change of the items, as they are now. The
// default manager is the module's own and final: for the module's own items
// its running mean runs inline here, with the very operations of its Update.
// So does the usual update of the factory's set-aware mean, median and
// quantiles, which also stamps their aggregate directly with own_stamp's
// time (the item whose Add this is, when it is the module's own).
inline CTDDWnd::Updated CTDDWnd::UpdateAggregate(ATDD* added, CTDD* own_added, ATDD* removed,
                                                 CTDD* own_removed, CTDD* own_stamp) {
  if ((added == nullptr || own_added != nullptr) &&
      (removed == nullptr || own_removed != nullptr)) {
    if (own_aggregate_ != nullptr) {
      if (manager_ == &tdd::default_manager) {
        tdd::OwnRunningMean(own_aggregate_, own_added, own_removed, items.size());
        return Updated::kMade;
      }
    } else if (tdd::sets::UpdateUsual(*manager_, aggregate_, own_added, own_removed, items.size(),
                                      own_stamp)) {
      return own_stamp != nullptr ? Updated::kStamped : Updated::kMade;
    }
  }
  return manager_->Update(aggregate_, added, removed, items.size(), items.begin(), items.end())
             ? Updated::kMade
             : Updated::kNone;
}

void CTDDWnd::Enter(ATDD* item) {
  CTDD* own = tdd::ModuleItem(item);
  items.push_front(item);
  timeOrder.Entered(own, items.size() == 1);
  Updated updated = Updated::kNone;
  try {
    updated = UpdateAggregate(item, own, nullptr, nullptr, own);
  } catch (...) {
    items.pop_front();
    timeOrder.EntryUndone(items);
    throw;
  }
  Stamp(updated, item, own);
}

namespace tdd {

// The items that one Add expired, held until its expiry is over: room for a
// few on the stack, a heap block for more.
class ExpiredItems {
 public:
  ExpiredItems() = default;
  ExpiredItems(const ExpiredItems&) = delete;
  ExpiredItems& operator=(const ExpiredItems&) = delete;
  ~ExpiredItems() {
    if (items_ != inline_) ::operator delete(items_);
  }

  // Room for one more; a failed growth throws std::bad_alloc and keeps
  // what is held.
  void Reserve() {
    if (size_ == capacity_) Grow();
  }
  void Push(ATDD* item) { items_[size_++] = item; }
  void Pop() { --size_; }
  // Releases them, the item that expired last first.
  void ReleaseAll() {
    while (size_ > 0) items_[--size_]->Release();
  }

 private:
  static constexpr int kInline = 16;

  void Grow() {
    auto* items = static_cast<ATDD**>(
        ::operator new(2 * static_cast<std::size_t>(capacity_) * sizeof(ATDD*)));
    std::memcpy(items, items_, static_cast<std::size_t>(size_) * sizeof(ATDD*));
    if (items_ != inline_) ::operator delete(items_);
    items_ = items;
    capacity_ *= 2;
  }

  ATDD* inline_[kInline];
  ATDD** items_ = inline_;
  int size_ = 0;
  int capacity_ = kInline;
};

}  // namespace tdd

void CTDDWnd::RunUpdate(ATDD* added) {
  if (notifier != nullptr) notifier->NotifyItem(kNotifyItemAdded, added, this, 0);
  tdd::ExpiredItems expired;
  try {
    ExpireOld(added, tdd::ModuleItem(added), expired);
  } catch (...) {
    expired.ReleaseAll();
    throw;
  }
  expired.ReleaseAll();
  if (feed_.child() != nullptr) feed_.Serve(*this, added);
  if (notifier != nullptr) notifier->NotifyWindow(kNotifyWindowUpdated, this, 0, 0);
}

// Items a full width or more behind the newest leave from the back, the
// oldest first; newest and oldest are read again before every comparison.
void CTDDWnd::ExpireOld(ATDD* added, CTDD* own_added, tdd::ExpiredItems& expired) {
  const double span = static_cast<double>(width_);
  for (;;) {
    ATDD* newest_item = items.front();
    const double newest =
        TimeOf(newest_item, newest_item == added ? own_added : tdd::ModuleItem(newest_item));
    ATDD* gone = items.back();
    CTDD* own_gone = tdd::ModuleItem(gone);
    const double oldest = TimeOf(gone, own_gone);
    if (!(newest - oldest >= span)) return;
    // Room first: an allocation failure then leaves the item held and the
    // aggregate matching the items, and the next Add expires it.
    expired.Reserve();
    items.pop_back();
    timeOrder.Left(items);
    expired.Push(gone);
    Updated updated = Updated::kNone;
    try {
      updated = UpdateAggregate(nullptr, nullptr, gone, own_gone, own_added);
    } catch (...) {
      // The aggregate still counts it: it stays held.
      expired.Pop();
      items.push_back(gone);
      timeOrder.LeavingUndone(items);
      throw;
    }
    Stamp(updated, added, own_added);
    if (notifier != nullptr) notifier->NotifyItem(kNotifyItemExpired, gone, this, 0);
  }
}

// Releases every item, from the front.
void CTDDWnd::ReleaseAll(tdd::RingDeque& sequence) {
  while (!sequence.empty()) {
    ATDD* item = sequence.front();
    sequence.pop_front();
    item->Release();
  }
}

void CTDDWnd::Stamp(Updated updated, ATDD* added, CTDD* own_added) {
  if (updated != Updated::kMade || aggregate_ == nullptr) return;
  const double time = TimeOf(added, own_added);
  if (own_aggregate_ != nullptr) {
    own_aggregate_->SetTime(time);
  } else {
    aggregate_->SetTime(time);
  }
}

// Applies the queue in the order of arrival, each item with its own
// notifications. No lock is granted while it runs (readers wait for the
// update to end, the writer's own Lock answers kTddNotDone), so nothing can
// lock the window half-way; should a lock be there, the rest of the queue
// stays queued, in order, for the next Add. When an update fails by an
// exception the item being applied is already held (or, failing to be
// stored, still queued), nothing is lost, and the window leaves the queue
// application before the exception propagates.
void CTDDWnd::ApplyPending() {
  tdd::ChainReaders& readers = *readers_.load(std::memory_order_relaxed);  // with the queue
  tdd::ChainLock& lock = readers.lock;
  tdd::RingDeque& pending = readers.pending;
  lock.BeginApplyingQueue();
  struct EndApplying {
    tdd::ChainLock& lock;
    ~EndApplying() { lock.EndApplyingQueue(); }
  } end_applying{lock};
  while (!pending.empty() && !lock.IsLocked()) {
    ATDD* item = pending.front();
    items.reserve(static_cast<std::uint32_t>(items.size()) + 1);
    pending.pop_front();
    try {
      Enter(item);
    } catch (...) {
      pending.push_front(item);  // the room it just left
      throw;
    }
    RunUpdate(item);
  }
}

// The queue is the root's. Inside an update (a call from a handler) it is
// that update's to apply: the answer is -1 then, as for a locked chain.
int CTDDWnd::ApplyQueue() {
  if (CTDDWnd* above = parent.load(std::memory_order_relaxed)) return above->ApplyQueue();
  if (Updating()) return kTddNotDone;
  const RootUpdate update(*this);
  if (!update.begun()) return kTddNotDone;
  // Items are queued only through a lock.
  if (update.lock() == nullptr) return 0;
  const tdd::RingDeque& pending = readers_.load(std::memory_order_relaxed)->pending;
  const int queued = pending.size();
  ApplyPending();
  return queued - pending.size();
}

// A chain's lock is its root's: a window below passes the call up.
int CTDDWnd::Lock() {
  if (CTDDWnd* above = parent.load(std::memory_order_acquire)) return above->Lock();
  try {
    return chain_lock().Lock();
  } catch (const std::bad_alloc&) {
    return kTddNotDone;  // no lock could be made, so none was taken
  }
}

int CTDDWnd::Unlock() {
  if (CTDDWnd* above = parent.load(std::memory_order_acquire)) return above->Unlock();
  tdd::ChainLock* lock = made_lock();
  return lock != nullptr ? lock->Unlock() : kTddNotDone;
}

bool CTDDWnd::IsLocked() {
  tdd::ChainLock* lock = made_lock();
  return lock != nullptr && lock->IsLocked();
}

bool CTDDWnd::IsRoot() { return parent.load(std::memory_order_acquire) == nullptr; }

void CTDDWnd::SetParent(CTDDWnd* new_parent) {
  parent.store(new_parent, std::memory_order_release);
}

bool CTDDWnd::IsAncestorOf(const CTDDWnd* window) const {
  for (const CTDDWnd* up = window; up != nullptr; up = up->parent.load(std::memory_order_relaxed)) {
    if (up == this) return true;
  }
  return false;
}

int CTDDWnd::AttachChild(YKTDDWindow* candidate) {
  if (feed_.child() != nullptr || candidate == nullptr) return kTddNotDone;
  auto* window = dynamic_cast<CTDDWnd*>(candidate);
  if (window == nullptr) return kTddNotDone;
  // A loop would pass items round for ever; a second parent would feed one
  // window from two chains whose locks guard only one of them.
  if (window->IsAncestorOf(this) || !window->IsRoot()) return kTddNotDone;
  double q = 0;
  window->GetInfo(kInfoPeriod, &q);
  if (q < 1 || static_cast<double>(width_) < q) return kTddNotDone;
  feed_.set_child(window);
  window->SetParent(this);
  return kTddOk;
}
