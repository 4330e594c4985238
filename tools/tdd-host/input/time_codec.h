// The time column: numbers, epoch counts or ISO 8601 dates and date-times
// counted in ticks for the windows; and times written back in the input's
// form.
#ifndef TDD_HOST_TIME_CODEC_H_
#define TDD_HOST_TIME_CODEC_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "iso_time.h"
#include "time_ticks.h"
#include "time_zone.h"

namespace tdd::host {

// Whether a time cell has the shape of an ISO date: a column whose first
// time has it is read as ISO times.
bool LooksLikeIsoDate(std::string_view cell);

// What the command line says of the times besides their column's form.
struct TimeSetting {
  // Numbers are counts of this many nanoseconds since the epoch (--epoch);
  // 0: numbers are used as they are.
  std::int64_t epoch_ns = 0;
  // ISO times without an offset are local times of this zone, and times
  // are written in it (--tz); none: UTC.
  ZoneClock zone;
};

class TimeCodec {
 public:
  // A column of ISO dates and date-times (iso), or of numbers: counts since
  // the epoch with setting.epoch_ns, otherwise taken as they are. ISO times
  // and epoch counts become /*in*/ ticks after an origin that the first one
  // fixes.
  TimeCodec(const TimeTicks& ticks, bool iso, TimeSetting setting = TimeSetting())
      : ticks_(ticks), iso_(iso), setting_(std::move(setting)) {}

  // Parses one time cell of the column's form into /*out*/ out. Answers
  // null, or why the cell is no time. A time whose form differs from the
  // first one's (a number or ISO, with a zone or without) is none.
  const char* Parse(std::string_view cell, double* out);

  // Writes t in the column's form at out and answers the end: a number in
  // its shortest round-trip text; an epoch count in the epoch's unit, whole
  // when the first was; an ISO time in UTC, as a date when the column held
  // dates and t is a midnight, with Z when the column had zones, exactly
  // the time read (to the microsecond) that t was made from. With a zone,
  // ISO times are its local times with their offset (+01:00), dates its
  // midnights. out has room for kMaxTimeLength characters.
  static constexpr int kMaxTimeLength = 48;
  char* Format(double t, char* out) const;

  bool is_iso() const { return iso_; }
  // Whether times are counted in ticks from an origin: ISO times and epoch
  // counts.
  bool counted() const { return iso_ || setting_.epoch_ns > 0; }

  // What the column's first time fixed, for a run that goes on from a
  // saved one: its times are then counted and written as that run's were.
  struct Origin {
    bool fixed = false;
    std::int64_t micros = 0;
    // ISO times: the first was a date. Epoch counts: it was a whole number.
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
  // Seconds since the epoch for a counted column, on the zone's clocks with
  // a zone; t itself otherwise.
  double AxisValue(double t) const;

 private:
  double Ticks(std::int64_t micros) const { return ToTicks(micros - origin_us_, ticks_.tick_us); }
  const char* ParseEpoch(std::string_view cell, std::int64_t* micros, bool* whole) const;
  char* FormatEpoch(std::int64_t micros, char* out) const;
  char* FormatZoned(std::int64_t micros, char* out) const;
  void Fix(std::int64_t micros, bool date_only, bool zoned);

  TimeTicks ticks_;
  bool iso_;
  // Its zone caches the offsets it looked up last: each thread's codec is
  // its own copy.
  mutable TimeSetting setting_;
  bool have_origin_ = false;
  std::int64_t origin_us_ = 0;
  bool date_only_ = false;
  bool zoned_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TIME_CODEC_H_
