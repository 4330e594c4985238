// An aggregation manager of a plug-in's own: the range (lowest and highest
// value) of the items in a window.
#ifndef TDD_EXAMPLES_RANGE_PLUGIN_RANGE_MAN_H_
#define TDD_EXAMPLES_RANGE_PLUGIN_RANGE_MAN_H_

#include <atomic>
#include <limits>

#include "tdd/tdd.h"

namespace range_example {

// Every item carries a range: element 0 its low, element 1 its high; a single
// reading has low == high. The aggregate has the same form, the lowest low
// and the highest high of the items held (an empty window holds the empty
// range, +inf to -inf), so a child window that is fed this window's
// aggregates ranges over longer periods with the same manager.
//
// A reading that is not a number takes no part. Adding an item costs two
// comparisons; an item that leaves makes the manager walk the window's items
// only when it held the low or the high.
//
// One object may serve several windows: it holds no per-window state, and
// its walk counter is atomic. It must outlive every window that uses it.
class RangeMan final : public ATDDMan {
 public:
  static constexpr int kKind = 0x52414e;  // any value but 0, the default mean
  // The empty range, held by a window without items.
  static constexpr double kEmptyLow = std::numeric_limits<double>::infinity();
  static constexpr double kEmptyHigh = -std::numeric_limits<double>::infinity();

  // /*in*/ factory is the host's TDD factory; borrowed.
  explicit RangeMan(YKTDDFactory* factory) : factory_(factory) {}

  // Two elements holding the empty range, time 0.0; null when the factory
  // cannot make an item.
  ATDD* CreateAggregate() override;
  // Answers false, and changes nothing, for an aggregate of fewer than two
  // elements: such a window keeps no range.
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override;
  int GetKind() override { return kKind; }

  // How often Update walked a window's items because an extreme left.
  int walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  YKTDDFactory* factory_;
  std::atomic<int> walks_{0};
};

}  // namespace range_example

#endif  // TDD_EXAMPLES_RANGE_PLUGIN_RANGE_MAN_H_
