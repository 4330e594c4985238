#include "range_man.h"

#include <cmath>

namespace range_example {

ATDD* RangeMan::CreateAggregate() {
  ATDD* aggregate = factory_->CreateTDD(2, 0.0);
  if (aggregate != nullptr) {
    aggregate->SetValue(0, kEmptyLow);
    aggregate->SetValue(1, kEmptyHigh);
  }
  return aggregate;
}

bool RangeMan::Update(ATDD* aggregate, ATDD* added, ATDD* removed, int /*count*/,
                      ItemPosition first, ItemPosition end) {
  if (aggregate == nullptr || aggregate->GetCount() < 2) return false;
  double low = aggregate->GetValue(0);
  double high = aggregate->GetValue(1);
  // std::fmin and std::fmax pass over a NaN, so one never becomes an extreme,
  // and a NaN that leaves compares false below and costs no walk.
  if (removed != nullptr && (removed->GetValue(0) <= low || removed->GetValue(1) >= high)) {
    // The item that left may have held an extreme: walk what the window holds
    // now, which includes an item added in the same change.
    low = kEmptyLow;
    high = kEmptyHigh;
    for (ItemPosition at = first; at != end; ++at) {
      low = std::fmin(low, (*at)->GetValue(0));
      high = std::fmax(high, (*at)->GetValue(1));
    }
    walks_.fetch_add(1, std::memory_order_relaxed);
  } else if (added != nullptr) {
    low = std::fmin(low, added->GetValue(0));
    high = std::fmax(high, added->GetValue(1));
  }
  aggregate->SetValue(0, low);
  aggregate->SetValue(1, high);
  return true;
}

}  // namespace range_example
