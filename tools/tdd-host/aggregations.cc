/*
 * Keeps one constant table that ties each aggregation to its command-line name and, where there is
 * one, a function building its manager.
 */
#include "aggregations.h"

#include "tdd/set_mean_manager.h"

namespace tdd::host {
namespace {

template <class Manager>
std::unique_ptr<ATDDMan> Make(YKTDDFactory* factory, int element_count) {
  return std::make_unique<Manager>(factory, element_count);
}

// One line per aggregation; the ones without a maker are refused by --agg.
constexpr AggregationEntry kAggregations[] = {
    {Aggregation::kMean, "mean", &Make<CSetMeanMan>},
    {Aggregation::kSum, "sum", nullptr},
    {Aggregation::kCount, "count", nullptr},
    {Aggregation::kMin, "min", nullptr},
    {Aggregation::kMax, "max", nullptr},
    {Aggregation::kStd, "std", nullptr},
    {Aggregation::kVar, "var", nullptr},
    {Aggregation::kMedian, "median", nullptr},
};

}  // namespace

std::span<const AggregationEntry> Aggregations() { return kAggregations; }

// Matches the exact, case-sensitive name; an entry without a maker is still found, so callers must
// test the maker before calling it.
const AggregationEntry* FindAggregation(std::string_view name) {
  for (const AggregationEntry& entry : kAggregations) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Indexes by the enumerator's value, so the table's rows must stay in the enum's order.
const AggregationEntry& EntryOf(Aggregation aggregation) {
  return kAggregations[static_cast<int>(aggregation)];
}

}  // namespace tdd::host
