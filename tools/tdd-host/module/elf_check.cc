#include "elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// This machine's e_machine, or EM_NONE where it is not known here (and not
// checked).
#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#elif defined(__powerpc64__)
constexpr Elf64_Half kMachine = EM_PPC64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr Elf64_Half kMachine = EM_RISCV;
#elif defined(__s390x__)
constexpr Elf64_Half kMachine = EM_S390;
#else
constexpr Elf64_Half kMachine = EM_NONE;
#endif

// The loader reads the dynamic section and what it points at through the
// mapping of the loadable segments, so addresses are turned into file
// offsets through them.
class Image {
 public:
  Image(int fd, std::vector<Elf64_Phdr> loads) : fd_(fd), loads_(std::move(loads)) {}

  // Answers true and sets /*out*/ offset when the size bytes at address
  // are file contents of one loadable segment.
  bool FileOffset(std::uint64_t address, std::uint64_t size, std::uint64_t* offset) const {
    for (const Elf64_Phdr& load : loads_) {
      if (address < load.p_vaddr || address - load.p_vaddr > load.p_filesz ||
          size > load.p_filesz - (address - load.p_vaddr)) {
        continue;
      }
      *offset = load.p_offset + (address - load.p_vaddr);
      return true;
    }
    return false;
  }
  // Whether the size bytes at address lie in one loadable segment's memory.
  bool Mapped(std::uint64_t address, std::uint64_t size) const {
    for (const Elf64_Phdr& load : loads_) {
      if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_memsz &&
          size <= load.p_memsz - (address - load.p_vaddr)) {
        return true;
      }
    }
    return false;
  }
  // Reads size bytes at address into /*out*/ out; false where they are not
  // in the file.
  bool Read(std::uint64_t address, void* out, std::size_t size) const {
    std::uint64_t offset = 0;
    return FileOffset(address, size, &offset) && ReadAt(fd_, out, size, offset);
  }

 private:
  int fd_;
  std::vector<Elf64_Phdr> loads_;
};

// The dynamic section's entries by tag, the last of each, as the loader
// keeps them; DT_NEEDED and the like may come more than once and are kept
// in a list of their own.
struct Dynamic {
  std::vector<Elf64_Dyn> entries;
  bool Has(Elf64_Sxword tag) const { return Find(tag) != nullptr; }
  const Elf64_Dyn* Find(Elf64_Sxword tag) const {
    const Elf64_Dyn* found = nullptr;
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == tag) found = &entry;
    }
    return found;
  }
  std::uint64_t Value(Elf64_Sxword tag) const {
    const Elf64_Dyn* entry = Find(tag);
    return entry != nullptr ? entry->d_un.d_val : 0;
  }
};

constexpr char kDamaged[] = "truncated or damaged: ";

// Whether the string at offset in the string table ends within it.
bool StringWithin(const std::vector<char>& strings, std::uint64_t offset) {
  return offset < strings.size() &&
         std::memchr(strings.data() + offset, '\0', strings.size() - offset) != nullptr;
}

// The hash table that the loader looks symbols up in: its header, and the
// arrays it says follow it, within the file.
std::string CheckHash(const Image& image, const Dynamic& dynamic) {
  if (const std::uint64_t at = dynamic.Value(DT_GNU_HASH); dynamic.Has(DT_GNU_HASH)) {
    std::uint32_t header[4];  // buckets, first symbol, bloom words, bloom shift
    if (!image.Read(at, header, sizeof header)) {
      return std::string(kDamaged) + "its symbol hash table lies outside the file";
    }
    const std::uint64_t bloom = header[2], buckets = header[0];
    if (buckets == 0 || bloom == 0 || (bloom & (bloom - 1)) != 0) {
      return std::string(kDamaged) + "its symbol hash table has no buckets or a bad filter";
    }
    std::uint64_t offset = 0;
    if (!image.FileOffset(at, sizeof header + bloom * 8 + buckets * 4, &offset)) {
      return std::string(kDamaged) + "its symbol hash table runs past its segment";
    }
    return {};
  }
  if (!dynamic.Has(DT_HASH)) return "no symbol hash table: not a shared object to load";
  const std::uint64_t at = dynamic.Value(DT_HASH);
  std::uint32_t header[2];  // buckets, chains
  if (!image.Read(at, header, sizeof header)) {
    return std::string(kDamaged) + "its symbol hash table lies outside the file";
  }
  std::uint64_t offset = 0;
  if (header[0] == 0 ||
      !image.FileOffset(at, (2 + std::uint64_t{header[0]} + header[1]) * 4, &offset)) {
    return std::string(kDamaged) + "its symbol hash table runs past its segment";
  }
  return {};
}

// The version needs: a chain of records, each with a chain of names, every
// name a string of the table.
std::string CheckVersionNeeds(const Image& image, const Dynamic& dynamic,
                              const std::vector<char>& strings) {
  if (!dynamic.Has(DT_VERNEED)) return {};
  const std::string damaged = std::string(kDamaged) + "its version needs are out of range";
  std::uint64_t at = dynamic.Value(DT_VERNEED);
  const std::uint64_t count = dynamic.Value(DT_VERNEEDNUM);
  if (count > 65536) return damaged;
  for (std::uint64_t i = 0; i < count; ++i) {
    Elf64_Verneed need;
    if (!image.Read(at, &need, sizeof need) || !StringWithin(strings, need.vn_file)) {
      return damaged;
    }
    std::uint64_t aux_at = at + need.vn_aux;
    for (unsigned k = 0; k < need.vn_cnt; ++k) {
      Elf64_Vernaux aux;
      if (!image.Read(aux_at, &aux, sizeof aux) || !StringWithin(strings, aux.vna_name)) {
        return damaged;
      }
      aux_at += aux.vna_next;
    }
    if (need.vn_next == 0) break;
    at += need.vn_next;
  }
  return {};
}

// What the loader reads from the dynamic section before the module's code
// runs: the string and symbol tables, the hash table, the relocations, the
// names of the libraries needed, and the constructor arrays.
std::string CheckDynamic(const Image& image, const Elf64_Phdr& segment) {
  const std::size_t room = segment.p_filesz / sizeof(Elf64_Dyn);
  Dynamic dynamic;
  dynamic.entries.resize(room);
  if (room == 0 || !image.Read(segment.p_vaddr, dynamic.entries.data(), room * sizeof(Elf64_Dyn))) {
    return std::string(kDamaged) + "its dynamic section lies outside the file";
  }
  const auto end = std::find_if(dynamic.entries.begin(), dynamic.entries.end(),
                                [](const Elf64_Dyn& entry) { return entry.d_tag == DT_NULL; });
  if (end == dynamic.entries.end()) {
    return std::string(kDamaged) + "its dynamic section has no end";
  }
  dynamic.entries.erase(end, dynamic.entries.end());
  for (const Elf64_Sxword tag : {DT_STRTAB, DT_STRSZ, DT_SYMTAB}) {
    if (!dynamic.Has(tag)) {
      return std::string(kDamaged) + "its dynamic section names no string or symbol table";
    }
  }
  const std::uint64_t string_size = dynamic.Value(DT_STRSZ);
  std::uint64_t offset = 0;
  if (string_size == 0 || string_size > (std::uint64_t{1} << 30) ||
      !image.FileOffset(dynamic.Value(DT_STRTAB), string_size, &offset)) {
    return std::string(kDamaged) + "its string table lies outside the file";
  }
  std::vector<char> strings(string_size);
  if (!image.Read(dynamic.Value(DT_STRTAB), strings.data(), strings.size())) {
    return "cannot read its string table";
  }
  if (!image.FileOffset(dynamic.Value(DT_SYMTAB), sizeof(Elf64_Sym), &offset)) {
    return std::string(kDamaged) + "its symbol table lies outside the file";
  }
  if (dynamic.Has(DT_SYMENT) && dynamic.Value(DT_SYMENT) != sizeof(Elf64_Sym)) {
    return std::string(kDamaged) + "its symbols are of the wrong size";
  }
  if (std::string problem = CheckHash(image, dynamic); !problem.empty()) return problem;
  for (const Elf64_Dyn& entry : dynamic.entries) {
    if ((entry.d_tag == DT_NEEDED || entry.d_tag == DT_SONAME || entry.d_tag == DT_RPATH ||
         entry.d_tag == DT_RUNPATH) &&
        !StringWithin(strings, entry.d_un.d_val)) {
      return std::string(kDamaged) + "a library name lies outside its string table";
    }
  }
  if (dynamic.Has(DT_RELAENT) && dynamic.Value(DT_RELAENT) != sizeof(Elf64_Rela)) {
    return std::string(kDamaged) + "its relocations are of the wrong size";
  }
  // Tables read from the file, and arrays of pointers that relocations may
  // fill in memory.
  const struct {
    Elf64_Sxword at, size;
    bool in_file;
  } tables[] = {
      {DT_RELA, DT_RELASZ, true},
      {DT_REL, DT_RELSZ, true},
      {DT_JMPREL, DT_PLTRELSZ, true},
      {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, false},
      {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, false},
      {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, false},
  };
  for (const auto& table : tables) {
    if (!dynamic.Has(table.at)) continue;
    const std::uint64_t at = dynamic.Value(table.at), size = dynamic.Value(table.size);
    if (table.in_file ? !image.FileOffset(at, size, &offset) : !image.Mapped(at, size)) {
      return std::string(kDamaged) + "its relocations or constructors lie outside it";
    }
  }
  return CheckVersionNeeds(image, dynamic, strings);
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
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kByteOrder ||
      (kMachine != EM_NONE && header.e_machine != kMachine)) {
    return "a shared object for another kind of machine";
  }
  if (header.e_type != ET_DYN) return "not a shared object (an ELF file of another type)";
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
  std::vector<Elf64_Phdr> loads;
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD) {
      if (!Within(segment.p_offset, 1, segment.p_filesz, length)) {
        return "truncated or damaged: shorter than its loadable segments say";
      }
      loads.push_back(segment);
    }
    if (segment.p_type == PT_DYNAMIC) {
      if (dynamic != nullptr) return std::string(kDamaged) + "two dynamic sections";
      dynamic = &segment;
    }
  }
  if (dynamic == nullptr) return "no dynamic section: not a shared object to load";
  if (!Within(dynamic->p_offset, 1, dynamic->p_filesz, length)) {
    return std::string(kDamaged) + "its dynamic section lies outside the file";
  }
  return CheckDynamic(Image(fd, std::move(loads)), *dynamic);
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
