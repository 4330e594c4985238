/*
 * Keeps a mean current by folding in one arriving item, one leaving item or both, and moves it to
 * and from saved state. The arithmetic is one template built twice, so module items and others get
 * the same rounding. Restoring reads back what saving wrote.
 */
#include "aggregation/ctddman.h"

#include "aggregation/item_codec.h"

ATDD* CTDDMan::CreateAggregate() { return CTDD::Create(1, 0.0); }

bool CTDDMan::Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition,
                     ItemPosition) {
  // Nothing given, nothing to fold in: the aggregate stays as it is.
  if (aggregate == nullptr || (added == nullptr && removed == nullptr)) return false;
  CTDD* own_aggregate = tdd::ModuleItem(aggregate);
  CTDD* own_added = added != nullptr ? tdd::ModuleItem(added) : nullptr;
  CTDD* own_removed = removed != nullptr ? tdd::ModuleItem(removed) : nullptr;
  // A given item that ModuleItem answers null for breaks its equality, so a single such item sends
  // the whole update to the generic build.
  if (own_aggregate != nullptr && (added == nullptr) == (own_added == nullptr) &&
      (removed == nullptr) == (own_removed == nullptr)) {
    tdd::OwnRunningMean(own_aggregate, own_added, own_removed, count);
  } else {
    tdd::internal::RunningMean(aggregate, added, removed, count);
  }
  return true;
}

void CTDDMan::SaveAggregate(ATDD* aggregate, tdd::StateWriter& out) {
  tdd::WriteItem(aggregate, out);
}

ATDD* CTDDMan::RestoreAggregate(tdd::StateReader& in) {
  CTDD* aggregate = tdd::ReadItem(in);
  if (aggregate != nullptr && aggregate->GetCount() > 1) {
    // The refused item is released here because the caller gets only null.
    aggregate->Release();
    in.Fail();
    return nullptr;
  }
  return aggregate;
}
