// The option table: the README's synopsis is the one the table prints, and
// --help documents every option the parser takes.
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A run on Redis needs its stream named in full, and refuses what only the
// file mode or only the other role can use.
TEST(OptionTable, RedisRunsTakeTheirOwnOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* says;  // null: accepted
  };
  const std::vector<std::string> stream = {
      "--redis", "127.0.0.1:6379", "--stream", "s", "--partitions", "4", "--key", "k"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = stream;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<Case> table = {
      {with({"--publish", "in.csv"}), nullptr},
      {with({"--chain", "4:1", "--idle-exit", "2", "--trim", "--lease-ms", "300"}), nullptr},
      {{"--chain", "4:1", "--publish"}, "--publish needs --redis"},
      {{"--chain", "4:1", "--trim"}, "--trim needs --redis"},
      {{"--chain", "4:1", "--redis", "h:1", "--key", "k"}, "--stream NAME, --partitions P"},
      {with({"--publish", "--chain", "4:1"}), "are the workers'"},
      {with({"--chain", "4:1", "-o", "out.csv"}), "-o has no place"},
      {with({"--chain", "4:1", "in.csv"}), "an input file has no place"},
      {with({"--chain", "4:1", "--save-state", "s.bin"}), "--save-state has no place"},
      {with({"--chain", "4:1", "--stream", "a{b}"}), "without braces"},
      {with({"--chain", "4:1", "--partitions", "4097"}), "from 1 to 4096"},
      {with({"--chain", "4:1", "--lease-ms", "10"}), "from 30 to"},
      {with({}), "--chain W:P"},
  };
  for (const Case& c : table) {
    std::vector<std::string> args = {"tdd-host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    Options options;
    std::string error;
    const bool parsed = ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error);
    if (c.says == nullptr) {
      EXPECT_TRUE(parsed) << error;
    } else {
      EXPECT_FALSE(parsed) << c.says;
      EXPECT_THAT(error, HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace tdd::host::testing
