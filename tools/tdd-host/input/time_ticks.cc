#include "time_ticks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

namespace tdd::host {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// An origin further than this many ticks before the first time would eat
// into the 2^53 ticks that a double counts exactly; beyond it the origin is
// the epoch. 2^43 leaves 285 years of microseconds after the first time.
constexpr std::int64_t kMaxGridTicks = std::int64_t{1} << 43;
// Every integer below this is a double.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The least common multiple of the child windows' periods in ticks, or 0
// when it exceeds kMaxGridTicks.
std::int64_t GridOf(const std::vector<WindowSpec>& chain, std::int64_t per_unit) {
  std::int64_t grid = 1;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::int64_t period = chain[i].period * per_unit;
    const std::int64_t factor = grid / std::gcd(grid, period);
    if (factor > kMaxGridTicks / period) return 0;
    grid = factor * period;
  }
  return grid;
}

}  // namespace

TimeTicks ChooseTimeTicks(const std::vector<WindowSpec>& chain, std::int64_t unit_us) {
  static constexpr std::int64_t kLadder[] = {1,
                                             10,
                                             100,
                                             1000,
                                             10000,
                                             100000,
                                             kMicrosPerSecond,
                                             60 * kMicrosPerSecond,
                                             3600 * kMicrosPerSecond,
                                             86400 * kMicrosPerSecond};
  int longest = 1;
  for (const WindowSpec& window : chain) longest = std::max({longest, window.width, window.period});
  TimeTicks ticks;
  ticks.tick_us = unit_us;
  for (std::int64_t tick : kLadder) {
    if (tick > unit_us || unit_us % tick != 0) break;
    if (longest <= INT32_MAX / (unit_us / tick)) {
      ticks.tick_us = tick;
      break;
    }
  }
  ticks.per_unit = unit_us / ticks.tick_us;
  ticks.grid = GridOf(chain, ticks.per_unit);
  if (ticks.grid > INT64_MAX / ticks.tick_us) ticks.grid = 0;
  return ticks;
}

std::int64_t ToMicros(const IsoTime& time) {
  return time.seconds * kMicrosPerSecond + (time.nanos + 500) / 1000;
}

IsoTime FromMicros(std::int64_t micros) {
  IsoTime time;
  time.seconds = FloorDiv(micros, kMicrosPerSecond);
  time.nanos = static_cast<std::int32_t>((micros - time.seconds * kMicrosPerSecond) * 1000);
  return time;
}

std::int64_t OriginFor(std::int64_t first_micros, const TimeTicks& ticks) {
  if (ticks.grid == 0) return 0;
  const std::int64_t step = ticks.grid * ticks.tick_us;
  return FloorDiv(first_micros, step) * step;
}

double ToTicks(std::int64_t offset_micros, std::int64_t tick_us) {
  // Both exact in a double: one correctly rounded division, exact for a
  // whole number of ticks, and cheaper than dividing integers.
  if (offset_micros < kExactInDouble && offset_micros > -kExactInDouble)
    return static_cast<double>(offset_micros) / static_cast<double>(tick_us);
  const std::int64_t whole = FloorDiv(offset_micros, tick_us);
  const std::int64_t rest = offset_micros - whole * tick_us;
  if (rest == 0) return static_cast<double>(whole);
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(tick_us);
}

bool FromTicks(double t, std::int64_t tick_us, std::int64_t* offset_micros) {
  if (!(std::fabs(t) < 0x1p62)) return false;
  const double whole = std::floor(t);
  std::int64_t base = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(whole), tick_us, &base)) return false;
  const double fraction = t - whole;  // exact
  if (fraction == 0) {
    *offset_micros = base;
    return true;
  }
  // The nearest whole microsecond, or a neighbour of it where the double
  // rounded the fraction that far.
  const std::int64_t rest = std::llround(fraction * static_cast<double>(tick_us));
  for (std::int64_t candidate : {rest, rest - 1, rest + 1}) {
    std::int64_t offset = 0;
    if (__builtin_add_overflow(base, candidate, &offset)) continue;
    if (ToTicks(offset, tick_us) == t) {
      *offset_micros = offset;
      return true;
    }
  }
  if (__builtin_add_overflow(base, rest, offset_micros)) return false;
  return true;
}

}  // namespace tdd::host
