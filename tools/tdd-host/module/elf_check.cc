#include "elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tdd::host {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// Whether [offset, offset + count * size) lies within a file of length bytes.
bool Within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t length) {
  if (offset > length) return false;
  return size == 0 || count <= (length - offset) / size;
}

bool ReadAt(int fd, void* out, std::size_t n, std::uint64_t offset) {
  auto* at = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, at, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string Check(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const auto length = static_cast<std::uint64_t>(info.st_size);
  Elf64_Ehdr header;
  if (length < sizeof header || !ReadAt(fd, &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "not a shared object (no ELF header)";
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kByteOrder) {
    return "a shared object for another kind of machine";
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !Within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), length)) {
    return "truncated or damaged: shorter than its program headers say";
  }
  if (header.e_shoff != 0 && !Within(header.e_shoff, header.e_shnum, header.e_shentsize, length)) {
    return "truncated or damaged: shorter than its section headers say";
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
    return "cannot read its program headers";
  }
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && !Within(segment.p_offset, 1, segment.p_filesz, length)) {
      return "truncated or damaged: shorter than its loadable segments say";
    }
  }
  return {};
}

}  // namespace

std::string CheckSharedObject(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  std::string problem = Check(fd);
  ::close(fd);
  return problem;
}

}  // namespace tdd::host
