// The shipped set-aware aggregation managers: each keeps, element by element,
// one aggregation of the values that the held items have there (set and not
// a NaN), the way pandas' rolling(...).agg() does with its defaults.
// Header-only, written against the public interfaces alone. A host that
// picks one by name calls MakeSetManager.
//
// | Manager       | Kind | Element i of the aggregate                    | Cost per change |
// |---------------|------|-----------------------------------------------|-----------------|
// | CSetMeanMan   | 1    | the mean (set_mean_manager.h)                 | O(1)            |
// | CSetSumMan    | 2    | the sum                                       | O(1)            |
// | CSetCountMan  | 3    | the number of values, 0.0 when there are none | O(1)            |
// | CSetMinMan    | 4    | the smallest value                            | amortised O(1)  |
// | CSetMaxMan    | 5    | the largest value                             | amortised O(1)  |
// | CSetVarMan    | 6    | the sample variance (n - 1 in the divisor)    | O(1) *          |
// | CSetStdMan    | 7    | the sample standard deviation                 | O(1) *          |
// | CSetMedianMan | 8    | the median (mean of the middle two if even)   | O(log n)        |
//
// * O(n) when the mean has moved far from the point the sums are taken
// about, which a steady drift causes about once per window of items, once
// after a value far larger than the others has left, and on every change
// while values more than about 1e154 apart are held. Each
// cost is per element, and an aggregate first seen (or idle over a sweep)
// is tallied from the window's items once.
//
// Where no held item has a value, count is 0.0 and every other aggregation
// has none (an unset element, or a NaN once the element was set); variance
// and standard deviation have none with fewer than two values. An item is
// counted in each element that it has a value for, independently.
//
// Down a chain, a child window on the same kind of manager aggregates what
// the cascade hands it: copies of the items when its period equals its
// parent's, and otherwise copies of aggregates (one per hand-off or per
// resampled period, the resampler sharing the parent's manager). Over
// aggregates, max of maxima and min of minima are exact, and sum of sums is
// exact when the parent's periods do not overlap; mean of means, median of
// medians and the variances of variances are aggregations of those values,
// not of the underlying items. A count manager counts the aggregates it
// receives; for the number of underlying values, give a level fed with
// aggregates a CSetSumMan, which sums the counts.
#ifndef TDD_SET_MANAGERS_H_
#define TDD_SET_MANAGERS_H_

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "tdd/item.h"
#include "tdd/set_aggregation.h"
#include "tdd/set_mean_manager.h"

inline constexpr int kSetSumManKind = 2;
inline constexpr int kSetCountManKind = 3;
inline constexpr int kSetMinManKind = 4;
inline constexpr int kSetMaxManKind = 5;
inline constexpr int kSetVarManKind = 6;
inline constexpr int kSetStdManKind = 7;
inline constexpr int kSetMedianManKind = 8;

namespace tdd_set {

struct SumPolicy {
  using Tally = SumTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() == 0) return false;
    *value = tally.Sum();
    return true;
  }
};

struct CountPolicy {
  using Tally = CountTally;
  static bool Result(Tally& tally, double* value) {
    *value = static_cast<double>(tally.count());
    return true;
  }
};

template <class Better>
struct ExtremePolicy {
  using Tally = ExtremeTally<Better>;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() == 0) return false;
    *value = tally.Extreme();
    return true;
  }
};

struct VarPolicy {
  using Tally = VarianceTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() < 2) return false;
    *value = tally.Variance();
    return true;
  }
};

struct StdPolicy {
  using Tally = VarianceTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() < 2) return false;
    *value = std::sqrt(tally.Variance());
    return true;
  }
};

struct MedianPolicy {
  using Tally = MedianTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() == 0) return false;
    *value = tally.Median();
    return true;
  }
};

}  // namespace tdd_set

// Each: /*in*/ factory is borrowed and must outlive the manager; aggregates
// have element_count elements, and every item given to a window on the
// manager has at least that many. [any thread]

// Sums are compensated; a sum beyond the largest double is an infinity,
// finite again once the values that overflowed it have left.
class CSetSumMan final : public CSetAggregationMan<tdd_set::SumPolicy> {
 public:
  CSetSumMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetSumManKind) {}
};

class CSetCountMan final : public CSetAggregationMan<tdd_set::CountPolicy> {
 public:
  CSetCountMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetCountManKind) {}
};

class CSetMinMan final : public CSetAggregationMan<tdd_set::ExtremePolicy<std::less<double>>> {
 public:
  CSetMinMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetMinManKind) {}
};

class CSetMaxMan final : public CSetAggregationMan<tdd_set::ExtremePolicy<std::greater<double>>> {
 public:
  CSetMaxMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetMaxManKind) {}
};

class CSetVarMan final : public CSetAggregationMan<tdd_set::VarPolicy> {
 public:
  CSetVarMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetVarManKind) {}
};

class CSetStdMan final : public CSetAggregationMan<tdd_set::StdPolicy> {
 public:
  CSetStdMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetStdManKind) {}
};

class CSetMedianMan final : public CSetAggregationMan<tdd_set::MedianPolicy> {
 public:
  CSetMedianMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, element_count, kSetMedianManKind) {}
};

// The manager named /*in*/ name ("mean", "sum", "count", "min", "max",
// "var", "std", "median"), owned by the caller; null for any other name.
// Throws std::bad_alloc when the manager cannot be made. [any thread]
inline std::unique_ptr<ATDDMan> MakeSetManager(const char* name, YKTDDFactory* factory,
                                               int element_count) {
  const auto is = [name](const char* candidate) {
    return name != nullptr && std::strcmp(name, candidate) == 0;
  };
  if (is("mean")) return std::make_unique<CSetMeanMan>(factory, element_count);
  if (is("sum")) return std::make_unique<CSetSumMan>(factory, element_count);
  if (is("count")) return std::make_unique<CSetCountMan>(factory, element_count);
  if (is("min")) return std::make_unique<CSetMinMan>(factory, element_count);
  if (is("max")) return std::make_unique<CSetMaxMan>(factory, element_count);
  if (is("var")) return std::make_unique<CSetVarMan>(factory, element_count);
  if (is("std")) return std::make_unique<CSetStdMan>(factory, element_count);
  if (is("median")) return std::make_unique<CSetMedianMan>(factory, element_count);
  return nullptr;
}

#endif  // TDD_SET_MANAGERS_H_
