// Finding a held item by whole time units, and the bookkeeping that tells
// whether a window's items are in time order, so that the search may halve
// the range instead of walking it.
#ifndef TDD_SRC_WINDOW_TIME_SEARCH_H_
#define TDD_SRC_WINDOW_TIME_SEARCH_H_

#include <limits>

#include "item/ctdd.h"
#include "window/ring_deque.h"

namespace tdd {

// Counts the neighbouring pairs of a window's items (newest first) whose
// times are not known to be in order: the newer one's time below the older
// one's, either time not a number, or either item not the module's own
// (another implementation may answer another time each time it is asked).
// A pair is judged once as it forms and once as it breaks up, against the
// kept times of the newest and the oldest item, so that each change reads
// one item's time; a held item's time is the one it had when it entered.
class TimeOrder {
 public:
  // Every pair in order: times never decrease from the oldest to the newest.
  bool ordered() const { return breaks_ == 0; }

  // An item entered at the front, of a sequence that was empty or not;
  // own_item is that item as the module's own, or null for any other.
  void Entered(CTDD* own_item, bool was_empty) {
    const double time = KnownTime(own_item);
    if (was_empty) {
      oldest_ = time;
    } else if (!(time >= newest_)) {
      ++breaks_;
    }
    newest_ = time;
  }
  // The item that entered last left the front again; items as now.
  void EntryUndone(const RingDeque& items) {
    if (items.empty()) return;
    const double time = KnownTime(items.front());
    if (!(newest_ >= time)) --breaks_;
    newest_ = time;
  }
  // The oldest item left the back; items as now.
  void Left(const RingDeque& items) {
    if (items.empty()) return;
    const double time = KnownTime(items.back());
    if (!(time >= oldest_)) --breaks_;
    oldest_ = time;
  }
  // item, the oldest that left last, came back; items as now.
  void LeavingUndone(const RingDeque& items) { JoinedBack(KnownTime(items.back()), items.size()); }
  // A module item of this time joined the back of a sequence that now holds
  // size items: how a sequence read newest first is judged as it is read,
  // without reading its items again.
  void JoinedBack(double time, int size) {
    if (size > 1 && !(oldest_ >= time)) ++breaks_;
    if (size == 1) newest_ = time;
    oldest_ = time;
  }

 private:
  // Floor never reverses an order, so pairs in order by their times are in
  // order floored too; pairs equal only when floored count as breaks. An
  // item that is not the module's own answers a time that is in no order.
  static double KnownTime(CTDD* own_item) {
    return own_item != nullptr ? own_item->GetTime() : std::numeric_limits<double>::quiet_NaN();
  }
  static double KnownTime(ATDD* item) { return KnownTime(ModuleItem(item)); }

  double newest_ = 0;  // of the front item, while there is one
  double oldest_ = 0;  // of the back item, while there is one
  // Last: a window keeps a member of its own in the padding after it.
  int breaks_ = 0;
};

// The index of the item that FindByTime takes for the floored time wanted,
// starting at hint (below items.size(), with wanted between the floored
// times of the oldest and the newest item), or -1 when none is taken.
// Walk: item by item from the hint, for any order.
int WalkToTime(const RingDeque& items, double wanted, int hint);
// Search: the same index by halving, for items in time order only.
int SearchToTime(const RingDeque& items, double wanted, int hint);

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_TIME_SEARCH_H_
