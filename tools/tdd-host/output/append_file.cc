/*
 * Opens a file for appending and keeps its rows synced from a background thread. Open checks what
 * the file already holds, then starts SyncLoop if it is regular. Rows are written through fd(),
 * and Wrote() sets dirty_, the flag that tells the thread, Sync and the destructor that data
 * awaits fdatasync. Sync does the work on the caller's thread and reports failure.
 */
#include "append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "signals.h"

namespace tdd::host {
namespace {

// Reads up to size bytes at offset; answers the count, or -1.
ssize_t ReadAt(int fd, char* to, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, to + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

AppendFile::~AppendFile() {
  if (syncer_.joinable()) {
    {
      // Set under the mutex, so the change cannot fall between SyncLoop's check and its wait,
      // where the notify would be lost. The join must precede close, as the thread uses fd_.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_one();
    syncer_.join();
  }
  if (fd_ < 0) return;
  if (regular_ && dirty_.load(std::memory_order_acquire)) ::fdatasync(fd_);
  ::close(fd_);
}

bool AppendFile::Open(const std::string& path, const std::string& header, std::string* error) {
  name_ = path;
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  // Reading a FIFO's first line would take it from its reader: only a
  // regular file (or a new one) is opened for reading too.
  const bool regular = !exists || S_ISREG(info.st_mode);
  const int flags = (regular ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(path.c_str(), flags | (regular ? O_CREAT : 0), 0666);
  if (fd < 0) {
    *error = "--append: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::fstat(fd, &info) != 0) {
    *error = "--append: cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Asked again of the open descriptor, since the path may have changed after stat.
  regular_ = S_ISREG(info.st_mode);
  needs_header_ = !regular_ || info.st_size == 0;
  if (regular_ && info.st_size > 0) {
    // A file shorter than the header fails here too: with "a,b\n", a file holding "a,b" gives 3
    // bytes, not 4.
    std::string first(header.size(), '\0');
    const ssize_t got = ReadAt(fd, first.data(), first.size(), 0);
    char last = '\n';
    const bool read_last = ReadAt(fd, &last, 1, info.st_size - 1) == 1;
    const char* refused = nullptr;
    if (got < 0 || !read_last) {
      *error = "--append: cannot read " + path + ": " + std::strerror(errno);
    } else if (static_cast<std::size_t>(got) != header.size() || first != header) {
      refused = "its first line is not this run's header";
    } else if (last != '\n') {
      refused = "its last line is unfinished";
    }
    if (refused != nullptr) *error = "--append: refusing " + path + ": " + refused;
    if (got < 0 || !read_last || refused != nullptr) {
      ::close(fd);
      return false;
    }
  }
  // Set only once the checks pass, so after a refusal the destructor finds -1 and does nothing.
  fd_ = fd;
  if (regular_) {
    const AsynchronousSignalsHeldBack held;
    syncer_ = std::thread([this] { SyncLoop(); });
  }
  return true;
}

void AppendFile::SyncLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // False means the time ran out with no stop asked, so a pass is due.
  while (!stop_.wait_for(lock, kSyncEvery, [this] { return stopping_; })) {
    if (dirty_.exchange(false, std::memory_order_acq_rel)) ::fdatasync(fd_);
  }
}

bool AppendFile::Sync(std::string* error) {
  if (fd_ < 0 || !regular_) return true;
  // Cleared before the sync: a Wrote() during it sets the flag again, and those lines get a later
  // pass.
  dirty_.store(false, std::memory_order_release);
  if (::fdatasync(fd_) == 0) return true;
  *error = "cannot sync " + name_ + ": " + std::strerror(errno);
  return false;
}

}  // namespace tdd::host
