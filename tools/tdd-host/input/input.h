// The input of a run: a named file, or standard input.
#ifndef TDD_HOST_INPUT_H_
#define TDD_HOST_INPUT_H_

#include <cstdint>
#include <string>

namespace tdd::host {

class Input {
 public:
  Input() = default;
  // Closes the file, never standard input.
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens /*in*/ path, or standard input when it is empty or "-". Answers
  // false and sets /*out*/ error when the file cannot be opened.
  bool Open(const std::string& path, std::string* error);

  int fd() const { return fd_; }
  // For messages: the path, or "standard input".
  const std::string& name() const { return name_; }
  // Bytes, when known (a regular file), else -1.
  std::int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::string name_;
  std::int64_t size_ = -1;
  bool owned_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_INPUT_H_
