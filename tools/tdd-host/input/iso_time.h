// ISO 8601 dates and date-times, read into seconds since the epoch and
// written back.
#ifndef TDD_HOST_ISO_TIME_H_
#define TDD_HOST_ISO_TIME_H_

#include <cstdint>
#include <string_view>

namespace tdd::host {

// A point in time, in UTC.
struct IsoTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;    // 0 to 999999999, after seconds
  bool date_only = false;    // read from a date without a time of day
  bool zoned = false;        // read with Z or an offset
};

// Reads YYYY-MM-DD, optionally followed by T (or t, or one space) and
// hh:mm[:ss[.fraction]], optionally followed by Z or an offset +hh[:mm] /
// -hh[:mm]. A time without zone is UTC. Answers null on success, otherwise
// a reason and leaves out unchanged.
const char* ParseIsoTime(std::string_view text, IsoTime* out);

// Writes the time as YYYY-MM-DD when date_form is set and it is a midnight,
// otherwise as YYYY-MM-DDThh:mm:ss with as many fraction digits as it needs,
// then Z when zoned. Answers the end of what was written; out has room for
// kMaxIsoTimeLength characters.
inline constexpr int kMaxIsoTimeLength = 48;
char* FormatIsoTime(const IsoTime& time, bool date_form, bool zoned, char* out);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t* year, int* month, int* day);

}  // namespace tdd::host

#endif  // TDD_HOST_ISO_TIME_H_
