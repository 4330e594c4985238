/*
 * Converts time cells to the doubles that the windows count in, and back to text. Parse takes an
 * ISO time or epoch count to UTC microseconds and then to ticks after an origin; plain numbers
 * pass through. The first time that parses fixes the origin and form, which Format and AxisValue
 * read, so for a counted column a Parse or set_origin has to come before them.
 */
#include "time_codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "csv_input.h"
#include "output.h"

namespace tdd::host {
namespace {

// Beyond this many microseconds from the epoch a time is no calendar date
// that an input could have held; such a time is written as a number.
constexpr std::int64_t kMaxCalendarMicros = 400000000000000000;

// Rounds toward minus infinity, where the / operator rounds toward zero: -1500 by 1000 gives -2,
// not -1, which keeps remainders from 0 to 999 for times before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

char* WriteInteger(std::int64_t value, char* out) {
  return std::to_chars(out, out + 24, value).ptr;
}

}  // namespace

bool LooksLikeIsoDate(std::string_view cell) {
  return cell.size() >= 10 && cell[4] == '-' && cell[7] == '-';
}

// A refused cell returns before this call, so a bad first line leaves the form open for the next.
// Ticks subtracts the origin set here, so this has to run first.
void TimeCodec::Fix(std::int64_t micros, bool date_only, bool zoned) {
  date_only_ = date_only;
  zoned_ = zoned;
  origin_us_ = OriginFor(micros, ticks_);
  have_origin_ = true;
}

const char* TimeCodec::ParseEpoch(std::string_view cell, std::int64_t* micros, bool* whole) const {
  const std::int64_t unit_ns = setting_.epoch_ns;
  std::int64_t count = 0;
  // from_chars accepts no leading plus sign, so it is stepped over. Reading cell[0] relies on
  // Parse having turned away empty cells.
  const char* begin = cell.data() + (cell[0] == '+' ? 1 : 0);
  const auto result = std::from_chars(begin, cell.data() + cell.size(), count);
  if (result.ec == std::errc() && result.ptr == cell.data() + cell.size()) {
    *whole = true;
    if (unit_ns >= 1000) {
      if (__builtin_mul_overflow(count, unit_ns / 1000, micros) ||
          !(*micros<kMaxCalendarMicros&& * micros> - kMaxCalendarMicros))
        return "too far from the epoch for a time";
      return nullptr;
    }
    // Nanoseconds: the nearest microsecond, halves up, as ISO fractions.
    *micros = FloorDiv(count, 1000) + (count - FloorDiv(count, 1000) * 1000 >= 500 ? 1 : 0);
    // Here 1500 gives 2 and -1500 gives -1: floor -2 with 500 left over, which rounds up.
    return nullptr;
  }
  double value = 0;
  if (const char* reason = ParseNumber(cell, &value)) return reason;
  *whole = false;
  const double scaled = std::round(value * (static_cast<double>(unit_ns) / 1000.0));
  // Negated so that NaN is refused too, before the cast to an integer.
  if (!(std::fabs(scaled) < static_cast<double>(kMaxCalendarMicros)))
    return "too far from the epoch for a time";
  *micros = static_cast<std::int64_t>(scaled);
  return nullptr;
}

const char* TimeCodec::Parse(std::string_view cell, double* out) {
  if (cell.empty()) return "empty";
  if (!iso_) {
    if (setting_.epoch_ns > 0) {
      std::int64_t micros = 0;
      bool whole = false;
      if (const char* reason = ParseEpoch(cell, &micros, &whole)) {
        if (LooksLikeIsoDate(cell)) return "an ISO time, but the first time was a number";
        return reason;
      }
      if (!have_origin_) Fix(micros, whole, false);
      *out = Ticks(micros);
      return nullptr;
    }
    if (const char* reason = ParseNumber(cell, out)) {
      if (LooksLikeIsoDate(cell)) return "an ISO time, but the first time was a number";
      return reason;
    }
    return nullptr;
  }
  IsoTime time;
  if (const char* reason = ParseIsoTime(cell, &time)) return reason;
  if (setting_.zone.valid() && !time.zoned && !setting_.zone.ToUtc(time.seconds, &time.seconds)) {
    return "a local time that a clock change of --tz skips";
  }
  const std::int64_t micros = ToMicros(time);
  if (!have_origin_) {
    Fix(micros, time.date_only, time.zoned);
  } else if (time.zoned != zoned_) {
    // Dates and date-times mix (a date is its midnight); zones do not, as
    // an unzoned time is a local one.
    return zoned_ ? "a time without a zone, but the first time had one"
                  : "a time with a zone, but the first time had none";
  }
  *out = Ticks(micros);
  return nullptr;
}

char* TimeCodec::FormatEpoch(std::int64_t micros, char* out) const {
  const std::int64_t unit_ns = setting_.epoch_ns;
  if (date_only_) {
    std::int64_t count = 0;
    if (unit_ns < 1000) {
      if (!__builtin_mul_overflow(micros, 1000 / unit_ns, &count)) return WriteInteger(count, out);
    } else if (micros % (unit_ns / 1000) == 0) {
      return WriteInteger(micros / (unit_ns / 1000), out);
    }
  }
  // Reached when the first count was not whole, or when this time is not whole in the unit:
  // 1500000 microseconds in seconds are written as 1.5.
  return WriteDouble(static_cast<double>(micros) * (1000.0 / static_cast<double>(unit_ns)), out);
}

char* TimeCodec::FormatZoned(std::int64_t micros, char* out) const {
  IsoTime local = FromMicros(micros);
  const std::int64_t offset = setting_.zone.OffsetAt(local.seconds);
  local.seconds += offset;
  // The zone flag is false because the offset, already added to local.seconds, is appended by hand
  // below.
  char* at = FormatIsoTime(local, date_only_, false, out);
  // A date is a local midnight, and reads back as one with the zone.
  if (date_only_ && at - out == 10) return at;
  // An offset of -12600 seconds is 210 minutes, written as -03:30.
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  *at++ = offset < 0 ? '-' : '+';
  *at++ = static_cast<char>('0' + minutes / 600);
  *at++ = static_cast<char>('0' + minutes / 60 % 10);
  *at++ = ':';
  *at++ = static_cast<char>('0' + minutes % 60 / 10);
  *at++ = static_cast<char>('0' + minutes % 10);
  return at;
}

char* TimeCodec::Format(double t, char* out) const {
  std::int64_t offset = 0;
  std::int64_t micros = 0;
  // FromTicks has to fill offset before it is added to the origin. A time that fails one of these
  // tests is written as a plain number.
  if (!counted() || !FromTicks(t, ticks_.tick_us, &offset) ||
      __builtin_add_overflow(origin_us_, offset, &micros) ||
      !(micros < kMaxCalendarMicros && micros > -kMaxCalendarMicros)) {
    return WriteDouble(t, out);
  }
  if (!iso_) return FormatEpoch(micros, out);
  if (setting_.zone.valid()) return FormatZoned(micros, out);
  return FormatIsoTime(FromMicros(micros), date_only_, zoned_, out);
}

double TimeCodec::AxisValue(double t) const {
  if (!counted()) return t;
  const double seconds =
      (static_cast<double>(origin_us_) + t * static_cast<double>(ticks_.tick_us)) * 1e-6;
  if (!setting_.zone.valid() || !(std::fabs(seconds) < 1e15)) return seconds;
  // The bound above keeps this cast in range and turns away NaN; floor puts -0.5 in second -1,
  // where truncation would give 0.
  return seconds + static_cast<double>(
                       setting_.zone.OffsetAt(static_cast<std::int64_t>(std::floor(seconds))));
}

}  // namespace tdd::host
