#include "aggregations.h"

#include "tdd/set_managers.h"
#include "tdd/set_mean_manager.h"

namespace tdd::host {
namespace {

template <class Manager>
std::unique_ptr<ATDDMan> Make(YKTDDFactory* factory, int element_count) {
  return std::make_unique<Manager>(factory, element_count);
}

// One line per aggregation. A count level fed with aggregates sums the
// counts it receives, so that it counts the underlying values.
constexpr AggregationEntry kAggregations[] = {
    {Aggregation::kMean, "mean", &Make<CSetMeanMan>},
    {Aggregation::kSum, "sum", &Make<CSetSumMan>},
    {Aggregation::kCount, "count", &Make<CSetCountMan>, &Make<CSetSumMan>},
    {Aggregation::kMin, "min", &Make<CSetMinMan>},
    {Aggregation::kMax, "max", &Make<CSetMaxMan>},
    {Aggregation::kStd, "std", &Make<CSetStdMan>},
    {Aggregation::kVar, "var", &Make<CSetVarMan>},
    {Aggregation::kMedian, "median", &Make<CSetMedianMan>},
};

}  // namespace

std::span<const AggregationEntry> Aggregations() { return kAggregations; }

const AggregationEntry* FindAggregation(std::string_view name) {
  for (const AggregationEntry& entry : kAggregations) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

const AggregationEntry& EntryOf(Aggregation aggregation) {
  return kAggregations[static_cast<int>(aggregation)];
}

}  // namespace tdd::host
