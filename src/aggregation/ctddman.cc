#include "aggregation/ctddman.h"

ATDD* CTDDMan::CreateAggregate() { return CTDD::Create(1, 0.0); }

bool CTDDMan::Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition,
                     ItemPosition) {
  return tdd::DefaultUpdate(aggregate, added, removed, count);
}
