#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tdd::host {
namespace {
constexpr std::size_t kBufferSize = std::size_t{1} << 16;
}  // namespace

OutputBuffer::OutputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {}

void OutputBuffer::Append(std::string_view text) {
  char* at = Reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
}

void OutputBuffer::AppendDouble(double v) { Commit(WriteDouble(v, Reserve(kMaxDoubleLength))); }

void OutputBuffer::MakeRoom(std::size_t n) {
  Flush();
  // After a failed write the buffer is only reused, never written.
  if (failed()) used_ = 0;
  if (buffer_.size() - used_ < n) buffer_.resize(used_ + n);
}

bool OutputBuffer::Flush() {
  std::size_t done = 0;
  while (done < used_ && !failed()) {
    const ssize_t wrote = ::write(fd_, buffer_.data() + done, used_ - done);
    if (wrote >= 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (errno != EINTR) {
      error_ = std::strerror(errno);
    }
  }
  used_ = 0;
  return !failed();
}

char* WriteDouble(double v, char* out) { return std::to_chars(out, out + kMaxDoubleLength, v).ptr; }

char* WriteDouble(double v, int precision, char* out) {
  if (precision == 0) return WriteDouble(v, out);
  return std::to_chars(out, out + kMaxDoubleLength, v, std::chars_format::general, precision).ptr;
}

}  // namespace tdd::host
