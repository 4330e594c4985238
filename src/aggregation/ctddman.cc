#include "aggregation/ctddman.h"

#include "entry/statics.h"

ATDD* CTDDMan::CreateAggregate() { return tdd::tdd_factory.CreateTDD(1, 0.0); }

// Each case is written as the sequence of rounded double operations that
// defines it; the element count is asked again before every element.
bool CTDDMan::Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition,
                     ItemPosition) {
  if (aggregate == nullptr) return false;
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
        const double d = old * after_plus_one - removed->GetValue(i);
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
  return true;
}
