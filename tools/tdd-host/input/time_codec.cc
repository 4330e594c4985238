#include "time_codec.h"

#include <cmath>

#include "csv_input.h"
#include "output.h"

namespace tdd::host {
namespace {

// Beyond this many microseconds from the epoch a time is no calendar date
// that an input could have held; such a time is written as a number.
constexpr std::int64_t kMaxCalendarMicros = 400000000000000000;

}  // namespace

bool LooksLikeIsoDate(std::string_view cell) {
  return cell.size() >= 10 && cell[4] == '-' && cell[7] == '-';
}

const char* TimeCodec::Parse(std::string_view cell, double* out) {
  if (cell.empty()) return "empty";
  if (!iso_) {
    if (const char* reason = ParseNumber(cell, out)) {
      if (LooksLikeIsoDate(cell)) return "an ISO time, but the first time was a number";
      return reason;
    }
    return nullptr;
  }
  IsoTime time;
  if (const char* reason = ParseIsoTime(cell, &time)) return reason;
  if (!have_origin_) {
    date_only_ = time.date_only;
    zoned_ = time.zoned;
    origin_us_ = OriginFor(ToMicros(time), ticks_);
    have_origin_ = true;
  }
  *out = Ticks(time);
  return nullptr;
}

char* TimeCodec::Format(double t, char* out) const {
  std::int64_t offset = 0;
  std::int64_t micros = 0;
  if (!iso_ || !FromTicks(t, ticks_.tick_us, &offset) ||
      __builtin_add_overflow(origin_us_, offset, &micros) ||
      !(micros < kMaxCalendarMicros && micros > -kMaxCalendarMicros)) {
    return WriteDouble(t, out);
  }
  return FormatIsoTime(FromMicros(micros), date_only_, zoned_, out);
}

}  // namespace tdd::host
