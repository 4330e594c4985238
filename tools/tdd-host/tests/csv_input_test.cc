/*
 * Checks the functions that split a line into cells, read a cell as a number, and write or show a
 * cell. Tables pin results and exact error texts, and two wider tests compare with cells built
 * alongside the line and with std::from_chars. SplitCells answers views, which the tests copy into
 * strings to compare, and it leaves doubled quotes as they are until Unquote folds them.
 */
#include "csv_input.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_sequence.h"

namespace tdd::host {
namespace {

// An empty line is one empty cell, not none, and a lone comma makes two. Blanks outside quotes go,
// and a quote in the middle of an unquoted cell is an ordinary character.
TEST(SplitCells, SplitsAtCommasOutsideQuotesAndTrimsBlanks) {
  struct Case {
    const char* line;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {" 1 ,\t2\t, 3", {"1", "2", "3"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {" \"a\" , \"\"", {"a", ""}},
      {"\"say \"\"hi\"\"\",x", {"say \"\"hi\"\"", "x"}},
      {"a\"b,c", {"a\"b", "c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> cells;
    SplitError error;
    ASSERT_TRUE(SplitCells(c.line, &cells, &error)) << c.line;
    EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.end()), c.cells) << c.line;
  }
  EXPECT_EQ(Unquote("say \"\"hi\"\""), "say \"hi\"");
}

// The delimiter is found eight bytes at a time: at every place in a word and
// across words, past bytes that differ from it by one or have the high bit.
TEST(SplitCells, FindsTheDelimiterAtEveryPlaceInALongLine) {
  // In ASCII, + and - are the neighbours of the comma. The filler is nine bytes long, so its
  // pattern shifts against eight-byte words as it repeats.
  const std::string filler = "x\xff-+\x01.9a\x80";
  // Answers n bytes of the filler starting at index from and wrapping round: fill(3, 7) is "a",
  // \x80, "x".
  auto fill = [&](std::size_t n, std::size_t from) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(filler[(from + i) % filler.size()]);
    return text;
  };
  for (const char delimiter : {',', ';', '\t'}) {
    // Lengths from 0 to 17 cover two whole words and one byte more. The second delimiter lands at
    // first + 1 + second, so anywhere from 1 to 35.
    for (std::size_t first = 0; first <= 17; ++first) {
      for (std::size_t second = 0; second <= 17; ++second) {
        const std::vector<std::string> expected = {fill(first, 0), fill(second, first),
                                                   fill(3, second)};
        const std::string line = expected[0] + delimiter + expected[1] + delimiter + expected[2];
        std::vector<std::string_view> cells;
        SplitError error;
        ASSERT_TRUE(SplitCells(line, &cells, &error, delimiter));
        // The delimiter is printed as a number so that a tab can be read in the message, as 9.
        EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.end()), expected)
            << "cells of " << first << " and " << second << " bytes, delimiter "
            << static_cast<int>(delimiter);
      }
    }
  }
}

// Columns count from 1: in the first line the open quote starts the second cell, so the column is
// 2.
TEST(SplitCells, NamesTheColumnOfABadQuote) {
  std::vector<std::string_view> cells;
  SplitError error;
  EXPECT_FALSE(SplitCells("1,\"2", &cells, &error));
  EXPECT_EQ(error.column, 2);
  EXPECT_STREQ(error.reason, "a quote is not closed (quoted line breaks are not supported)");
  EXPECT_FALSE(SplitCells("1,2,\"3\"x", &cells, &error));
  EXPECT_EQ(error.column, 3);
  EXPECT_STREQ(error.reason, "text after the closing quote");
}

TEST(ParseNumber, ReadsWholeFiniteNumbersOnly) {
  struct Good {
    const char* text;
    double value;
  };
  const Good good[] = {{"0", 0.0},
                       {"-0", -0.0},
                       {"+1.5", 1.5},
                       {"1e3", 1000.0},
                       {".5", 0.5},
                       {"5.", 5.0},
                       {"1016.6", 1016.6},
                       {"-2.5E-3", -0.0025},
                       {"4.9e-324", 4.9e-324},
                       {"0.30000000000000004", 0.30000000000000004}};
  for (const Good& g : good) {
    // A value that no good case has, so a result that was never written shows.
    double value = 42;
    ASSERT_EQ(ParseNumber(g.text, &value), nullptr) << g.text;
    EXPECT_EQ(value, g.value) << g.text;
    // Needed besides the comparison above, since -0.0 == 0.0 holds.
    EXPECT_EQ(std::signbit(value), std::signbit(g.value)) << g.text;
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
  // One leading plus is accepted, but no second sign after it. Quotes are refused too, so a quoted
  // cell has to lose them before it gets here.
  const Bad bad[] = {{"", "empty"},
                     {"x", "not a number"},
                     {"1,5", "not a number"},
                     {"1 2", "not a number"},
                     {"++1", "not a number"},
                     {"+-1", "not a number"},
                     {"+", "not a number"},
                     {"0x10", "not a number"},
                     {"\"1\"", "not a number"},
                     {"inf", "not a finite number"},
                     {"-Infinity", "not a finite number"},
                     {"nan", "not a finite number"},
                     {"1e400", "outside the range of a double"}};
  for (const Bad& b : bad) {
    double value = 42;
    const char* reason = ParseNumber(b.text, &value);
    ASSERT_NE(reason, nullptr) << b.text;
    EXPECT_STREQ(reason, b.reason) << b.text;
    // A refused text must leave the caller's value as it was.
    EXPECT_EQ(value, 42) << b.text;
  }
}

// Plain decimals of every length (readings nearly always are) read as the
// general reader reads them, bit for bit, and so do their malformed kin.
TEST(ParseNumber, ReadsPlainDecimalsAsTheGeneralReader) {
  TestSequence next;
  // These sit at the edges of what a double holds exactly: 9007199254740993 is 2^53 + 1, the first
  // whole number it cannot hold, and others have 15 or 16 digits. The rest are odd or malformed
  // signs and points.
  const char* fixed[] = {"-0.0",
                         "0.000",
                         "9007199254740993",
                         "999999999999999",
                         "1000000000000000",
                         "0.1000000000000001",
                         "123456789012345.6",
                         "1-2",
                         "1..2",
                         "-.5",
                         "-",
                         "-5.",
                         "00012.50"};
  std::vector<std::string> texts(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 200000; ++i) {
    std::string text = next() % 4 == 0 ? "-" : "";
    // Gives 1 to 18 digits before the point and 0 to 17 after it. With whole 2 and fraction 3 the
    // text looks like 407.125, and with fraction 0 it has no point.
    const int whole = static_cast<int>(next() % 18);
    const int fraction = static_cast<int>(next() % 18);
    for (int d = 0; d < whole + 1; ++d) text.push_back(static_cast<char>('0' + next() % 10));
    if (fraction > 0) text.push_back('.');
    for (int d = 0; d < fraction; ++d) text.push_back(static_cast<char>('0' + next() % 10));
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double general = 0;
    // from_chars takes no leading plus, while ParseNumber does, so a text added here must not
    // start with one.
    const auto read = std::from_chars(text.data(), text.data() + text.size(), general);
    // from_chars succeeds on a valid beginning: for "1-2" it reads 1 and stops at the minus. Only
    // a read that reaches the end counts as a number.
    const bool whole_cell = read.ec == std::errc() && read.ptr == text.data() + text.size();
    double value = 42;
    const char* reason = ParseNumber(text, &value);
    // Both readers must agree on what to refuse, not only on the values.
    ASSERT_EQ(reason == nullptr, whole_cell) << text;
    if (!whole_cell) continue;
    ASSERT_EQ(value, general) << text;
    ASSERT_EQ(std::signbit(value), std::signbit(general)) << text;
  }
}

// A leading blank forces quotes because splitting would trim it away. Quotes inside are doubled,
// and an empty cell stays bare.
TEST(AppendCsvCell, QuotesOnlyWhatMustBeQuoted) {
  const std::pair<const char*, const char*> cases[] = {{"wind", "wind"},
                                                       {"a,b", "\"a,b\""},
                                                       {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                       {" x", "\" x\""},
                                                       {"", ""}};
  for (const auto& [text, cell] : cases) {
    std::string out;
    AppendCsvCell(text, &out);
    EXPECT_EQ(out, cell);
  }
  // A tab is shown as its hex code, and a text of 50 characters is cut after 40 and marked with
  // dots.
  EXPECT_EQ(ShowCell("a\tb"), "\"a\\x09b\"");
  EXPECT_EQ(ShowCell(std::string(50, 'z')), "\"" + std::string(40, 'z') + "...\"");
}

}  // namespace
}  // namespace tdd::host
