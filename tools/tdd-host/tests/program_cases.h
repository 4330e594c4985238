// A run of the host as a row of a table: its arguments and input, and the
// standard output it must give with status 0.
#ifndef TDD_HOST_TESTS_PROGRAM_CASES_H_
#define TDD_HOST_TESTS_PROGRAM_CASES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace tdd::host::testing {

struct RunCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::string expected;
};

inline void ExpectOutputs(const std::string& program, const RunCase& c) {
  const ProgramResult result = RunProgram(program, c.args, c.input);
  ASSERT_EQ(result.status, 0) << c.what << ": " << result.err;
  EXPECT_EQ(result.out, c.expected) << c.what;
}

}  // namespace tdd::host::testing

#endif  // TDD_HOST_TESTS_PROGRAM_CASES_H_
