/*
 * Feeds damaged copies of a real shared object to CheckSharedObject and compares the text it
 * returns: empty for the untouched module, a stated reason for each damaged one. Each table entry
 * pairs a function that edits the module's bytes in memory with the reason expected. The loop
 * reads the module afresh, applies one edit, writes the result to a scratch file and checks that
 * file by path. The edits find their targets by walking the ELF structures in the bytes
 * themselves, so they rely on the properties asserted before the table.
 */
#include "elf_check.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "run_program.h"

namespace tdd::host::testing {
namespace {

using ::testing::HasSubstr;

// The built module's bytes, with views of its ELF header, program headers
// and dynamic entries to damage.
struct Module {
  // Read anew for each Module, so one case's damage never reaches the next. The views below point
  // into this string and are not valid after a resize that reallocates it.
  std::string bytes = ReadFile(TDD_MODULE_PATH);
  Elf64_Ehdr* header() { return reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  // Gives the first match in table order, or null; for PT_LOAD that is the segment with the lowest
  // address, since ELF keeps those sorted.
  Elf64_Phdr* segment(Elf64_Word type) {
    auto* segments = reinterpret_cast<Elf64_Phdr*>(bytes.data() + header()->e_phoff);
    for (int i = 0; i < header()->e_phnum; ++i) {
      if (segments[i].p_type == type) return &segments[i];
    }
    return nullptr;
  }
  // Goes by file offset, not by address, and needs a PT_DYNAMIC segment to be present.
  Elf64_Dyn* dynamic() {
    return reinterpret_cast<Elf64_Dyn*>(bytes.data() + segment(PT_DYNAMIC)->p_offset);
  }
  // Stops only at DT_NULL, not at the segment's size, so it must not be called once that
  // terminator has been overwritten.
  Elf64_Dyn* entry(Elf64_Sxword tag) {
    for (Elf64_Dyn* at = dynamic(); at->d_tag != DT_NULL; ++at) {
      if (at->d_tag == tag) return at;
    }
    return nullptr;
  }
  // The value that a DT_GNU_HASH header's word i holds.
  std::uint32_t* gnu_hash(int i) {
    // The entry holds an address, used here directly as an index into the file's bytes. The index
    // i counts 32-bit words: word 1 lies 4 bytes after word 0.
    const Elf64_Addr address = entry(DT_GNU_HASH)->d_un.d_ptr;
    // The first loadable segment maps the file from offset 0 at address 0.
    return reinterpret_cast<std::uint32_t*>(bytes.data() + address) + i;
  }
};

// The built module passes; each kind of damage that would crash or mislead
// the system loader is refused with its own reason, before anything is
// mapped.
TEST(ElfCheck, RefusesWhatTheLoaderWouldTrust) {
  const std::string dir = TestDir();
  // The baseline: if the intact module were refused, the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(CheckSharedObject(TDD_MODULE_PATH), "");
  {
    // The edits dereference these lookups unchecked, so a module built differently stops the test
    // here.
    Module module;
    ASSERT_NE(module.segment(PT_DYNAMIC), nullptr);
    ASSERT_NE(module.entry(DT_GNU_HASH), nullptr);
    ASSERT_EQ(module.segment(PT_LOAD)->p_offset, 0u);
    ASSERT_EQ(module.segment(PT_LOAD)->p_vaddr, 0u);
  }
  // Some cases share a reason. A length equal to the file's size is already too long for a table
  // that starts later: at offset 1000 it would end 1000 bytes past the end.
  const struct {
    const char* what;
    std::function<void(Module&)> damage;
    const char* reason;
  } cases[] = {
      {"zeros after the first 4 KiB",
       [](Module& m) { std::memset(m.bytes.data() + 4096, 0, m.bytes.size() - 4096); },
       "its dynamic section names no string or symbol table"},
      {"another machine", [](Module& m) { m.header()->e_machine = EM_SPARCV9; },
       "for another kind of machine"},
      {"an executable", [](Module& m) { m.header()->e_type = ET_EXEC; },
       "an ELF file of another type"},
      {"no dynamic segment", [](Module& m) { m.segment(PT_DYNAMIC)->p_type = PT_NULL; },
       "no dynamic section"},
      {"dynamic segment past the end",
       [](Module& m) { m.segment(PT_DYNAMIC)->p_offset = m.bytes.size(); },
       "its dynamic section lies outside the file"},
      {"dynamic segment mapped past the file",
       [](Module& m) { m.segment(PT_DYNAMIC)->p_vaddr += 1 << 30; },
       "its dynamic section lies outside the file"},
      {"no DT_NULL within the segment",
       [](Module& m) {
         // Counted from the segment's size because the terminator is to be overwritten too: at 16
         // bytes an entry, 480 bytes give 30.
         const std::size_t n = m.segment(PT_DYNAMIC)->p_filesz / sizeof(Elf64_Dyn);
         for (std::size_t i = 0; i < n; ++i) m.dynamic()[i].d_tag = DT_DEBUG;
       },
       "its dynamic section has no end"},
      {"string table past the end",
       [](Module& m) { m.entry(DT_STRTAB)->d_un.d_ptr = m.bytes.size() + 4096; },
       "its string table lies outside the file"},
      {"string table longer than the file",
       [](Module& m) { m.entry(DT_STRSZ)->d_un.d_val = m.bytes.size(); },
       "its string table lies outside the file"},
      {"symbol table past the end",
       [](Module& m) { m.entry(DT_SYMTAB)->d_un.d_ptr = std::uint64_t{1} << 40; },
       "its symbol table lies outside the file"},
      {"library name past the string table",
       [](Module& m) { m.entry(DT_NEEDED)->d_un.d_val = m.entry(DT_STRSZ)->d_un.d_val; },
       "a library name lies outside its string table"},
      {"no hash table",
       [](Module& m) {
         // A module may carry either table or both, so both tags go. Retagging leaves the other
         // entries and the terminator in place.
         for (const Elf64_Sxword tag : {DT_GNU_HASH, DT_HASH}) {
           if (Elf64_Dyn* hash = m.entry(tag)) hash->d_tag = DT_DEBUG;
         }
       },
       "no symbol hash table"},
      {"hash table without buckets", [](Module& m) { *m.gnu_hash(0) = 0; },
       "has no buckets or a bad filter"},
      {"hash table's buckets past its segment", [](Module& m) { *m.gnu_hash(0) = 1u << 30; },
       "its symbol hash table runs past its segment"},
      {"relocations past the end",
       [](Module& m) { m.entry(DT_RELASZ)->d_un.d_val = m.bytes.size(); },
       "its relocations or constructors lie outside it"},
      {"constructors outside every segment",
       [](Module& m) { m.entry(DT_INIT_ARRAY)->d_un.d_ptr = std::uint64_t{1} << 40; },
       "its relocations or constructors lie outside it"},
      {"version needs past the end",
       [](Module& m) { m.entry(DT_VERNEED)->d_un.d_ptr = std::uint64_t{1} << 40; },
       "its version needs are out of range"},
      {"truncated to its headers", [](Module& m) { m.bytes.resize(4096); },
       "shorter than its section headers say"},
      {"loadable segment past the end",
       [](Module& m) { m.segment(PT_LOAD)->p_filesz = m.bytes.size() + 1; },
       "shorter than its loadable segments say"},
      {"program headers past the end", [](Module& m) { m.header()->e_phoff = 1u << 30; },
       "shorter than its program headers say"},
  };
  for (const auto& c : cases) {
    Module module;
    c.damage(module);
    const std::string path = dir + "/damaged.so";
    WriteFile(path, module.bytes);
    // Not fatal, so the remaining cases still run after a mismatch.
    EXPECT_THAT(CheckSharedObject(path), HasSubstr(c.reason)) << c.what;
  }
}

}  // namespace
}  // namespace tdd::host::testing
