// Where a run's file goes. A regular file, or a path that does not exist
// yet, is written to a temporary file beside it that replaces it only when
// Commit is called, keeping the old file's mode and owner; a symbolic link
// to one has its target replaced, never the link. The temporary file has no
// name until Commit (O_TMPFILE), so that a run killed even by SIGKILL
// leaves nothing behind; where the file system cannot make one, it is a
// named file removed on the way out and on the signals of signals.h.
// Anything else (a device, a FIFO, a socket, an open file named through
// /proc/self/fd or /dev/fd, or a link to one of those) is written straight
// to and never replaced.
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
  bool replaces() const { return replaces_; }
  // The temporary file while replaces() (for an unnamed one, its link in
  // this process's /proc/<pid>/fd, which another process can open), else
  // the destination; for a program that writes the contents itself.
  const std::string& write_path() const { return replaces() ? write_path_ : target_; }

  // Makes the written contents final: the temporary file is synced, given
  // the old file's mode and owner, given a temporary name if it has none
  // and renamed over the destination, whose directory is synced. Answers false and sets /*out*/
  // error on failure, when the destination is left as it was (unless only the directory's sync
  // failed).
  bool Commit(std::string* error);

 private:
  // Each answers 0 or the errno value of what failed.
  int OpenStraight(const std::string& path);
  int OpenTemporary(const std::string& path, const struct stat* old);
  // Links the unnamed temporary file into its directory under a fresh name
  // in temp_, armed. Answers 0 or the errno value.
  int NameTemporary();

  int fd_ = -1;
  bool owned_ = false;      // fd_ is closed here
  bool replaces_ = false;   // fd_ is a temporary file
  bool unnamed_ = false;    // made with O_TMPFILE, not yet linked
  std::string name_;        // as the caller gave it, for messages
  std::string target_;      // the file that is replaced or written
  std::string write_path_;  // the temporary file's path while replaces()
  std::string directory_;   // target_'s, made before anything is replaced
  mode_t mode_ = 0;         // for the replacement
  uid_t owner_ = -1;        // the old file's, or -1 for a new one
  gid_t group_ = -1;
  RemovedOnSignal temp_;  // the named temporary file, armed while it exists
};

}  // namespace tdd::host

#endif  // TDD_HOST_OUTPUT_FILE_H_
