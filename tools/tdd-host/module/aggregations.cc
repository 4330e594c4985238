/*
 * Checks the text of --agg against a fixed list of names and two parametrised forms, and has the
 * module make the matching managers. ParseAggregations cuts the text at commas and passes each
 * piece to FindAggregation, which leaves the number of a "p" or "q" name to DecimalAtMost. The
 * choices found carry names only; MakeManager later turns such a name into a manager that its
 * pointer destroys through the factory that made it.
 */
#include "aggregations.h"

#include "tdd/set_aggregation.h"

namespace tdd::host {
namespace {

constexpr const char* kNamed[] = {"mean", "sum", "count", "min", "max", "std", "var", "median"};

// Whether text is a plain decimal (digits, at most one point between
// digits) no greater than the whole number bound, as the module's factory
// reads a quantile's.
bool DecimalAtMost(std::string_view text, std::string_view bound) {
  // The comparison works on the digits as text, so no length of number overflows or rounds. For
  // "100.0" against "100" the whole parts match and the fraction is all zeros, so it passes;
  // "100.5" fails on its fraction.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return false;
  // Leading zeros go first, so that length alone can rank two numbers: "007" becomes "7", and "0"
  // becomes empty, shorter than either bound.
  const std::string_view significant =
      whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() != bound.size()) return significant.size() < bound.size();
  if (significant != bound) return significant < bound;
  return fraction.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::span<const char* const> NamedAggregations() { return kNamed; }

bool FindAggregation(std::string_view name, AggregationChoice* choice) {
  bool known = false;
  for (const char* named : kNamed) known = known || name == named;
  if (!known && name.size() >= 2 && (name[0] == 'p' || name[0] == 'q')) {
    known = DecimalAtMost(name.substr(1), name[0] == 'p' ? "100" : "1");
  }
  if (!known) return false;
  // A count level fed with aggregates sums the counts it receives, so that
  // it counts the underlying values.
  *choice = AggregationChoice{std::string(name), name == "count" ? "sum" : ""};
  return true;
}

bool ParseAggregations(std::string_view text, std::vector<AggregationChoice>* choices,
                       std::string* error) {
  std::vector<AggregationChoice> parsed;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is huge and substr stops at the end of the text. An empty
    // text or a trailing comma gives an empty name, which FindAggregation refuses.
    const std::string_view name = text.substr(start, comma - start);
    AggregationChoice choice;
    if (!FindAggregation(name, &choice)) {
      *error = "--agg must be one of";
      for (const char* named : kNamed) {
        *error += std::string(named == kNamed[0] ? " " : "|") + named;
      }
      *error += "|pN (0 <= N <= 100)|qX (0 <= X <= 1), or several joined by commas, not \"" +
                std::string(name) + "\"";
      return false;
    }
    for (const AggregationChoice& before : parsed) {
      if (before.name == choice.name) {
        *error = "--agg names \"" + choice.name + "\" twice";
        return false;
      }
    }
    // Tested before the push, so the 64th name is still taken and the 65th refused. The caller's
    // choices are written only after the loop, and stay untouched on failure.
    if (parsed.size() == kMaxAggregations) {
      *error = "--agg takes at most " + std::to_string(kMaxAggregations) + " aggregations";
      return false;
    }
    parsed.push_back(std::move(choice));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  *choices = std::move(parsed);
  return true;
}

std::string AggregationsText(const std::vector<AggregationChoice>& choices) {
  std::string text;
  for (const AggregationChoice& choice : choices) text += (text.empty() ? "" : ",") + choice.name;
  return text;
}

ManagerPtr MakeManager(YKTDDFactory* factory, const std::string& name, int element_count) {
  YKTDDManagerFactory* managers = tdd_set::FindManagerFactory(factory);
  // A null ManagerPtr never calls its ManagerEnd, so the factory left null there does no harm.
  if (managers == nullptr) return nullptr;
  return ManagerPtr(managers->CreateManager(name.c_str(), element_count), ManagerEnd{managers});
}

}  // namespace tdd::host
