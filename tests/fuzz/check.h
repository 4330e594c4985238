// How the fuzzer reports a failed check: it prints the steps the input had
// made so far and aborts, which libFuzzer records as a crash with its input.
#ifndef TDD_TESTS_FUZZ_CHECK_H_
#define TDD_TESTS_FUZZ_CHECK_H_

#include <string>

namespace tdd::fuzz {

// The steps of the input being run, printed by Fail.
void RecordStep(std::string step);
void ClearSteps();
[[noreturn]] void Fail(const std::string& what);

}  // namespace tdd::fuzz

// what is built only when the check fails.
#define FUZZ_CHECK(condition, what)                                               \
  do {                                                                            \
    if (!(condition)) ::tdd::fuzz::Fail(std::string(#condition) + ": " + (what)); \
  } while (0)

#endif  // TDD_TESTS_FUZZ_CHECK_H_
