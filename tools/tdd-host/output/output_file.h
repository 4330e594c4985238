// Where a run's file goes. A regular file, or a path that does not exist
// yet, is written to a temporary file beside it that replaces it only when
// Commit is called, keeping the old file's mode and owner; a symbolic link
// to one has its target replaced, never the link. Anything else (a device,
// a FIFO, a socket, an open file named through /proc/self/fd or /dev/fd, or
// a link to one of those) is written straight to and never replaced.
#ifndef TDD_HOST_OUTPUT_FILE_H_
#define TDD_HOST_OUTPUT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "signals.h"

namespace tdd::host {

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the temporary file unless Commit moved it into place.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens /*in*/ path, or standard output when it is empty. Answers false
  // and sets /*out*/ error when it cannot be written; nothing is changed.
  bool Open(const std::string& path, std::string* error);

  // Where to write the contents.
  int fd() const { return fd_; }
  // Whether the contents reach the destination only at Commit.
  bool replaces() const { return temp_.armed(); }
  // The temporary file while replaces(), else the destination; for a
  // program that writes the contents itself.
  const std::string& write_path() const { return replaces() ? temp_.path() : target_; }

  // Makes the written contents final: the temporary file is synced, given
  // the old file's mode and owner and renamed over the destination, whose
  // directory is synced. Answers false and sets /*out*/ error on failure,
  // when the destination is left as it was (unless only the directory's
  // sync failed).
  bool Commit(std::string* error);

 private:
  // Each answers 0 or the errno value of what failed.
  int OpenStraight(const std::string& path);
  int OpenTemporary(const std::string& path, const struct stat* old);

  int fd_ = -1;
  bool owned_ = false;     // fd_ is closed here
  std::string name_;       // as the caller gave it, for messages
  std::string target_;     // the file that is replaced or written
  std::string directory_;  // target_'s, made before anything is replaced
  mode_t mode_ = 0;        // for the replacement
  uid_t owner_ = -1;       // the old file's, or -1 for a new one
  gid_t group_ = -1;
  RemovedOnSignal temp_;  // the temporary file, armed while it exists
};

}  // namespace tdd::host

#endif  // TDD_HOST_OUTPUT_FILE_H_
