// Finding a held item by whole time units, and the bookkeeping that tells
// whether a window's items are in time order, so that the search may halve
// the range instead of walking it.
#ifndef TDD_SRC_WINDOW_TIME_SEARCH_H_
#define TDD_SRC_WINDOW_TIME_SEARCH_H_

#include "tdd/ctdd.h"
#include "window/ring_deque.h"

namespace tdd {

// Counts the neighbouring pairs of a window's items (newest first) whose
// times are not known to be in order: the newer one's time below the older
// one's, either time not a number, or either item not the module's own
// (another implementation may answer another time each time it is asked).
// A pair is judged once, as it forms, and again as it breaks up; a held
// item's time is the one it had when it entered.
class TimeOrder {
 public:
  // Every pair in order: times never decrease from the oldest to the newest.
  bool ordered() const { return breaks_ == 0; }
  // A pair formed (an item entered next to another) or broke up (one of two
  // neighbours left); null neighbour: the sequence had or has one item.
  void Formed(ATDD* newer, ATDD* older) {
    if (newer != nullptr && older != nullptr && !InOrder(newer, older)) ++breaks_;
  }
  void BrokeUp(ATDD* newer, ATDD* older) {
    if (newer != nullptr && older != nullptr && !InOrder(newer, older)) --breaks_;
  }

 private:
  // Raw times: floor never reverses an order, so pairs in order here are in
  // order floored too; pairs equal only when floored count as breaks.
  static bool InOrder(ATDD* newer, ATDD* older) {
    CTDD* own_newer = ModuleItem(newer);
    CTDD* own_older = ModuleItem(older);
    return own_newer != nullptr && own_older != nullptr &&
           own_newer->GetTime() >= own_older->GetTime();
  }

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
