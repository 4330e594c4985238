/*
 * Overwrites a single status line with a carriage return at each update and erases it at the end;
 * off a terminal, Update returns before it even reads the clock.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace tdd::host {

Progress::Progress(std::int64_t total_bytes)
    : enabled_(::isatty(STDERR_FILENO) == 1), total_(total_bytes), start_(Clock::now()) {}

void Progress::Update(std::int64_t lines, std::int64_t bytes) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The first second's wait also keeps the rate's divisor well above zero.
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250))
    return;
  last_ = now;
  const double rate =
      static_cast<double>(lines) / std::chrono::duration<double>(now - start_).count();
  if (total_ > 0) {
    // The trailing spaces cover the tail of a longer text drawn before.
    std::fprintf(stderr, "\rtdd-host: %lld lines (%.0f%%), %.0f lines/s   ",
                 static_cast<long long>(lines), 100.0 * static_cast<double>(bytes) / total_, rate);
  } else {
    std::fprintf(stderr, "\rtdd-host: %lld lines, %.0f lines/s   ", static_cast<long long>(lines),
                 rate);
  }
  shown_ = true;
}

void Progress::Done() {
  if (shown_) std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace tdd::host
