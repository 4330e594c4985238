/*
 * Turns times into bucket numbers and back, on one of two grids. With days_ at 0 a bucket is a
 * plain division of ticks, moved by a shift; otherwise it is a group of local days in the zone.
 * The shift from ShiftFor must go unchanged to both IndexOf and StartOf.
 */
#include "buckets.h"

#include <cmath>

namespace tdd::host {
namespace {

constexpr std::int64_t kMicrosPerDay = 86400000000;

// Rounds down where plain division rounds towards zero, so times before the epoch keep their own
// bucket: -1 by 86400 gives -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

BucketGrid::BucketGrid(std::int64_t width_ticks, const TimeTicks& ticks, bool counted,
                       const ZoneClock& zone)
    : width_(static_cast<double>(width_ticks)),
      tick_us_(ticks.tick_us),
      width_us_(width_ticks * ticks.tick_us),
      zone_(counted ? zone : ZoneClock()) {
  if (zone_.valid() && width_us_ % kMicrosPerDay == 0) days_ = width_us_ / kMicrosPerDay;
}

std::int64_t BucketGrid::Micros(double t, std::int64_t origin_us) const {
  return origin_us + static_cast<std::int64_t>(std::floor(t)) * tick_us_;
}

double BucketGrid::ShiftFor(double first, std::int64_t origin_us) {
  if (!zone_.valid() || days_ != 0 || kMicrosPerDay % width_us_ != 0) return 0;
  const std::int64_t utc = FloorDiv(Micros(first, origin_us), 1000000);
  const std::int64_t midnight = FloorDiv(utc + zone_.OffsetAt(utc), 86400) * 86400;
  const std::int64_t start_us = zone_.FirstAtOrAfter(midnight) * 1000000 - origin_us;
  // Keeps only what is left after whole widths: a start 22 hours after the origin with 6-hour
  // buckets gives a shift of 4 hours.
  return ToTicks(start_us - FloorDiv(start_us, width_us_) * width_us_, tick_us_);
}

double BucketGrid::IndexOf(double t, double shift, std::int64_t origin_us) {
  if (days_ == 0) {
    // The quotient rounded to a double may land on the next whole number:
    // the products, exact for the times a column holds, settle it.
    const double from = t - shift;
    double index = std::floor(from / width_);
    if (index * width_ > from) {
      index -= 1;
    } else if ((index + 1) * width_ <= from) {
      index += 1;
    }
    return index;
  }
  const std::int64_t utc = FloorDiv(Micros(t, origin_us), 1000000);
  const std::int64_t local_day = FloorDiv(utc + zone_.OffsetAt(utc), 86400);
  // With a width of 7 days, local day 10 is in bucket 1 and day -1 in bucket -1.
  return static_cast<double>(FloorDiv(local_day, days_));
}

double BucketGrid::StartOf(double index, double shift, std::int64_t origin_us) {
  if (days_ == 0) return index * width_ + shift;
  const std::int64_t local = static_cast<std::int64_t>(index) * days_ * 86400;
  const std::int64_t utc = zone_.FirstAtOrAfter(local);
  return ToTicks(utc * 1000000 - origin_us, tick_us_);
}

}  // namespace tdd::host
