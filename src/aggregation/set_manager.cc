#include "aggregation/set_manager.h"

#include <cstring>

namespace tdd::sets {
namespace {

struct MeanPolicy {
  using Tally = SumTally;
  static bool Result(Tally& tally, double* value) {
    if (tally.count() == 0) return false;
    *value = tally.Mean();
    return true;
  }
};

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
    *value = tally.StandardDeviation();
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

template <class Policy>
FactoryManager* Make(int element_count, int kind) {
  return new (std::nothrow) SetManager<Policy>(element_count, kind);
}

struct Named {
  const char* name;
  FactoryManager* (*make)(int element_count, int kind);
  int kind;
};

constexpr Named kManagers[] = {
    {"mean", &Make<MeanPolicy>, kSetMeanManKind},
    {"sum", &Make<SumPolicy>, kSetSumManKind},
    {"count", &Make<CountPolicy>, kSetCountManKind},
    {"min", &Make<ExtremePolicy<std::less<double>>>, kSetMinManKind},
    {"max", &Make<ExtremePolicy<std::greater<double>>>, kSetMaxManKind},
    {"var", &Make<VarPolicy>, kSetVarManKind},
    {"std", &Make<StdPolicy>, kSetStdManKind},
    {"median", &Make<MedianPolicy>, kSetMedianManKind},
};

}  // namespace

FactoryManager* MakeSetManager(const char* name, int element_count) {
  if (name == nullptr || element_count < 0) return nullptr;
  for (const Named& named : kManagers) {
    if (std::strcmp(name, named.name) == 0) return named.make(element_count, named.kind);
  }
  return nullptr;
}

}  // namespace tdd::sets
