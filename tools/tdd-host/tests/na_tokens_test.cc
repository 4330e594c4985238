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

  const std::string long_token(70, 'x');
  const NaTokens own({"-999", long_token, ""});
  EXPECT_TRUE(own.IsMissing("-999"));
  EXPECT_TRUE(own.IsMissing(long_token));
  EXPECT_TRUE(own.IsMissing(""));
  EXPECT_FALSE(own.IsMissing("-998"));
  EXPECT_FALSE(own.IsMissing(long_token + "x"));
  EXPECT_FALSE(own.IsMissing("NA"));
}

TEST(NaTokens, SplitAtCommasLeavingEmptyTokensOut) {
  EXPECT_EQ(SplitNaTokens(""), std::vector<std::string>{});
  EXPECT_EQ(SplitNaTokens("NA"), std::vector<std::string>{"NA"});
  EXPECT_EQ(SplitNaTokens(",-999,,n/a,"), (std::vector<std::string>{"-999", "n/a"}));
}

}  // namespace
}  // namespace tdd::host
