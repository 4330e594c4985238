// The aggregations that --agg names, and the manager that computes each.
#ifndef TDD_HOST_AGGREGATIONS_H_
#define TDD_HOST_AGGREGATIONS_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdd/manager_factory.h"
#include "tdd/tdd.h"

namespace tdd::host {

// Ends a manager through the module's manager factory that made it.
struct ManagerEnd {
  YKTDDManagerFactory* factory = nullptr;
  void operator()(ATDDMan* manager) const { factory->DestroyManager(manager); }
};
using ManagerPtr = std::unique_ptr<ATDDMan, ManagerEnd>;

// One aggregation of --agg, by the names of the module's manager factory.
struct AggregationChoice {
  std::string name;  // as --agg spells it: "mean", "p95", "q0.5"
  // For the windows fed with aggregates (below a hand-off or resampling,
  // and below those), where another aggregation continues this one: the
  // sum of counts, say. Empty: name.
  std::string below;

  const std::string& below_name() const { return below.empty() ? name : below; }
  bool operator==(const AggregationChoice&) const = default;
};

// The aggregations without a parameter, in the order that --help lists
// them; the quantiles ("pN", "qX") follow them there.
std::span<const char* const> NamedAggregations();
// The aggregation spelt /*in*/ name: one of NamedAggregations, "pN" with N a
// plain decimal from 0 to 100 or "qX" with X one from 0 to 1; false for
// any other name.
bool FindAggregation(std::string_view name, AggregationChoice* choice);
// The most aggregations that --agg takes: each is a chain of windows for
// every series.
inline constexpr std::size_t kMaxAggregations = 64;
// Reads "A[,B...]" (each a FindAggregation name, none twice, at most
// kMaxAggregations) into /*out*/ choices; answers false and sets /*out*/
// error naming what is wrong.
bool ParseAggregations(std::string_view text, std::vector<AggregationChoice>* choices,
                       std::string* error);
// The names of /*in*/ choices joined by commas, as --agg takes them.
std::string AggregationsText(const std::vector<AggregationChoice>& choices);

// A manager of the module's for the aggregation /*in*/ name, with
// aggregates of element_count elements, through the manager factory that a
// window of the module that /*in*/ factory belongs to answers; null when
// the module makes none.
ManagerPtr MakeManager(YKTDDFactory* factory, const std::string& name, int element_count);

}  // namespace tdd::host

#endif  // TDD_HOST_AGGREGATIONS_H_
