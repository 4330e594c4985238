/*
 * Opens a named file or standard input for reading, and closes only a descriptor that it opened
 * itself.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tdd::host {

Input::~Input() {
  if (owned_) ::close(fd_);
}

bool Input::Open(const std::string& path, std::string* error) {
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    name_ = "standard input";
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    owned_ = true;
    name_ = path;
  }
  struct stat info;
  // A pipe or a terminal is not a regular file, so its size stays -1.
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = info.st_size;
  return true;
}

}  // namespace tdd::host
