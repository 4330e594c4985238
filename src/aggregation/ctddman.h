// The default aggregation manager: the running mean of element 0.
#ifndef TDD_SRC_AGGREGATION_CTDDMAN_H_
#define TDD_SRC_AGGREGATION_CTDDMAN_H_

#include "aggregation/saved_state.h"
#include "item/ctdd.h"
#include "tdd/aggregation.h"

// Holds no state: its one static instance serves every window and thread.
class CTDDMan final : public tdd::ModuleManager {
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
  // The aggregate is a plain item: its time, values and flags are the whole
  // of the mean's state.
  void SaveAggregate(ATDD* aggregate, tdd::StateWriter& out) override;
  // Refuses an item of more elements than CreateAggregate makes: an
  // aggregate's count only ever falls (CopyFrom).
  ATDD* RestoreAggregate(tdd::StateReader& in) override;
};

namespace tdd {

// The module's one default manager, used by windows made without one; a
// static object defined in entry/statics.cc in its construction order.
extern CTDDMan default_manager;

namespace internal {

// Each case is written as the sequence of rounded double operations that
// defines it; the element count is asked again before every element. Built
// once for the module's own items (direct calls) and once for any others.
template <class Item>
inline void RunningMean(Item* aggregate, Item* added, Item* removed, int count) {
  const double n = static_cast<double>(count);
  if (removed == nullptr) {
    const double before = static_cast<double>(count - 1);
    for (int i = 0; i < aggregate->GetCount(); ++i) {
      const double p = aggregate->GetValue(i) * before;
      const double s = added->GetValue(i) + p;
      aggregate->SetValue(i, s / n);
    }
  } else if (added == nullptr) {
    const double after_plus_one = static_cast<double>(count + 1);
    for (int i = 0; i < aggregate->GetCount(); ++i) {
      const double old = aggregate->GetValue(i);
      if (count == 0) {
        aggregate->SetValue(i, old - removed->GetValue(i));
      } else {
        const double p = old * after_plus_one;
        const double d = p - removed->GetValue(i);
        aggregate->SetValue(i, d / n);
      }
    }
  } else {
    for (int i = 0; i < aggregate->GetCount(); ++i) {
      const double p = aggregate->GetValue(i) * n;
      const double d = p - removed->GetValue(i);
      const double s = added->GetValue(i) + d;
      aggregate->SetValue(i, s / n);
    }
  }
}

}  // namespace internal

// The running mean over the module's own items: what CTDDMan::Update does
// for them, inlined into the windows on the default manager, which call it
// instead of the manager's table.
inline void OwnRunningMean(CTDD* aggregate, CTDD* added, CTDD* removed, int count) {
  internal::RunningMean(aggregate, added, removed, count);
}

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_CTDDMAN_H_
