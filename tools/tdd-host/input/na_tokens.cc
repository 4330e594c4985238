/*
 * Builds the list of missing-value tokens and, from it, the sorted table and the two bit masks, by
 * length and by first character, with which IsMissing turns away most cells without a search.
 */
#include "na_tokens.h"

#include <algorithm>

namespace tdd::host {

const std::vector<std::string>& DefaultNaTokens() {
  static const std::vector<std::string> tokens = {"NA", "N/A", "NaN", "nan", "null", "NULL"};
  return tokens;
}

std::vector<std::string> SplitNaTokens(std::string_view text) {
  std::vector<std::string> tokens;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view token = text.substr(0, comma);
    if (!token.empty()) tokens.emplace_back(token);
    if (comma == std::string_view::npos) return tokens;
    text.remove_prefix(comma + 1);
  }
}

NaTokens::NaTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
  std::sort(tokens_.begin(), tokens_.end());
  tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
  for (const std::string& token : tokens_) {
    if (token.empty()) continue;  // an empty cell is missing anyway
    // Shifting by 64 or more is undefined, so longer tokens set no bit, and IsMissing skips the
    // length test for such cells.
    if (token.size() < 64) lengths_ |= std::uint64_t{1} << token.size();
    const auto first = static_cast<unsigned char>(token.front());
    first_chars_[first >> 6] |= std::uint64_t{1} << (first & 63);
  }
}

}  // namespace tdd::host
