// What the host's file tests look at: a directory's names, a path's kind,
// mode and identity, and a fake gnuplot on PATH.
#ifndef TDD_HOST_TESTS_HOST_FILES_H_
#define TDD_HOST_TESTS_HOST_FILES_H_

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace tdd::host::testing {

// The names in dir, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir);
// lstat of path; st_mode 0 when it does not exist.
struct stat Lstat(const std::string& path);
void SetMode(const std::string& path, mode_t mode);

// A program named gnuplot, put in dir, that draws as the script it is given
// asks: "<svg/>" to the file of its "set output" line, or to its standard
// output without one. kFails draws nothing and exits 1; kSilent draws
// nothing and exits 0; kHangs draws, then waits for a minute. Answers the
// environment to run tdd-host with it on PATH.
enum class Gnuplot { kDraws, kFails, kSilent, kHangs };
std::map<std::string, std::string> FakeGnuplot(const std::string& dir,
                                               Gnuplot behaviour = Gnuplot::kDraws);

}  // namespace tdd::host::testing

#endif  // TDD_HOST_TESTS_HOST_FILES_H_
