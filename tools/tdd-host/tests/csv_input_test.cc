#include "csv_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tdd::host {
namespace {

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
    double value = 42;
    ASSERT_EQ(ParseNumber(g.text, &value), nullptr) << g.text;
    EXPECT_EQ(value, g.value) << g.text;
    EXPECT_EQ(std::signbit(value), std::signbit(g.value)) << g.text;
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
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
    EXPECT_EQ(value, 42) << b.text;
  }
}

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
  EXPECT_EQ(ShowCell("a\tb"), "\"a\\x09b\"");
  EXPECT_EQ(ShowCell(std::string(50, 'z')), "\"" + std::string(40, 'z') + "...\"");
}

}  // namespace
}  // namespace tdd::host
