// Aggregation managers: pluggable policies that keep a window's aggregate
// item up to date, one change at a time, as items enter and leave.
#ifndef TDD_AGGREGATION_H_
#define TDD_AGGREGATION_H_

#include "tdd/item.h"
#include "tdd/position.h"

// A manager is called from CreateWindow and on the writer thread of each
// window that uses it; one manager may serve several windows and threads, so
// a manager with state of its own guards it. The module never
// deletes a manager: one given to CreateWindow stays its giver's and must
// outlive the windows that use it.
class ATDDMan {
 public:
  // Answers a new aggregate item for a window, which owns and releases it;
  // null for none (then every Update should answer false). [any thread]
  virtual ATDD* CreateAggregate() = 0;
  // Brings /*in,out*/ aggregate up to date after one change of the window:
  // added entered (or null), removed left (or null); both given means added
  // took removed's place. count is the number of items held after the
  // change; [first, end) walks them, newest first, valid during this call
  // only. Every added or removed item has at least as many elements as the
  // aggregate. Answer true when the aggregate is up to date: the window then
  // stamps it with the time of the item its current Add received. An Update
  // that throws leaves the aggregate as it was; the window then takes back
  // the change it reported (the added item leaves, the removed one stays).
  // [writer thread]
  virtual bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
                      ItemPosition end) = 0;
  // The kind of manager; 0 is the module's default running mean. A window
  // passes it on through GetManagerKind. [any thread]
  virtual int GetKind() = 0;
  virtual ~ATDDMan() = default;
};

#endif  // TDD_AGGREGATION_H_
