// The time column: numbers, or ISO 8601 dates and date-times converted to
// the windows' time unit; and times written back in the input's form.
#ifndef TDD_HOST_TIME_CODEC_H_
#define TDD_HOST_TIME_CODEC_H_

#include <cstdint>
#include <string_view>

#include "iso_time.h"

namespace tdd::host {

class TimeCodec {
 public:
  // ISO times become units of unit_seconds since the epoch.
  explicit TimeCodec(std::int64_t unit_seconds) : unit_seconds_(unit_seconds) {}

  // Parses one time cell into /*out*/ out. The first cell fixes the form of
  // the column: a number, or an ISO date or date-time; every later cell must
  // have the same form. Answers null, or why the cell is no time.
  const char* Parse(std::string_view cell, double* out);

  // Writes t in the column's form at out and answers the end: a number in
  // its shortest round-trip text; an ISO time in UTC, as a date when the
  // column held dates and t is a midnight, with Z when the column had zones.
  // out has room for kMaxTimeLength characters.
  static constexpr int kMaxTimeLength = 48;
  char* Format(double t, char* out) const;

  bool is_iso() const { return form_ == Form::kIso; }
  std::int64_t unit_seconds() const { return unit_seconds_; }
  // Seconds since the epoch for an ISO column, t itself otherwise.
  double AxisValue(double t) const { return is_iso() ? t * static_cast<double>(unit_seconds_) : t; }

 private:
  enum class Form { kUnknown, kNumber, kIso };

  std::int64_t unit_seconds_;
  Form form_ = Form::kUnknown;
  bool date_only_ = false;
  bool zoned_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TIME_CODEC_H_
