// A progress line on standard error, when it is a terminal and the run
// takes longer than a moment.
#ifndef TDD_HOST_PROGRESS_H_
#define TDD_HOST_PROGRESS_H_

#include <chrono>
#include <cstdint>

namespace tdd::host {

class Progress {
 public:
  // total_bytes: the input's size, or -1 when it is not known.
  explicit Progress(std::int64_t total_bytes);

  // Shows lines read and bytes consumed so far, at most four times a second.
  void Update(std::int64_t lines, std::int64_t bytes);
  // Clears the line, if it was shown.
  void Done();

 private:
  using Clock = std::chrono::steady_clock;

  bool enabled_;
  std::int64_t total_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool shown_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_PROGRESS_H_
