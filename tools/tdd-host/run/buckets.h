// Fixed buckets of one width for --buckets: the bucket that a time falls
// in, and where a bucket starts.
#ifndef TDD_HOST_BUCKETS_H_
#define TDD_HOST_BUCKETS_H_

#include <cstdint>

#include "time_ticks.h"
#include "time_zone.h"

namespace tdd::host {

class BucketGrid {
 public:
  // Buckets of /*in*/ width_ticks ticks of /*in*/ ticks end to end from the
  // epoch; for a counted column (ISO times, epoch counts) with a valid
  // /*in*/ zone, from the zone's midnights: a width of whole days spans its
  // days' local hours (23 or 25 at a clock change), a width that divides a
  // day runs end to end from the midnight before a series' first time.
  BucketGrid(std::int64_t width_ticks, const TimeTicks& ticks, bool counted, const ZoneClock& zone);

  // Where a series' buckets start, for its first time /*in*/ first (ticks
  // after /*in*/ origin_us, a bucket's start on the grid from the epoch):
  // with a zone and a width that divides a day, at the zone's midnight
  // before it, and every width after; otherwise on that grid. Answers the
  // shift from that grid in ticks, for IndexOf and StartOf.
  double ShiftFor(double first, std::int64_t origin_us);
  // The bucket of time t, counted in ticks after origin_us.
  double IndexOf(double t, double shift, std::int64_t origin_us);
  // Where bucket /*in*/ index starts, in ticks after origin_us.
  double StartOf(double index, double shift, std::int64_t origin_us);

 private:
  double width_;
  std::int64_t tick_us_;
  std::int64_t Micros(double t, std::int64_t origin_us) const;

  std::int64_t width_us_;
  std::int64_t days_ = 0;  // the width in the zone's days; 0: from the epoch
  ZoneClock zone_;         // its own, for its cache
};

}  // namespace tdd::host

#endif  // TDD_HOST_BUCKETS_H_
