/*
 * Turns ISO 8601 text into UTC seconds and nanoseconds, and back. ParseIsoTime first tries a
 * reader for the plain 19-character form, then falls back to reading field by field, which also
 * finds the reason for a refusal. Both directions go through a count of days from 1970-01-01. The
 * plain reader and FormatIsoTime each keep the last day they converted in a thread_local, so
 * threads share no state.
 */
#include "iso_time.h"

#include <cstring>

namespace tdd::host {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads exactly n digits at text[*at], advancing *at; false if they are not there.
bool ReadDigits(std::string_view text, std::size_t* at, int n, int* value) {
  // The callers keep *at within the text, so this unsigned subtraction cannot wrap.
  if (text.size() - *at < static_cast<std::size_t>(n)) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += n;
  *value = v;
  return true;
}

bool IsLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Rounds down where / rounds toward zero: -1 / 86400 gives -1, not 0, which puts a time just
// before 1970 on the day before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Fills from the last place back, so short values get leading zeros: 5 in width 3 is "005". The
// value must not be negative.
char* WriteDigits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "00" to "99", so that a field of two digits is one copy.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes value, from 0 to 99, as two digits.
char* WriteTwoDigits(char* out, std::int64_t value) {
  std::memcpy(out, kDigitPairs + 2 * value, 2);
  return out + 2;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // The year is counted from 1 March, which puts the leap day at its end; January and February
  // belong to the year before.
  year -= month <= 2;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  // With months counted from March, (153 * m + 2) / 5 is the number of days before month m: 0, 31,
  // 61, 92 and so on.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t* year, int* month, int* day) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days passed so far, so that 365 divides into whole years. The last term
  // keeps the era's final day, 146096, in year 399 instead of 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula: day 306 gives 1532 / 153 = 10, which is January, and the year then
  // goes up by one.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = year_of_era + era * 400 + (*month <= 2);
}

namespace {

// Reads text of the form YYYY-MM-DDThh:mm:ss with every field in range,
// the form of nearly every line, in one pass with no bounds to check field
// by field. Answers false, setting nothing, for any other text, which the
// general reading then reads or explains.
bool ReadPlainDateTime(std::string_view text, IsoTime* out) {
  // The size is tested first, which makes the fixed indexes here and below valid.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  constexpr int kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  int digits[14];
  for (int i = 0; i < 14; ++i) {
    // A character below '0' wraps to a large unsigned value, so one comparison refuses both sides.
    const unsigned digit = static_cast<unsigned char>(text[kDigitAt[i]]) - unsigned{'0'};
    if (digit > 9) return false;
    digits[i] = static_cast<int>(digit);
  }
  const int year = ((digits[0] * 10 + digits[1]) * 10 + digits[2]) * 10 + digits[3];
  const int month = digits[4] * 10 + digits[5];
  const int day = digits[6] * 10 + digits[7];
  const int hour = digits[8] * 10 + digits[9];
  const int minute = digits[10] * 10 + digits[11];
  const int second = digits[12] * 10 + digits[13];
  if (hour > 23 || minute > 59 || second > 59) return false;
  // Lines come in time order, most of them on the day of the line before:
  // each thread keeps the last date it checked and turned into days.
  struct LastDay {
    // This date and its 0 days are a true pair, so the cache needs no flag for being empty.
    int date = 19700101;  // year, month and day as one number
    std::int64_t days = 0;
  };
  thread_local LastDay last;
  const int date = (year * 100 + month) * 100 + day;
  // A date equal to the cached one has passed the check before. The cache is changed only after
  // the check, so an impossible date never enters it.
  if (date != last.date) {
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    last.days = DaysFromCivil(year, month, day);
    last.date = date;
  }
  IsoTime time;
  time.seconds = last.days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  *out = time;
  return true;
}

}  // namespace

const char* ParseIsoTime(std::string_view text, IsoTime* out) {
  if (ReadPlainDateTime(text, out)) return nullptr;
  std::size_t at = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(text, &at, 4, &year) || at >= text.size() || text[at++] != '-' ||
      !ReadDigits(text, &at, 2, &month) || at >= text.size() || text[at++] != '-' ||
      !ReadDigits(text, &at, 2, &day)) {
    return "not an ISO 8601 date (YYYY-MM-DD) or date-time (YYYY-MM-DDThh:mm:ss)";
  }
  if (month < 1 || month > 12) return "the month is not 01 to 12";
  // DaysInMonth indexes its table by month, so the month has to be checked first.
  if (day < 1 || day > DaysInMonth(year, month)) return "that day does not exist in its month";
  IsoTime time;
  time.seconds = DaysFromCivil(year, month, day) * kSecondsPerDay;
  if (at == text.size()) {
    time.date_only = true;
    *out = time;
    return nullptr;
  }
  const char separator = text[at++];
  if (separator != 'T' && separator != 't' && separator != ' ') {
    return "expected T and a time of day after the date";
  }
  int hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, &at, 2, &hour) || at >= text.size() || text[at++] != ':' ||
      !ReadDigits(text, &at, 2, &minute)) {
    return "expected hh:mm after the date";
  }
  if (at < text.size() && text[at] == ':') {
    ++at;
    if (!ReadDigits(text, &at, 2, &second)) return "expected two digits of seconds";
  }
  if (hour > 23) return "the hour is not 00 to 23";
  if (minute > 59) return "the minute is not 00 to 59";
  // A leap second written as 60 is refused too.
  if (second > 59) return "the second is not 00 to 59";
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    const std::size_t digits_start = at;
    std::int32_t nanos = 0;
    int scale = 100000000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // For .25 this adds 200000000 and 50000000. After nine digits scale is 0, so further ones
      // add nothing.
      nanos += (text[at] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
    }
    if (at == digits_start) return "expected digits after the decimal mark";
    time.nanos = nanos;
  }
  time.seconds += hour * 3600 + minute * 60 + second;
  if (at < text.size()) {
    const char zone = text[at++];
    if (zone == 'Z' || zone == 'z') {
      time.zoned = true;
    } else if (zone == '+' || zone == '-') {
      int offset_hours = 0, offset_minutes = 0;
      if (!ReadDigits(text, &at, 2, &offset_hours)) return "expected an offset +hh:mm or -hh:mm";
      // The minutes and their colon are optional: +05, +0530 and +05:30 are all read.
      if (at < text.size()) {
        if (text[at] == ':') ++at;
        if (!ReadDigits(text, &at, 2, &offset_minutes))
          return "expected an offset +hh:mm or -hh:mm";
      }
      if (offset_hours > 23 || offset_minutes > 59) return "the offset is out of range";
      const std::int64_t offset = offset_hours * 3600 + offset_minutes * 60;
      // A zone with + is ahead of UTC, so 12:00+02:00 becomes 10:00.
      time.seconds -= zone == '+' ? offset : -offset;
      time.zoned = true;
    } else {
      return "unexpected text after the time of day";
    }
    // out is set only after this check, so a refused text leaves it unchanged.
    if (at != text.size()) return "unexpected text after the time zone";
  }
  *out = time;
  return nullptr;
}

char* FormatIsoTime(const IsoTime& time, bool date_form, bool zoned, char* out) {
  // Rounding down keeps in_day from 0 to 86399 before 1970 too: -1 second is day -1 at 23:59:59.
  const std::int64_t days = FloorDiv(time.seconds, kSecondsPerDay);
  const std::int64_t in_day = time.seconds - days * kSecondsPerDay;
  // Rows come in time order, most of them on the day of the row before:
  // each thread keeps the last day it turned into a date.
  struct LastDate {
    std::int64_t days = 0;
    std::int64_t year = 1970;
    int month = 1, day = 1;
  };
  thread_local LastDate last;
  if (days != last.days) {
    CivilFromDays(days, &last.year, &last.month, &last.day);
    last.days = days;
  }
  // A copy, so that dropping the sign below does not change the cached year.
  std::int64_t year = last.year;
  const int month = last.month, day = last.day;
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  if (year > 9999) {
    out = WriteDigits(out, year, year > 99999 ? 6 : 5);
  } else {
    out = WriteTwoDigits(WriteTwoDigits(out, year / 100), year % 100);
  }
  *out++ = '-';
  out = WriteTwoDigits(out, month);
  *out++ = '-';
  out = WriteTwoDigits(out, day);
  // Only an exact midnight is shortened to a date; another time is written in full even with
  // date_form.
  if (date_form && in_day == 0 && time.nanos == 0) return out;
  *out++ = 'T';
  out = WriteTwoDigits(out, in_day / 3600);
  *out++ = ':';
  out = WriteTwoDigits(out, in_day / 60 % 60);
  *out++ = ':';
  out = WriteTwoDigits(out, in_day % 60);
  if (time.nanos != 0) {
    *out++ = '.';
    // The width shrinks with each trailing zero removed, which keeps the leading ones: 50000000
    // becomes 5 in two digits, ".05".
    int digits = 9;
    std::int32_t nanos = time.nanos;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    out = WriteDigits(out, nanos, digits);
  }
  if (zoned) *out++ = 'Z';
  // No terminating null is written; the caller takes the length from this end.
  return out;
}

}  // namespace tdd::host
