#include "buckets.h"

#include <cmath>

namespace tdd::host {
namespace {

constexpr std::int64_t kMicrosPerDay = 86400000000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

BucketGrid::BucketGrid(std::int64_t width_ticks, const TimeTicks& ticks, bool counted,
                       const ZoneClock& zone)
    : width_(static_cast<double>(width_ticks)), tick_us_(ticks.tick_us), zone_(zone) {
  const std::int64_t width_us = width_ticks * ticks.tick_us;
  if (counted && zone.valid() && width_us % kMicrosPerDay == 0) days_ = width_us / kMicrosPerDay;
}

double BucketGrid::IndexOf(double t, std::int64_t origin_us) {
  if (days_ == 0) {
    // The quotient rounded to a double may land on the next whole number:
    // the products, exact for the times a column holds, settle it.
    double index = std::floor(t / width_);
    if (index * width_ > t) {
      index -= 1;
    } else if ((index + 1) * width_ <= t) {
      index += 1;
    }
    return index;
  }
  const std::int64_t micros = origin_us + static_cast<std::int64_t>(std::floor(t)) * tick_us_;
  const std::int64_t utc = FloorDiv(micros, 1000000);
  const std::int64_t local_day = FloorDiv(utc + zone_.OffsetAt(utc), 86400);
  return static_cast<double>(FloorDiv(local_day, days_));
}

double BucketGrid::StartOf(double index, std::int64_t origin_us) {
  if (days_ == 0) return index * width_;
  const std::int64_t local = static_cast<std::int64_t>(index) * days_ * 86400;
  const std::int64_t utc = zone_.FirstAtOrAfter(local);
  return ToTicks(utc * 1000000 - origin_us, tick_us_);
}

}  // namespace tdd::host
