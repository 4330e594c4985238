// The cell texts that mean "no value": an empty cell always, and a list of
// tokens that --na replaces.
#ifndef TDD_HOST_NA_TOKENS_H_
#define TDD_HOST_NA_TOKENS_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {

// NA, N/A, NaN, nan, null, NULL: what data tools write for a missing value.
const std::vector<std::string>& DefaultNaTokens();

// The tokens of TOKEN[,TOKEN...]; empty ones are left out.
std::vector<std::string> SplitNaTokens(std::string_view text);

class NaTokens {
 public:
  explicit NaTokens(std::vector<std::string> tokens);

  // Whether /*in*/ cell is empty or exactly (case and all) one of the tokens.
  bool IsMissing(std::string_view cell) const {
    if (cell.empty()) return true;
    // Most cells are numbers, which start as no token does or have a
    // length that no token has.
    const auto first = static_cast<unsigned char>(cell.front());
    if ((first_chars_[first >> 6] >> (first & 63) & 1) == 0) return false;
    if (cell.size() < 64 && (lengths_ >> cell.size() & 1) == 0) return false;
    return std::binary_search(tokens_.begin(), tokens_.end(), cell);
  }

 private:
  std::vector<std::string> tokens_;    // sorted, so that a long list is searched, not walked
  std::uint64_t lengths_ = 0;          // bit n: some token has n characters (n < 64)
  std::uint64_t first_chars_[4] = {};  // bit c: some token starts with character c
};

}  // namespace tdd::host

#endif  // TDD_HOST_NA_TOKENS_H_
