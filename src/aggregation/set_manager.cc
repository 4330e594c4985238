#include "aggregation/set_manager.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace tdd::sets {
namespace {

struct CountPolicy : Plain {
  using Tally = CountTally;
  bool Result(Tally& tally, double* value) const {
    *value = static_cast<double>(tally.count());
    return true;
  }
};

template <class Better>
struct ExtremePolicy : Plain {
  using Tally = ExtremeTally<Better>;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() == 0) return false;
    *value = tally.Extreme();
    return true;
  }
};

struct VarPolicy : Plain {
  using Tally = VarianceTally;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() < 2) return false;
    *value = tally.Variance();
    return true;
  }
};

struct StdPolicy : Plain {
  using Tally = VarianceTally;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() < 2) return false;
    *value = tally.StandardDeviation();
    return true;
  }
};

// Whether text is a plain decimal, digits with at most one point between
// digits, no greater than bound (a whole number).
bool DecimalAtMost(std::string_view text, std::string_view bound) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return false;
  std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() != bound.size()) return significant.size() < bound.size();
  if (significant != bound) return significant < bound;
  return fraction.find_first_not_of('0') == std::string_view::npos;
}

// The q of a quantile's name: "pN" for the N-th percentile (0 <= N <= 100)
// or "qX" for the quantile X (0 <= X <= 1), plain decimals; the double
// nearest the decimal, so that p99.9 and q0.999 are one q. False for any
// other name.
bool QuantileOf(const char* name, double* q) {
  const std::string_view text(name);
  if (text.size() < 2 || (text[0] != 'p' && text[0] != 'q')) return false;
  const bool percent = text[0] == 'p';
  const std::string_view number = text.substr(1);
  if (!DecimalAtMost(number, percent ? "100" : "1")) return false;
  // from_chars rounds correctly and reads the point whatever the host's
  // locale.
  const std::string decimal = std::string(number) + (percent ? "e-2" : "");
  return std::from_chars(decimal.data(), decimal.data() + decimal.size(), *q).ec == std::errc();
}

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
  double q = 0.0;
  if (!QuantileOf(name, &q)) return nullptr;
  return new (std::nothrow)
      SetManager<QuantilePolicy>(element_count, kSetQuantileManKind, QuantilePolicy{q});
}

}  // namespace tdd::sets
