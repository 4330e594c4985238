// The option table: the README's synopsis is the one the table prints, and
// --help documents every option the parser takes.
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace tdd::host::testing {
namespace {

using ::testing::HasSubstr;

// The README's synopsis: the indented lines from the one that starts it.
std::string ReadmeSynopsis() {
  const std::string readme = ReadFile(TDD_HOST_README);
  std::string synopsis;
  bool in = false;
  for (const std::string& line : Lines(readme)) {
    if (line.rfind("    tdd-host --chain W:P", 0) == 0) in = true;
    if (!in) continue;
    if (line.rfind("    ", 0) != 0) break;
    synopsis += line.substr(4) + "\n";
  }
  return synopsis;
}

TEST(OptionTable, ReadmeShowsItsSynopsis) {
  EXPECT_EQ(ReadmeSynopsis(), Synopsis()) << "README.md's synopsis of tdd-host is out of date";
}

TEST(OptionTable, HelpDocumentsEverySynopsisOption) {
  const std::string help = HelpText();
  std::string synopsis = Synopsis();
  for (std::size_t at = synopsis.find('-'); at != std::string::npos;
       at = synopsis.find('-', at + 1)) {
    if (at > 0 && synopsis[at - 1] != '[' && synopsis[at - 1] != ' ') continue;
    const std::size_t end = synopsis.find_first_of(" ]", at);
    const std::string option = synopsis.substr(at, end - at);
    if (option.size() < 2) continue;
    EXPECT_THAT(help, HasSubstr("  " + option)) << option;
  }
}

}  // namespace
}  // namespace tdd::host::testing
