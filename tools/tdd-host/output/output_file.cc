#include "output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tdd::host {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The links in /proc/<pid>/fd (and /dev/fd, which leads there) name open
// files, which may be pipes or sockets without any path.
bool OnProcFs(const std::string& link) {
  struct statfs fs;
  return ::statfs(DirectoryOf(link).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor of this process that /*in*/ link names, or -1.
int OwnDescriptor(const std::string& link) {
  const std::string name = BaseOf(link);
  int fd = -1;
  const auto parsed = std::from_chars(name.data(), name.data() + name.size(), fd);
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || fd < 0) return -1;
  struct stat dir, own;
  if (::stat(DirectoryOf(link).c_str(), &dir) != 0 || ::stat("/proc/self/fd", &own) != 0 ||
      !SameFile(dir, own)) {
    return -1;
  }
  return fd;
}

int ConnectSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int error = 0;
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    error = errno;
    ::close(fd);
    if (error != EPROTOTYPE) break;
  }
  errno = error;
  return -1;
}

}  // namespace

OutputFile::~OutputFile() {
  if (owned_) ::close(fd_);
  temp_.Remove();
}

bool OutputFile::Open(const std::string& path, std::string* error) {
  if (path.empty()) {
    fd_ = STDOUT_FILENO;
    return true;
  }
  name_ = path;
  auto fail = [&](int code) {
    *error = "cannot write " + path + ": " + std::strerror(code);
    return false;
  };
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat info;
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return fail(errno);
      const int failure = OpenTemporary(at, nullptr);
      return failure == 0 || fail(failure);
    }
    if (S_ISREG(info.st_mode)) {
      const int failure = OpenTemporary(at, &info);
      return failure == 0 || fail(failure);
    }
    if (S_ISDIR(info.st_mode)) return fail(EISDIR);
    if (!S_ISLNK(info.st_mode) || OnProcFs(at)) {
      const int failure = OpenStraight(at);
      return failure == 0 || fail(failure);
    }
    if (links == kMaxLinks) return fail(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(at.c_str(), link.data(), link.size());
    if (length < 0) return fail(errno);
    link.resize(static_cast<std::size_t>(length));
    at = !link.empty() && link.front() == '/' ? link : DirectoryOf(at) + "/" + link;
  }
}

int OutputFile::OpenStraight(const std::string& path) {
  target_ = path;
  // One of this process's own descriptors is written through a duplicate,
  // so that its offset and append mode hold, as for a shell's redirection.
  if (const int own = OwnDescriptor(path); own >= 0) {
    const int flags = ::fcntl(own, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_ACCMODE) == O_RDONLY) return EBADF;
    fd_ = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
  } else {
    // A regular file reached through another process's descriptor is
    // appended to, so that nothing in it is overwritten.
    struct stat info;
    const bool known = ::stat(path.c_str(), &info) == 0;
    fd_ = known && S_ISSOCK(info.st_mode)
              ? ConnectSocket(path)
              : ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC |
                                         (known && S_ISREG(info.st_mode) ? O_APPEND : 0));
  }
  if (fd_ < 0) return errno;
  owned_ = true;
  return 0;
}

int OutputFile::OpenTemporary(const std::string& path, const struct stat* old) {
  // Replacing is refused where writing would be.
  if (old != nullptr && ::access(path.c_str(), W_OK) != 0) return errno;
  directory_ = DirectoryOf(path);
  temp_.set_path(BaseOf(path).size() + 7 <= NAME_MAX ? path + ".XXXXXX"
                                                     : directory_ + "/.tdd-host.XXXXXX");
  fd_ = ::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    // EISDIR: a kernel that does not know O_TMPFILE; the others: a file
    // system that cannot make one. Anything else fails a named file too.
    return errno;
  }
  // The unnamed file is given its name, and handed to gnuplot, through its
  // link in /proc: without /proc it takes a name from the start.
  if (fd_ >= 0) {
    write_path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    struct stat linked;
    if (::stat(write_path_.c_str(), &linked) == 0) {
      unnamed_ = true;
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (!unnamed_) {
    int failure = 0;
    {
      SignalsBlocked blocked;
      fd_ = ::mkostemp(temp_.path_data(), O_CLOEXEC);
      if (fd_ >= 0) {
        temp_.Arm();
      } else {
        failure = errno;
      }
    }
    if (failure != 0) return failure;
    write_path_ = temp_.path();
  }
  owned_ = true;
  replaces_ = true;
  target_ = path;
  if (old != nullptr) {
    mode_ = old->st_mode & 07777;
    owner_ = old->st_uid;
    group_ = old->st_gid;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  return 0;
}

int OutputFile::NameTemporary() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint64_t> counter{0};
  char* const name = temp_.path_data();
  const std::size_t size = temp_.path().size();
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^
                         (static_cast<std::uint64_t>(::getpid()) << 32) ^
                         (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    for (std::size_t i = size - 6; i < size; ++i) {
      name[i] = kLetters[seed % (sizeof kLetters - 1)];
      seed /= sizeof kLetters - 1;
    }
    int failure = 0;
    {
      SignalsBlocked blocked;
      // Linking through /proc needs no capability, unlike AT_EMPTY_PATH.
      if (::linkat(AT_FDCWD, write_path_.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
        temp_.Arm();
        unnamed_ = false;
      } else {
        failure = errno;
      }
    }
    if (failure != EEXIST) return failure;
  }
  return EEXIST;
}

bool OutputFile::Commit(std::string* error) {
  auto fail = [&](int code) {
    *error = "cannot write " + name_ + ": " + std::strerror(code);
    return false;
  };
  if (!replaces()) {
    if (!owned_) return true;
    owned_ = false;
    return ::close(fd_) == 0 || errno == EINTR || fail(errno);
  }
  int failure = 0;
  // The owner first: changing it clears the set-user and set-group bits.
  // Only root may give a file away; anyone else keeps at least the group.
  if (owner_ != static_cast<uid_t>(-1) && ::fchown(fd_, owner_, group_) != 0) {
    ::fchown(fd_, static_cast<uid_t>(-1), group_);
  }
  // EINVAL: a file system that has nothing to sync.
  if (::fchmod(fd_, mode_) != 0 || (::fsync(fd_) != 0 && errno != EINVAL)) failure = errno;
  if (failure == 0 && unnamed_) failure = NameTemporary();
  owned_ = false;
  if (::close(fd_) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure == 0) {
    SignalsBlocked blocked;
    if (::rename(temp_.path().c_str(), target_.c_str()) == 0) {
      temp_.Disarm();
    } else {
      failure = errno;
    }
  }
  replaces_ = false;
  if (failure != 0) {
    temp_.Remove();
    return fail(failure);
  }
  // The rename lasts only once the directory is on disk.
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(errno);
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
  failure = errno;
  ::close(dir);
  return synced || fail(failure);
}

}  // namespace tdd::host
