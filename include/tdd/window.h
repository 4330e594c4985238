// TDD windows: sliding time windows over items, with an incrementally kept
// aggregate, notifications, reader locks and cascading into child windows.
//
// Threads: each chain of windows (a root and the windows attached below it)
// has one writer at a time; the manager calls, notifications, cascade and
// queue application run on it, inside the root's Add. Tags: [writer thread]
// operations come from the chain's writer; [reader] operations from any
// thread that holds the chain's lock, or from the writer; [any thread] ones
// from any thread. While a lock is held no Add changes the chain.
//
// Ownership: a window owns every item given to its Add, its aggregate and its
// notifier; it borrows its manager and never owns its parent or child.
//
// Output pointers: an operation given a null output pointer answers
// kTddNotDone and writes nothing (FindByTime still searches). How a window
// serves its child, and how Add recovers from exceptions: docs/sdk.md.
#ifndef TDD_WINDOW_H_
#define TDD_WINDOW_H_

#include "tdd/aggregation.h"
#include "tdd/host.h"
#include "tdd/item.h"
#include "tdd/position.h"

class YKTDDWindow : public YKUnknown {
 public:
  // GetInterface answers the window's YKTDDWindowQueue for kTDDWindowQueueId,
  // the module's YKTDDManagerFactory for kTDDManagerFactoryId, the window's
  // YKTDDCheckpoint for kTDDCheckpointId, and null for every other id.
  // [any thread]
  // Release destroys the window and answers kTddOk: every item held or
  // queued, the aggregate and the notifier are released once; a chained
  // window is detached from its neighbours first. No other thread may be in
  // any operation of this chain. [writer thread]

  // Takes ownership of /*in*/ item. The item enters at the front, the
  // aggregate follows, items a full width or more older expire, the child is
  // served, and the notifier hears kNotifyItemAdded, one kNotifyItemExpired
  // per expired item, then kNotifyWindowUpdated. On a locked root the item is
  // only queued. Answers kTddOk (applied or queued), or kTddNotDone, changing
  // and notifying nothing, for a null item, a time that is not finite or
  // fewer elements than the aggregate (the item is released). Exceptions
  // pass through, std::bad_alloc also when the cascade cannot copy for a
  // child; the item is then held, queued or released, and every window's
  // aggregate matches its items. [writer thread]
  virtual int Add(ATDD* item) = 0;
  // Attaches /*in*/ child (borrowed) below this window. kTddNotDone, changing
  // nothing, when this window has a child, or child is null, not this
  // module's, this window, above it, already attached, or has a period below
  // 1 or above this width. [writer thread]
  virtual int AttachChild(YKTDDWindow* child) = 0;
  // Writes the kInfo* value chosen by what to /*out*/ out: newest or oldest
  // item time (kTddNotDone when empty), width, period, or the aggregate's
  // element count (kTddNotDone without one); kTddNotOffered for any other
  // selector. [reader]
  virtual int GetInfo(int what, double* out) = 0;
  // Writes the window's own aggregate (still the window's) to /*out*/ out and
  // the number of items held to /*out*/ count; kTddNotDone without an
  // aggregate. [reader]
  virtual int GetAggregate(ATDD** out, int* count) = 0;
  // Write /*out*/ first (the newest item) and /*out*/ end (one past the
  // oldest); equal for an empty window. [reader]
  virtual int GetItemRange(ItemPosition* first, ItemPosition* end) = 0;
  virtual int GetConstItemRange(ItemPosition* first, ItemPosition* end) = 0;
  // Finds a held item by whole time units (times floored), searching from
  // index hint (from the newest; out of range means the oldest) toward time.
  // Answers the window's own item and writes its index to /*out*/ index, or
  // null and -1. [reader]
  virtual ATDD* FindByTime(double time, int hint, int* index) = 0;
  // Writes the attached child, or null, to /*out*/ out. [reader]
  virtual int GetChild(YKTDDWindow** out) = 0;
  // Writes the window's notifier (no new reference) to /*out*/ out;
  // kTddNotDone without one. [reader]
  virtual int GetNotifier(Notifier** out) = 0;
  // Writes the manager's kind to /*out*/ out; kTddNotOffered when it is 0
  // (the default manager). [reader]
  virtual int GetManagerKind(int* out) = 0;
  // Takes a reader lock on the chain's root, waiting at most kLockWaitMs for
  // an update under way. kTddNotDone (no lock) on time-out, and at once on
  // the writer's thread while it applies queued items; inside any other
  // update on the writer's thread it succeeds at once. [any thread]
  virtual int Lock() = 0;
  // Gives one reader lock back; kTddNotDone when none is held. [any thread]
  virtual int Unlock() = 0;
  // True when this window's own lock count is not 0 (locks are counted at
  // the root). [any thread]
  virtual bool IsLocked() = 0;
  // True when the window has no parent. [any thread]
  virtual bool IsRoot() = 0;

 protected:
  ~YKTDDWindow() = default;
};

// The window factory, registered under kTDDWindowFacId: a static object of
// the module, whose Release answers kTddOk and has no effect.
class YKTDDWindowFac : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDWindowFacId;
  // Answers a new window owned by the caller; /*in*/ manager is borrowed
  // (null: the default running mean). Null for a width below 1, a host
  // without a notifier source or none stored by LoadApp, or no memory. A
  // source that answers no notifier makes a window that notifies nothing.
  // [any thread]
  virtual YKTDDWindow* CreateWindow(int width, int period, ATDDMan* manager) = 0;

 protected:
  ~YKTDDWindowFac() = default;
};

#endif  // TDD_WINDOW_H_
