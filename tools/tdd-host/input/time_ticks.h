// How ISO times are counted for the windows: whole ticks of a fixed length
// since an origin near the first time, so that every time, width, period and
// grid point is an integer that a double holds exactly, and every time
// written back is the one that was read.
#ifndef TDD_HOST_TIME_TICKS_H_
#define TDD_HOST_TIME_TICKS_H_

#include <cstdint>
#include <vector>

#include "iso_time.h"
#include "options.h"

namespace tdd::host {

struct TimeTicks {
  std::int64_t tick_us = 1;   // microseconds in one tick
  std::int64_t per_unit = 1;  // ticks in one time unit (--unit)
  // The origin is a whole number of this many ticks after the epoch, so that
  // every child window's period grid falls where it would from the epoch;
  // 0 when no such origin is close enough, and the origin is the epoch.
  std::int64_t grid = 1;
};

// The finest tick of 1 us, 10 us, ..., 1 s, 1 min, 1 h, 1 d (no longer than
// the unit and dividing it) at which every width and period of /*in*/
// chain, counted in units of unit_us microseconds, is at most INT32_MAX
// ticks. The unit itself always is such a tick, since widths and periods
// are 32-bit counts of units.
TimeTicks ChooseTimeTicks(const std::vector<WindowSpec>& chain, std::int64_t unit_us);

// A time as microseconds since the epoch, a finer fraction rounded to the
// nearest microsecond (halves up), and back.
std::int64_t ToMicros(const IsoTime& time);
IsoTime FromMicros(std::int64_t micros);

// The origin, in microseconds since the epoch, for an input whose first time
// is first_micros: the latest grid point at or before it.
std::int64_t OriginFor(std::int64_t first_micros, const TimeTicks& ticks);

// A time offset_micros after the origin, in ticks: exact whenever the offset
// is a whole number of ticks within 2^53 of them; otherwise the nearest double
// to its fractional count.
double ToTicks(std::int64_t offset_micros, std::int64_t tick_us);

// The offset in microseconds that ToTicks made t from: exact for every t it
// answered (offsets within 2^53 ticks, and fractional ones within 2^52 us).
// Answers false, leaving /*out*/ offset_micros, for a t that no offset within
// the range of 64-bit microseconds gives.
bool FromTicks(double t, std::int64_t tick_us, std::int64_t* offset_micros);

}  // namespace tdd::host

#endif  // TDD_HOST_TIME_TICKS_H_
