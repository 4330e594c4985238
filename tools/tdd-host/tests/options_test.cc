// The option table: the README's synopsis is the one the table prints, and
// --help documents every option the parser takes.
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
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
    // An empty line has no indent either, so the synopsis must stand in the README as one unbroken
    // block.
    if (line.rfind("    ", 0) != 0) break;
    // Dropping the indent lets the result equal Synopsis() character for character.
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
    // An option starts the text or follows a space or '['. In --save-state the second dash follows
    // a dash and the third follows a letter, so only the first one counts.
    if (at > 0 && synopsis[at - 1] != '[' && synopsis[at - 1] != ' ') continue;
    // When neither character follows, end is npos and the substr below takes the rest of the text.
    const std::size_t end = synopsis.find_first_of(" ]", at);
    const std::string option = synopsis.substr(at, end - at);
    if (option.size() < 2) continue;
    // Two spaces must stand before the option in the help, so a mention after a single space in a
    // sentence is not enough.
    EXPECT_THAT(help, HasSubstr("  " + option)) << option;
  }
}

// A length is a count of --unit or a duration; durations are kept in
// nanoseconds, so that the chain can tell which it may take.
TEST(TimeLength, ReadsCountsAndDurations) {
  struct Case {
    const char* text;
    bool ok;
    bool plain;
    // Compared with length.count when plain is true and with length.nanos when it is false; rows
    // that must fail never use it.
    std::int64_t count_or_nanos;
  };
  // For example, 2w is 14 * 86400 s = 1209600 s, or 1209600000000000 ns. The largest plain count
  // is 2147483647, and one more is refused.
  const Case cases[] = {
      {"24", true, true, 24},
      {"2147483647", true, true, 2147483647},
      {"90s", true, false, 90000000000},
      {"15m", true, false, 900000000000},
      {"15min", true, false, 900000000000},
      {"24h", true, false, 86400000000000},
      {"7d", true, false, 604800000000000},
      {"2w", true, false, 1209600000000000},
      {"250ms", true, false, 250000000},
      {"3us", true, false, 3000},
      {"1500ns", true, false, 1500},
      {"2147483648", false, true, 0},  // more units than a window counts
      {"0", false, true, 0},
      {"0h", false, true, 0},
      {"-1h", false, true, 0},
      {"1.5h", false, true, 0},
      {"h", false, true, 0},
      {"24 h", false, true, 0},
      {"24y", false, true, 0},
      {"99999999999w", false, true, 0},  // past 64 bits of nanoseconds
  };
  for (const Case& c : cases) {
    TimeLength length;
    // A null result means success; otherwise it points to the reason, which the failure message
    // prints.
    const char* why = ParseTimeLength(c.text, &length);
    EXPECT_EQ(why == nullptr, c.ok) << c.text << ": " << (why ? why : "");
    // The value is compared only when parsing succeeded and was meant to; a wrong verdict is
    // already reported above.
    if (why != nullptr || !c.ok) continue;
    EXPECT_EQ(length.plain, c.plain) << c.text;
    EXPECT_EQ(c.plain ? length.count : length.nanos, c.count_or_nanos) << c.text;
  }
}

// Durations and plain counts resolve into one unit that divides them all.
TEST(TimeLength, ChainsResolveToACommonUnit) {
  // Microseconds in an hour, the scale of unit_us and chain_unit_us.
  constexpr std::int64_t kHour = 3600000000;
  struct Case {
    const char* chain;
    std::int64_t unit_us;  // --unit
    const char* error;     // null: resolves
    std::int64_t chain_unit_us;
    std::vector<std::pair<int, int>> windows;
  };
  // The unit is the greatest one that divides each length of the chain. In 24:30m the plain 24
  // means 24 hours, which shares 30 minutes with 30m, so the unit is 1800000000 us and the window
  // 48:1. In 90s:1s nothing is plain, so --unit has no effect. 10000w is 6048000000000000 us, too
  // many units of 1 us.
  const Case cases[] = {
      {"24:1,168:24", kHour, nullptr, kHour, {{24, 1}, {168, 24}}},
      {"24h:1h,7d:1d", 60000000, nullptr, kHour, {{24, 1}, {168, 24}}},
      {"90s:1s", kHour, nullptr, 1000000, {{90, 1}}},
      {"24:30m", kHour, nullptr, 1800000000, {{48, 1}}},  // 24 hours in --unit h
      {"1s:250ms", kHour, nullptr, 250000, {{4, 1}}},
      {"2000ns:1us", kHour, nullptr, 1, {{2, 1}}},
      {"1500ns:1us", kHour, "not a whole number of microseconds", 0, {}},
      {"10000w:1us", kHour, "more than 2147483647 times", 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<TimeLength, TimeLength>> lengths;
    std::vector<WindowSpec> chain;
    std::int64_t chain_unit_us = 0;
    std::string error;
    // The chains that must fail are well formed too: their errors have to come from ResolveChain,
    // not from parsing.
    ASSERT_TRUE(ParseChain(c.chain, &lengths, &error)) << c.chain << ": " << error;
    const bool resolved = ResolveChain(lengths, c.unit_us, &chain, &chain_unit_us, &error);
    if (c.error != nullptr) {
      EXPECT_FALSE(resolved) << c.chain;
      EXPECT_THAT(error, HasSubstr(c.error)) << c.chain;
      continue;
    }
    ASSERT_TRUE(resolved) << c.chain << ": " << error;
    EXPECT_EQ(chain_unit_us, c.chain_unit_us) << c.chain;
    // An assertion, because the loop below indexes c.windows by the size of chain.
    ASSERT_EQ(chain.size(), c.windows.size()) << c.chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].width, c.windows[i].first) << c.chain;
      EXPECT_EQ(chain[i].period, c.windows[i].second) << c.chain;
    }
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
  // Works on a copy, so no row changes stream for the next. A row may repeat an option already in
  // stream: --partitions 4097 comes after --partitions 4, and the later value is the one that must
  // be refused.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = stream;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The last row adds nothing to stream, so it names neither --publish nor --chain and is refused
  // for lack of a chain.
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
      {with({"--buckets", "4"}), "--buckets has no place"},
      {with({"--chain", "4:1", "--stream", "a{b}"}), "without braces"},
      {with({"--chain", "4:1", "--partitions", "4097"}), "from 1 to 4096"},
      {with({"--chain", "4:1", "--lease-ms", "10"}), "from 30 to"},
      {with({}), "--chain W:P"},
  };
  for (const Case& c : table) {
    std::vector<std::string> args = {"tdd-host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until ParseOptions returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    // Fresh for each row, so that options set by one row cannot carry over into the next.
    Options options;
    std::string error;
    const bool parsed = ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error);
    if (c.says == nullptr) {
      EXPECT_TRUE(parsed) << error;
    } else {
      EXPECT_FALSE(parsed) << c.says;
      // Only a telling part of the message is compared, which leaves the wording around it free to
      // change.
      EXPECT_THAT(error, HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace tdd::host::testing
