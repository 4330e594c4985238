// Messages of tdd-host on standard error.
#ifndef TDD_HOST_SAY_H_
#define TDD_HOST_SAY_H_

namespace tdd::host {

// Writes one message, prefixed with the program's name and ended with a
// line break, to standard error.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tdd::host

#endif  // TDD_HOST_SAY_H_
