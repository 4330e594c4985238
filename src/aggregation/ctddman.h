// The default aggregation manager: the running mean of element 0.
#ifndef TDD_SRC_AGGREGATION_CTDDMAN_H_
#define TDD_SRC_AGGREGATION_CTDDMAN_H_

#include "tdd/aggregation.h"

// Holds no state: its one static instance serves every window and thread.
class CTDDMan final : public ATDDMan {
 public:
  constexpr CTDDMan() = default;
  // A new one-element module item at time 0.0, or null.
  ATDD* CreateAggregate() override;
  // The element-wise running mean over the aggregate's elements, in a fixed
  // order of double operations. Answers true; false, changing nothing, for a
  // null aggregate or when neither added nor removed is given.
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override;
  int GetKind() override { return 0; }
};

namespace tdd {

// The module's one default manager, used by windows made without one; a
// static object defined in entry/statics.cc in its construction order.
extern CTDDMan default_manager;

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_CTDDMAN_H_
