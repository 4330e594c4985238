// The time column: numbers, or ISO 8601 dates and date-times counted in
// ticks for the windows; and times written back in the input's form.
#ifndef TDD_HOST_TIME_CODEC_H_
#define TDD_HOST_TIME_CODEC_H_

#include <cstdint>
#include <string_view>

#include "iso_time.h"
#include "time_ticks.h"

namespace tdd::host {

// Whether a time cell has the shape of an ISO date: a column whose first
// time has it is read as ISO times.
bool LooksLikeIsoDate(std::string_view cell);

class TimeCodec {
 public:
  // A column of ISO dates and date-times (iso), which become /*in*/ ticks
  // after an origin that the first one fixes, or of numbers, taken as they
  // are.
  TimeCodec(const TimeTicks& ticks, bool iso) : ticks_(ticks), iso_(iso) {}

  // Parses one time cell of the column's form into /*out*/ out. Answers
  // null, or why the cell is no time.
  const char* Parse(std::string_view cell, double* out);

  // Writes t in the column's form at out and answers the end: a number in
  // its shortest round-trip text; an ISO time in UTC, as a date when the
  // column held dates and t is a midnight, with Z when the column had zones,
  // exactly the time read (to the microsecond) that t was made from.
  // out has room for kMaxTimeLength characters.
  static constexpr int kMaxTimeLength = 48;
  char* Format(double t, char* out) const;

  bool is_iso() const { return iso_; }

  // What the column's first ISO time fixed, for a run that goes on from a
  // saved one: its times are then counted and written as that run's were.
  struct Origin {
    bool fixed = false;
    std::int64_t micros = 0;
    bool date_only = false;
    bool zoned = false;
  };
  Origin origin() const { return Origin{have_origin_, origin_us_, date_only_, zoned_}; }
  void set_origin(const Origin& origin) {
    have_origin_ = origin.fixed;
    origin_us_ = origin.micros;
    date_only_ = origin.date_only;
    zoned_ = origin.zoned;
  }
  // Seconds since the epoch for an ISO column, t itself otherwise.
  double AxisValue(double t) const {
    return is_iso()
               ? (static_cast<double>(origin_us_) + t * static_cast<double>(ticks_.tick_us)) * 1e-6
               : t;
  }

 private:
  double Ticks(const IsoTime& time) const {
    return ToTicks(ToMicros(time) - origin_us_, ticks_.tick_us);
  }

  TimeTicks ticks_;
  bool iso_;
  bool have_origin_ = false;
  std::int64_t origin_us_ = 0;
  bool date_only_ = false;
  bool zoned_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TIME_CODEC_H_
