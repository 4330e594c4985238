// Buffered writing to a file descriptor, with numbers written so that they
// read back to the same double.
#ifndef TDD_HOST_OUTPUT_H_
#define TDD_HOST_OUTPUT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {

class OutputBuffer {
 public:
  // Writes to /*in*/ fd, which stays the caller's.
  explicit OutputBuffer(int fd);
  // Writes to /*in*/ fd from now on.
  void set_fd(int fd) { fd_ = fd; }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Room for at least n more characters; write them, then Commit the end.
  char* Reserve(std::size_t n) {
    if (buffer_.size() - used_ < n) MakeRoom(n);
    return buffer_.data() + used_;
  }
  void Commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }

  void Append(std::string_view text);
  void Append(char c) {
    *Reserve(1) = c;
    ++used_;
  }
  // The shortest text that reads back to exactly v.
  void AppendDouble(double v);

  // Writes everything buffered. Answers false once any write has failed;
  // error() then says why, and nothing more is written.
  bool Flush();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void MakeRoom(std::size_t n);

  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

// Writes the shortest round-trip text of v at out; answers its end. out has
// room for kMaxDoubleLength characters.
inline constexpr std::size_t kMaxDoubleLength = 32;
char* WriteDouble(double v, char* out);
// Writes v rounded to precision significant digits, without trailing
// zeros, or its shortest round-trip text when precision is 0; precision is
// at most 17, and out has room for kMaxDoubleLength characters.
char* WriteDouble(double v, int precision, char* out);

}  // namespace tdd::host

#endif  // TDD_HOST_OUTPUT_H_
