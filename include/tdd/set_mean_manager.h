// An aggregation manager that keeps, element by element, the mean over the
// held items in which that element has a value: the way data-analysis tools
// skip missing values. Header-only, written against the public interfaces
// alone, for any host or plug-in to give to CreateWindow. Its siblings for
// the other aggregations are in set_managers.h.
#ifndef TDD_SET_MEAN_MANAGER_H_
#define TDD_SET_MEAN_MANAGER_H_

#include <cstdint>

#include "tdd/item.h"
#include "tdd/set_aggregation.h"

// The kind that CSetMeanMan::GetKind answers, and a window on it passes on
// through GetManagerKind.
inline constexpr int kSetMeanManKind = 1;

namespace tdd_set {

struct MeanPolicy {
  using Tally = SumTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() == 0) return false;
    *value = tally.Mean();
    return true;
  }
};

}  // namespace tdd_set

// The aggregate's element i is the mean of the values that the held items
// have there (set and not a NaN), each counted once; see CSetAggregationMan
// for the gaps, the tallies and the threads. The mean comes from
// compensated running sums kept in bands of magnitude (tdd_set::SumTally):
// long streams do not drift, the mean stays finite whenever the values'
// mean is, and huge values leave no trace once they have left.
class CSetMeanMan final : public CSetAggregationMan<tdd_set::MeanPolicy> {
 public:
  // /*in*/ factory is borrowed and must outlive the manager; aggregates have
  // element_count elements. [any thread]
  CSetMeanMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetMeanManKind) {}
};

#endif  // TDD_SET_MEAN_MANAGER_H_
