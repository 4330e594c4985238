// Window lifecycle, the window factory's creation operation, and the update
// that runs on every applied Add.
#include <cmath>
#include <new>

#include "entry/statics.h"
#include "tdd/ctdd.h"
#include "window/ctddwnd.h"

YKTDDWindow* CTDDWndFac::CreateWindow(int width, int period, ATDDMan* manager) {
  // A width below 1 could never let an item expire: the expiry compares a
  // difference of 0 with the width.
  if (width < 1 || host == nullptr) return nullptr;
  CTDDWnd* window = nullptr;
  try {
    window = new (std::nothrow) CTDDWnd(width, period, manager);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the window's own storage; what the manager throws passes
  }
  if (window == nullptr) return nullptr;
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
    : width(width),
      period(period),
      manager(manager != nullptr ? manager : &tdd::default_manager),
      aggregate(nullptr),
      cascadeTime(-1.0),
      child(nullptr),
      resampler(nullptr),
      parent(nullptr),
      notifier(nullptr),
      draining(false),
      updateDepth(0),
      idleEventSet(true),
      lockState(0),
      writerThread(0),
      idleEvent(true) {
  // Room for the items that expire together, so that an expiry rarely needs
  // to allocate half-way.
  expired.reserve(kExpiredReserve);
  // Last, so that nothing can fail after the aggregate exists.
  aggregate = this->manager->CreateAggregate();
  // The default manager makes no aggregate only when memory ran out.
  if (aggregate == nullptr && this->manager == &tdd::default_manager) throw std::bad_alloc();
}

bool CTDDWnd::Init(YKUnknown* host) {
  YKPtr<YKNotifyFactory> source(host);
  if (!source) return false;
  notifier = source->CreateNotifier();
  return true;
}

CTDDWnd::~CTDDWnd() {
  // Detach from both neighbours so that neither keeps a dangling link.
  if (CTDDWnd* above = parent.load(std::memory_order_relaxed)) above->child = nullptr;
  if (child != nullptr) child->SetParent(nullptr);
  ReleaseAll(items);  // newest first
  ReleaseAll(pending);
  if (aggregate != nullptr) aggregate->Release();
  if (resampler != nullptr) resampler->Release();
  if (notifier != nullptr) notifier->Release();
}

YKUnknown* CTDDWnd::GetInterface(int) { return nullptr; }

int CTDDWnd::Release() {
  delete this;
  return kTddOk;
}

bool CTDDWnd::Accepts(ATDD* item) {
  if (!std::isfinite(tdd::TimeOf(item))) return false;
  return aggregate == nullptr || tdd::CountOf(item) >= tdd::CountOf(aggregate);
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
  // Only the root queues. Its first Add of an update must win the lock word
  // against the readers; an Add nested in that update (made from a handler on
  // the writer's thread) only asks whether it is locked.
  const bool outermost = updateDepth == 0;
  if (outermost) {
    std::uint64_t open = 0;
    if (!lockState.compare_exchange_strong(open, kUpdating, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      Queue(item);
      return kTddOk;
    }
  } else if (IsLocked()) {
    Queue(item);
    return kTddOk;
  }
  UpdateScope scope(*this, outermost);
  if (!draining && !pending.empty()) {
    try {
      ApplyPending();
    } catch (...) {
      // The queue keeps what it could not apply; this item joins it.
      Queue(item);
      throw;
    }
  }
  Apply(item);
  return kTddOk;
}

void CTDDWnd::Queue(ATDD* item) {
  try {
    pending.push_back(item);
  } catch (...) {
    item->Release();
    throw;
  }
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

void CTDDWnd::Enter(ATDD* item) {
  items.push_front(item);
  timeOrder.Entered(item, items.size() == 1);
  bool updated = false;
  try {
    updated = manager->Update(aggregate, item, nullptr, items.size(), items.begin(), items.end());
  } catch (...) {
    items.pop_front();
    timeOrder.EntryUndone(items);
    throw;
  }
  Stamp(updated, item);
}

void CTDDWnd::RunUpdate(ATDD* added) {
  if (notifier != nullptr) notifier->NotifyItem(kNotifyItemAdded, added, this, 0);
  try {
    ExpireOld(added);
  } catch (...) {
    ReleaseAll(expired);
    throw;
  }
  ReleaseAll(expired);
  if (child != nullptr) Cascade(added);
  if (notifier != nullptr) notifier->NotifyWindow(kNotifyWindowUpdated, this, 0, 0);
}

// Items a full width or more behind the newest leave from the back, the
// oldest first; newest and oldest are read again before every comparison.
void CTDDWnd::ExpireOld(ATDD* added) {
  const double span = static_cast<double>(width);
  for (;;) {
    const double newest = tdd::TimeOf(items.front());
    const double oldest = tdd::TimeOf(items.back());
    if (!(newest - oldest >= span)) return;
    // Room first: an allocation failure then leaves the item held and the
    // aggregate matching the items, and the next Add expires it.
    expired.reserve(static_cast<std::uint32_t>(expired.size()) + 1);
    ATDD* gone = items.back();
    items.pop_back();
    timeOrder.Left(items);
    expired.push_front(gone);
    bool updated = false;
    try {
      updated = manager->Update(aggregate, nullptr, gone, items.size(), items.begin(), items.end());
    } catch (...) {
      // The aggregate still counts it: it stays held.
      expired.pop_front();
      items.push_back(gone);
      timeOrder.LeavingUndone(items);
      throw;
    }
    Stamp(updated, added);
    if (notifier != nullptr) notifier->NotifyItem(kNotifyItemExpired, gone, this, 0);
  }
}

// Releases every item, from the front: for expired items, the item that
// expired last first.
void CTDDWnd::ReleaseAll(tdd::RingDeque& sequence) {
  while (!sequence.empty()) {
    ATDD* item = sequence.front();
    sequence.pop_front();
    item->Release();
  }
}

void CTDDWnd::Stamp(bool updated, ATDD* added) {
  if (!updated || aggregate == nullptr) return;
  const double time = tdd::TimeOf(added);
  if (CTDD* own = tdd::ModuleItem(aggregate)) {
    own->SetTime(time);
  } else {
    aggregate->SetTime(time);
  }
}
