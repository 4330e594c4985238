/*
 * Checks that a NaTokens set matches a cell only when the whole cell equals one of its tokens, for
 * the default list, a short list and one of about 15000 tokens, and that SplitNaTokens cuts a
 * comma-separated list into such tokens.
 */
#include "na_tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace tdd::host {
namespace {

TEST(NaTokens, MatchExactlyTheEmptyCellAndTheTokens) {
  const NaTokens defaults(DefaultNaTokens());
  for (const char* cell : {"", "NA", "N/A", "NaN", "nan", "null", "NULL"}) {
    EXPECT_TRUE(defaults.IsMissing(cell)) << cell;
  }
  for (const char* cell : {"na", "Null", "NAN", "nan2", "12.5", "-nan", "N", " NA"}) {
    EXPECT_FALSE(defaults.IsMissing(cell)) << cell;
  }

  // Seventy characters here, and one more in the check below, show that a long token is compared
  // to its end and not as a prefix.
  const std::string long_token(70, 'x');
  const NaTokens own({"-999", long_token, ""});
  EXPECT_TRUE(own.IsMissing("-999"));
  EXPECT_TRUE(own.IsMissing(long_token));
  EXPECT_TRUE(own.IsMissing(""));
  EXPECT_FALSE(own.IsMissing("-998"));
  EXPECT_FALSE(own.IsMissing(long_token + "x"));
  EXPECT_FALSE(own.IsMissing("NA"));
}

// A long list, given unsorted and with repeats, matches each of its tokens
// and nothing between or beside them.
TEST(NaTokens, ALongListMatchesEachTokenAndNothingElse) {
  std::vector<std::string> tokens;
  // Counts down from m30000 to m2 in steps of two, so the odd numbers between them, such as
  // m29999, are near misses.
  for (int i = 15000; i > 0; --i) tokens.push_back("m" + std::to_string(i * 2));
  // Repeats the token that the loop added last.
  tokens.push_back("m2");
  tokens.push_back("zz");
  const NaTokens many(tokens);
  for (const std::string& token : tokens) EXPECT_TRUE(many.IsMissing(token)) << token;
  for (const char* cell : {"m", "m1", "m3", "m29999", "m30002", "m02", "z", "zzz", "12"}) {
    EXPECT_FALSE(many.IsMissing(cell)) << cell;
  }
}

TEST(NaTokens, SplitAtCommasLeavingEmptyTokensOut) {
  EXPECT_EQ(SplitNaTokens(""), std::vector<std::string>{});
  EXPECT_EQ(SplitNaTokens("NA"), std::vector<std::string>{"NA"});
  EXPECT_EQ(SplitNaTokens(",-999,,n/a,"), (std::vector<std::string>{"-999", "n/a"}));
}

}  // namespace
}  // namespace tdd::host
