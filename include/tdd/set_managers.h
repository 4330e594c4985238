// The shipped set-aware aggregation managers: each keeps, element by element,
// one aggregation of the values that the held items have there (set and not
// a NaN), the way pandas' rolling(...).agg() does with its defaults.
// Header-only: each passes every call to a manager that the module's
// manager factory makes (manager_factory.h lists the names, kinds, results
// and costs). A host that picks one by name calls MakeSetManager, or asks
// the factory itself.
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

#include <cstring>
#include <memory>

#include "tdd/item.h"
#include "tdd/manager_factory.h"
#include "tdd/set_aggregation.h"
#include "tdd/set_mean_manager.h"

// Each: /*in*/ factory is borrowed; aggregates have element_count elements,
// and every item given to a window on the manager has at least that many.
// Throws std::bad_alloc when the manager cannot be made. [any thread]

class CSetSumMan final : public CSetAggregationMan {
 public:
  CSetSumMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "sum", element_count, kSetSumManKind) {}
};

class CSetCountMan final : public CSetAggregationMan {
 public:
  CSetCountMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "count", element_count, kSetCountManKind) {}
};

class CSetMinMan final : public CSetAggregationMan {
 public:
  CSetMinMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "min", element_count, kSetMinManKind) {}
};

class CSetMaxMan final : public CSetAggregationMan {
 public:
  CSetMaxMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "max", element_count, kSetMaxManKind) {}
};

class CSetVarMan final : public CSetAggregationMan {
 public:
  CSetVarMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "var", element_count, kSetVarManKind) {}
};

class CSetStdMan final : public CSetAggregationMan {
 public:
  CSetStdMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "std", element_count, kSetStdManKind) {}
};

class CSetMedianMan final : public CSetAggregationMan {
 public:
  CSetMedianMan(YKTDDFactory* factory, int element_count)
      : CSetAggregationMan(factory, "median", element_count, kSetMedianManKind) {}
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
