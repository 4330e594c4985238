// TDD windows: sliding time windows over items, with an incrementally kept
// aggregate, notifications, reader locks and cascading into child windows.
//
// Threads: each chain of windows has one writer at a time, the thread that
// calls Add on its root (the cascade, the notifications, the manager calls
// and the application of queued items all run on it, inside that Add).
// Add, AttachChild and Release on the windows of one chain come from one
// thread at a time. Readers on any thread Lock any window of the chain, read
// it through the queries, and Unlock; while any reader holds the lock no Add
// made through the root changes any window of the chain.
//
// Ownership: a window owns every item given to its Add, its aggregate and its
// notifier; it borrows its manager and never owns its parent or child.
//
// Chains: after every applied Add a window with a child serves it, chosen by
// the child's period q: q equal to this period passes a copy of every item
// through; q equal to this width hands the child a copy of the aggregate each
// time the items have moved a full width on; any other q resamples: a
// private window of width q collects copies of the items, and an item exactly
// q past the last boundary of the child's grid first hands the child a copy
// of that window's aggregate stamped with the item's time. The grid starts at
// the first item's time divided by q, truncated toward zero, times q (exact
// for any finite time); gaps wider than 4096 periods are crossed in a few
// steps, not one per period.
// A copy for the child (or the window it resamples through) that cannot be
// made raises std::bad_alloc through the root's Add; every window stays
// consistent and the child misses that copy.
//
// Output pointers: an operation given a null output pointer answers
// kTddNotDone and writes nothing (FindByTime still searches).
#ifndef TDD_WINDOW_H_
#define TDD_WINDOW_H_

#include "tdd/aggregation.h"
#include "tdd/host.h"
#include "tdd/item.h"
#include "tdd/position.h"

class YKTDDWindow : public YKUnknown {
 public:
  // GetInterface answers null for every id. Release destroys the window and
  // answers kTddOk: items held or queued are released, each once, and so are
  // the aggregate and the notifier; a chained window is detached first (its
  // partner's parent or child link is cleared). No other thread may be inside
  // any operation of the window or of one chained to it.

  // Takes ownership of /*in*/ item and updates the window [writer]:
  // the item enters at the front, the aggregate follows, items a full width
  // or more older than it expire, the child is served, and the notifier hears
  // kNotifyItemAdded, one kNotifyItemExpired per expired item, then
  // kNotifyWindowUpdated. On a locked root the item is only queued.
  // Answers kTddOk when the item was applied or queued. Answers kTddNotDone
  // and changes and notifies nothing for a null item, an item whose time is
  // not finite, or one with fewer elements than the aggregate; the window
  // still takes ownership and releases such an item before answering.
  // Exceptions (an allocation failure, or one thrown by the notifier or the
  // manager) pass through. The item is then the window's: held, queued, or
  // released when it could not be stored; nothing queued is lost, and the
  // aggregate still matches the items held. Items an interrupted expiry left
  // behind expire at the next Add.
  virtual int Add(ATDD* item) = 0;
  // Attaches /*in*/ child below this window [writer]. Answers kTddNotDone and
  // changes nothing when this window has a child already, when child is null,
  // not a window of this module, this window itself, a window above it in its
  // chain or one that has a parent already, or when child's period is below 1
  // or above this width.
  virtual int AttachChild(YKTDDWindow* child) = 0;
  // Writes to /*out*/ out the kInfo* value chosen by what: newest or oldest
  // item time (kTddNotDone on an empty window), width, period, or the
  // aggregate's element count (kTddNotDone without an aggregate). Answers
  // kTddNotOffered for any other selector. out is untouched unless kTddOk.
  virtual int GetInfo(int what, double* out) = 0;
  // Writes the window's own aggregate (still the window's) to /*out*/ out and
  // the number of items held to /*out*/ count; kTddNotDone and nothing
  // written when the window has no aggregate.
  virtual int GetAggregate(ATDD** out, int* count) = 0;
  // Write /*out*/ first (the newest item) and /*out*/ end (one past the
  // oldest); equal for an empty window. Answer kTddOk.
  virtual int GetItemRange(ItemPosition* first, ItemPosition* end) = 0;
  virtual int GetConstItemRange(ItemPosition* first, ItemPosition* end) = 0;
  // Finds a held item by whole time units (times are floored), searching from
  // the item at index hint (counted from the newest; out of range means the
  // oldest) toward the requested time. Answers the window's own item and
  // writes its index to /*out*/ index, or null with index -1.
  virtual ATDD* FindByTime(double time, int hint, int* index) = 0;
  // Writes the attached child, or null, to /*out*/ out; answers kTddOk.
  virtual int GetChild(YKTDDWindow** out) = 0;
  // Writes the window's notifier (no new reference) to /*out*/ out;
  // kTddNotDone and nothing written when the window has none.
  virtual int GetNotifier(Notifier** out) = 0;
  // Writes the manager's kind to /*out*/ out; answers kTddOk, or
  // kTddNotOffered when the kind is 0 (the default manager).
  virtual int GetManagerKind(int* out) = 0;
  // Takes a reader lock on the root of this window's chain [any thread].
  // Waits for an update under way on the root, at most kLockWaitMs. Answers
  // kTddOk, or kTddNotDone (no lock taken) on time-out, or at once when
  // called from the writer's own thread while it applies queued items. On
  // the writer's thread inside any other update it succeeds at once.
  virtual int Lock() = 0;
  // Gives one reader lock back; kTddNotDone when there is none. [any thread]
  virtual int Unlock() = 0;
  // True when this window's own lock count is not 0 (a child's count stays 0:
  // its locks are counted at the root). [any thread]
  virtual bool IsLocked() = 0;
  // True when the window has no parent. [any thread]
  virtual bool IsRoot() = 0;

 protected:
  ~YKTDDWindow() = default;
};

// The window factory, registered under kTDDWindowFacId. A static object of
// the module: Release answers kTddOk and has no effect. [any thread]
class YKTDDWindowFac : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDWindowFacId;
  // Answers a new window owned by the caller. /*in*/ manager is borrowed
  // (null: the module's default running mean). When the host's notifier
  // source answers no notifier, the window works and notifies nothing.
  // Answers null for a width below 1, when the host has no notifier source,
  // when no host was stored by LoadApp, or when memory cannot be obtained.
  virtual YKTDDWindow* CreateWindow(int width, int period, ATDDMan* manager) = 0;

 protected:
  ~YKTDDWindowFac() = default;
};

#endif  // TDD_WINDOW_H_
