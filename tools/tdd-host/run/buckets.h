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
  // /*in*/ zone and a width of whole days, from the zone's midnights, so
  // that a bucket spans its days' local hours, 23 or 25 at a clock change.
  BucketGrid(std::int64_t width_ticks, const TimeTicks& ticks, bool counted, const ZoneClock& zone);

  // The bucket of time t, counted in ticks after /*in*/ origin_us, which a
  // grid from the epoch needs to be a bucket's start.
  double IndexOf(double t, std::int64_t origin_us);
  // Where bucket /*in*/ index starts, in ticks after origin_us.
  double StartOf(double index, std::int64_t origin_us);

 private:
  double width_;
  std::int64_t tick_us_;
  std::int64_t days_ = 0;  // the width in the zone's days; 0: from the epoch
  ZoneClock zone_;         // its own, for its cache
};

}  // namespace tdd::host

#endif  // TDD_HOST_BUCKETS_H_
