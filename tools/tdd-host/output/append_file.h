// --append: rows added to the end of a file as they come, in whole lines,
// never truncating or replacing it. A regular file is synced at least once
// a second while rows come and when the run ends; an existing one whose
// first line is not the run's header is refused and left as it was, and a
// new or empty one gets the header first. Anything else (a FIFO, a device)
// is written to as it is, header first.
#ifndef TDD_HOST_APPEND_FILE_H_
#define TDD_HOST_APPEND_FILE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tdd::host {

class AppendFile {
 public:
  AppendFile() = default;
  // Syncs what was written and closes the file.
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens /*in*/ path for appending rows under /*in*/ header (its first
  // line, with the line break). Answers false and sets /*out*/ error when it
  // cannot be opened, or a regular file's first line is not header or its
  // last line is unfinished; the file is then as it was.
  bool Open(const std::string& path, const std::string& header, std::string* error);

  int fd() const { return fd_; }
  // Whether the header is yet to be written: the file was new or empty.
  bool needs_header() const { return needs_header_; }
  // Says that whole lines were written: they are synced within a second.
  void Wrote() { dirty_.store(true, std::memory_order_release); }
  // Syncs what was written; answers false and sets /*out*/ error on failure.
  bool Sync(std::string* error);

  // How often written lines are synced; a seam for tests.
  static constexpr std::chrono::milliseconds kSyncEvery{1000};

 private:
  void SyncLoop();

  int fd_ = -1;
  std::string name_;
  bool regular_ = false;
  bool needs_header_ = false;
  std::atomic<bool> dirty_{false};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread syncer_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_APPEND_FILE_H_
