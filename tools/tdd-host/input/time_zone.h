// A zone of the system's time zone database (/usr/share/zoneinfo): local
// times without an offset into UTC, and UTC into a zone's offset.
#ifndef TDD_HOST_TIME_ZONE_H_
#define TDD_HOST_TIME_ZONE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}  // namespace date

namespace tdd::host {

class ZoneClock {
 public:
  // The zone of /*in*/ name (an IANA name such as Europe/Berlin); answers
  // false with /*out*/ error for a name the database does not hold.
  static bool Find(std::string_view name, ZoneClock* out, std::string* error);

  ZoneClock() = default;
  bool valid() const { return zone_ != nullptr; }
  const std::string& name() const { return name_; }

  // The UTC second of /*in*/ local, seconds since 1970-01-01T00:00:00 on
  // the zone's clocks. A local time that a clock change skips has none:
  // answers false. One that a clock change repeats is taken at its earlier
  // occurrence (the offset before the change).
  bool ToUtc(std::int64_t local, std::int64_t* utc);
  // The first UTC second whose local time is /*in*/ local or later: its
  // UTC second, or for one that a clock change skips, the change's.
  std::int64_t FirstAtOrAfter(std::int64_t local);
  // Seconds east of UTC on the zone's clocks at /*in*/ utc.
  std::int64_t OffsetAt(std::int64_t utc);

 private:
  // The span of UTC seconds [begin, end) over which the zone keeps one
  // offset, as last looked up: most times fall in the span of the one
  // before, sparing the database's search.
  struct Span {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t offset = 0;
  };
  void LookUp(std::int64_t utc, Span* span) const;

  const date::time_zone* zone_ = nullptr;
  std::string name_;
  Span to_utc_;
  Span offset_at_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TIME_ZONE_H_
