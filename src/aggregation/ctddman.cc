#include "aggregation/ctddman.h"

#include "item/ctdd.h"

ATDD* CTDDMan::CreateAggregate() { return CTDD::Create(1, 0.0); }

namespace {

// Each case is written as the sequence of rounded double operations that
// defines it; the element count is asked again before every element. Built
// once for the module's own items (direct calls) and once for any others.
template <class Item>
void RunningMean(Item* aggregate, Item* added, Item* removed, int count) {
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

}  // namespace

bool CTDDMan::Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition,
                     ItemPosition) {
  // Nothing given, nothing to fold in: the aggregate stays as it is.
  if (aggregate == nullptr || (added == nullptr && removed == nullptr)) return false;
  CTDD* own_aggregate = tdd::ModuleItem(aggregate);
  CTDD* own_added = added != nullptr ? tdd::ModuleItem(added) : nullptr;
  CTDD* own_removed = removed != nullptr ? tdd::ModuleItem(removed) : nullptr;
  if (own_aggregate != nullptr && (added == nullptr) == (own_added == nullptr) &&
      (removed == nullptr) == (own_removed == nullptr)) {
    RunningMean(own_aggregate, own_added, own_removed, count);
  } else {
    RunningMean(aggregate, added, removed, count);
  }
  return true;
}
