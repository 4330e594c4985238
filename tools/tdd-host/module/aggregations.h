// The aggregations that --agg names, and the manager that computes each.
#ifndef TDD_HOST_AGGREGATIONS_H_
#define TDD_HOST_AGGREGATIONS_H_

#include <memory>
#include <span>
#include <string_view>

#include "tdd/manager_factory.h"
#include "tdd/tdd.h"

namespace tdd::host {

enum class Aggregation { kMean, kSum, kCount, kMin, kMax, kStd, kVar, kMedian };

// Ends a manager through the module's manager factory that made it.
struct ManagerEnd {
  YKTDDManagerFactory* factory = nullptr;
  void operator()(ATDDMan* manager) const { factory->DestroyManager(manager); }
};
using ManagerPtr = std::unique_ptr<ATDDMan, ManagerEnd>;

// Makes a manager of the module's, with aggregates of element_count
// elements, through the manager factory that a window of the module that
// /*in*/ factory belongs to answers; null when the module makes none.
using ManagerMaker = ManagerPtr (*)(YKTDDFactory* factory, int element_count);

struct AggregationEntry {
  Aggregation aggregation;
  const char* name;  // as --agg spells it
  ManagerMaker make;
  // For the windows fed with aggregates (below a hand-off or resampling,
  // and below those), where another aggregation continues this one: the
  // sum of counts, say. Null: make.
  ManagerMaker make_below = nullptr;
};

// Every aggregation, in the order that --help lists them.
std::span<const AggregationEntry> Aggregations();
// The entry spelt name, or null.
const AggregationEntry* FindAggregation(std::string_view name);
const AggregationEntry& EntryOf(Aggregation aggregation);

}  // namespace tdd::host

#endif  // TDD_HOST_AGGREGATIONS_H_
