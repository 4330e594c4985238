// An aggregation manager that keeps, element by element, the mean over the
// held items in which that element has a value: the way data-analysis tools
// skip missing values. Header-only, for any host or plug-in to give to
// CreateWindow; the module's manager factory (manager_factory.h) makes the
// manager it passes every call to. Its siblings for the other aggregations
// are in set_managers.h.
#ifndef TDD_SET_MEAN_MANAGER_H_
#define TDD_SET_MEAN_MANAGER_H_

#include "tdd/item.h"
#include "tdd/manager_factory.h"
#include "tdd/set_aggregation.h"

// The aggregate's element i is the mean of the values that the held items
// have there (set and not a NaN), each counted once; see manager_factory.h
// for the gaps, the sums and the threads, and CSetAggregationMan for a host
// without a manager factory.
class CSetMeanMan final : public CSetAggregationMan {
 public:
  // /*in*/ factory is borrowed; aggregates have element_count elements.
  // Throws std::bad_alloc when the manager cannot be made. [any thread]
  CSetMeanMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "mean", element_count, kSetMeanManKind) {}
};

#endif  // TDD_SET_MEAN_MANAGER_H_
