#include "time_zone.h"

#include <date/tz.h>

#include <chrono>
#include <exception>

namespace tdd::host {
namespace {

// A local time this far from the ends of a span of one offset is no time
// that a clock change skips or repeats: no change moves the clocks a day.
constexpr std::int64_t kChangeMargin = 2 * 86400;

}  // namespace

bool ZoneClock::Find(std::string_view name, ZoneClock* out, std::string* error) {
  try {
    out->zone_ = date::locate_zone(name);
  } catch (const std::exception&) {
    *error = "--tz: no time zone \"" + std::string(name) +
             "\" in the system's zone database (an IANA name such as Europe/Berlin)";
    return false;
  }
  out->name_ = std::string(name);
  out->to_utc_ = Span();
  out->offset_at_ = Span();
  return true;
}

void ZoneClock::LookUp(std::int64_t utc, Span* span) const {
  const date::sys_info info = zone_->get_info(date::sys_seconds(std::chrono::seconds(utc)));
  span->begin = info.begin.time_since_epoch().count();
  span->end = info.end.time_since_epoch().count();
  span->offset = info.offset.count();
}

bool ZoneClock::ToUtc(std::int64_t local, std::int64_t* utc) {
  const std::int64_t guess = local - to_utc_.offset;
  if (to_utc_.end > to_utc_.begin && guess - kChangeMargin >= to_utc_.begin &&
      guess + kChangeMargin < to_utc_.end) {
    *utc = guess;
    return true;
  }
  const date::local_info info = zone_->get_info(date::local_seconds(std::chrono::seconds(local)));
  if (info.result == date::local_info::nonexistent) return false;
  // Unique, or repeated: first is the offset that held before the change.
  const date::sys_info& chosen = info.first;
  *utc = local - chosen.offset.count();
  to_utc_.begin = chosen.begin.time_since_epoch().count();
  to_utc_.end = chosen.end.time_since_epoch().count();
  to_utc_.offset = chosen.offset.count();
  return true;
}

std::int64_t ZoneClock::FirstAtOrAfter(std::int64_t local) {
  std::int64_t utc = 0;
  if (ToUtc(local, &utc)) return utc;
  const date::local_info info = zone_->get_info(date::local_seconds(std::chrono::seconds(local)));
  return info.second.begin.time_since_epoch().count();
}

std::int64_t ZoneClock::OffsetAt(std::int64_t utc) {
  if (!(utc >= offset_at_.begin && utc < offset_at_.end)) LookUp(utc, &offset_at_);
  return offset_at_.offset;
}

}  // namespace tdd::host
