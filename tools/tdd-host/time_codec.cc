#include "time_codec.h"

#include <cmath>

#include "csv_input.h"
#include "output.h"

namespace tdd::host {
namespace {

// Beyond this many seconds from the epoch a time is no calendar date that an
// input could have held; such a time is written as a number.
constexpr double kMaxCalendarSeconds = 4e11;

bool LooksLikeIsoDate(std::string_view cell) {
  return cell.size() >= 10 && cell[4] == '-' && cell[7] == '-';
}

}  // namespace

const char* TimeCodec::Parse(std::string_view cell, double* out) {
  if (cell.empty()) return "empty";
  if (form_ == Form::kUnknown) {
    form_ = LooksLikeIsoDate(cell) ? Form::kIso : Form::kNumber;
    if (form_ == Form::kIso) {
      IsoTime time;
      if (const char* reason = ParseIsoTime(cell, &time)) {
        form_ = Form::kUnknown;
        return reason;
      }
      date_only_ = time.date_only;
      zoned_ = time.zoned;
      *out = ToUnits(time, unit_seconds_);
      return nullptr;
    }
  }
  if (form_ == Form::kNumber) {
    if (const char* reason = ParseNumber(cell, out)) {
      if (LooksLikeIsoDate(cell)) return "an ISO time, but the first time was a number";
      return reason;
    }
    return nullptr;
  }
  IsoTime time;
  if (const char* reason = ParseIsoTime(cell, &time)) return reason;
  *out = ToUnits(time, unit_seconds_);
  return nullptr;
}

char* TimeCodec::Format(double t, char* out) const {
  if (form_ != Form::kIso ||
      !(std::fabs(t * static_cast<double>(unit_seconds_)) < kMaxCalendarSeconds)) {
    return WriteDouble(t, out);
  }
  return FormatIsoTime(FromUnits(t, unit_seconds_), date_only_, zoned_, out);
}

}  // namespace tdd::host
