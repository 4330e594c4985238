// A test's input through a pipe, written from another thread, so that the
// reader sees short reads and can be held up by a full pipe.
#ifndef TDD_HOST_TESTS_PIPE_FEED_H_
#define TDD_HOST_TESTS_PIPE_FEED_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace tdd::host {

class PipeFeed {
 public:
  // With keep_open, the pipe stays open after the text until the feed is
  // destroyed, like a producer that stalls.
  explicit PipeFeed(std::string text, bool keep_open = false) : text_(std::move(text)) {
    // A reader that stops early closes the pipe: the writer then gets an
    // error instead of the signal that would end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe(fds_) != 0) return;
    writer_ = std::thread([this, keep_open] {
      for (std::size_t done = 0; done < text_.size();) {
        const std::size_t piece = std::min<std::size_t>(text_.size() - done, 4096);
        const ssize_t wrote = ::write(fds_[1], text_.data() + done, piece);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
        fed_.store(done, std::memory_order_relaxed);
      }
      if (keep_open) {
        std::unique_lock<std::mutex> lock(mutex_);
        closing_.wait(lock, [this] { return close_; });
      }
      ::close(fds_[1]);
    });
  }
  ~PipeFeed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      close_ = true;
    }
    closing_.notify_one();
    ::close(fds_[0]);  // a writer still blocked gets EPIPE
    if (writer_.joinable()) writer_.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  int fd() const { return fds_[0]; }
  // Bytes written into the pipe so far.
  std::size_t fed() const { return fed_.load(std::memory_order_relaxed); }

 private:
  std::string text_;
  int fds_[2] = {-1, -1};
  std::atomic<std::size_t> fed_{0};
  std::mutex mutex_;
  std::condition_variable closing_;
  bool close_ = false;
  std::thread writer_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TESTS_PIPE_FEED_H_
