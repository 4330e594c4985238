#include "aggregations.h"

#include "tdd/set_aggregation.h"

namespace tdd::host {
namespace {

template <const char* kName>
ManagerPtr Make(YKTDDFactory* factory, int element_count) {
  YKTDDManagerFactory* managers = tdd_set::FindManagerFactory(factory);
  if (managers == nullptr) return nullptr;
  return ManagerPtr(managers->CreateManager(kName, element_count), ManagerEnd{managers});
}

constexpr char kMean[] = "mean";
constexpr char kSum[] = "sum";
constexpr char kCount[] = "count";
constexpr char kMin[] = "min";
constexpr char kMax[] = "max";
constexpr char kStd[] = "std";
constexpr char kVar[] = "var";
constexpr char kMedian[] = "median";

// One line per aggregation. A count level fed with aggregates sums the
// counts it receives, so that it counts the underlying values.
constexpr AggregationEntry kAggregations[] = {
    {Aggregation::kMean, kMean, &Make<kMean>},
    {Aggregation::kSum, kSum, &Make<kSum>},
    {Aggregation::kCount, kCount, &Make<kCount>, &Make<kSum>},
    {Aggregation::kMin, kMin, &Make<kMin>},
    {Aggregation::kMax, kMax, &Make<kMax>},
    {Aggregation::kStd, kStd, &Make<kStd>},
    {Aggregation::kVar, kVar, &Make<kVar>},
    {Aggregation::kMedian, kMedian, &Make<kMedian>},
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
