// Running the built tdd-host from a test: arguments, standard input and
// environment in; exit status, standard output and standard error out.
#ifndef TDD_HOST_TESTS_RUN_PROGRAM_H_
#define TDD_HOST_TESTS_RUN_PROGRAM_H_

#include <map>
#include <string>
#include <vector>

namespace tdd::host::testing {

struct ProgramResult {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with args, stdin_text as its standard input, and the
// environment changed by env (an empty value removes a variable).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdin_text = "",
                         const std::map<std::string, std::string>& env = {});

// A directory of its own for the calling test, made empty.
std::string TestDir();
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The lines of text, without their line breaks.
std::vector<std::string> Lines(const std::string& text);
// The cells of a CSV line without quotes.
std::vector<std::string> Cells(const std::string& line);

}  // namespace tdd::host::testing

#endif  // TDD_HOST_TESTS_RUN_PROGRAM_H_
