// A look at a shared object before the system loader maps it: the loader
// trusts the file's headers, and touching a mapping past the end of a
// truncated file ends the process with SIGBUS.
#ifndef TDD_HOST_ELF_CHECK_H_
#define TDD_HOST_ELF_CHECK_H_

#include <string>

namespace tdd::host {

// Answers empty when /*in*/ path is a regular file holding an ELF shared
// object of this machine's class, byte order and architecture that is at
// least as long as its program headers, its section headers and its
// loadable segments say, and whose dynamic section (ended by DT_NULL within
// its segment) points at a string table, a symbol table, a hash table,
// relocations, library names and version needs that all lie within the
// file; otherwise why not, for a message after the path.
std::string CheckSharedObject(const std::string& path);

}  // namespace tdd::host

#endif  // TDD_HOST_ELF_CHECK_H_
