#include "csv_input.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tdd::host {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBlankBesides(char c, char delimiter) { return c != delimiter && IsBlank(c); }

// Where the first /*in*/ delimiter at or after /*in*/ at lies in line, or
// its size. Cells are short: eight bytes a step, with no call, find it
// sooner than a general search does.
std::size_t FindDelimiter(std::string_view line, std::size_t at, char delimiter) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t pattern = kOnes * static_cast<unsigned char>(delimiter);
    for (; at + 8 <= line.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, line.data() + at, sizeof word);
      const std::uint64_t x = word ^ pattern;  // a zero byte where the delimiter is
      // The lowest high bit set marks the first zero byte exactly.
      const std::uint64_t zeros = (x - kOnes) & ~x & kHighs;
      if (zeros != 0) return at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
    }
  }
  while (at < line.size() && line[at] != delimiter) ++at;
  return at;
}

}  // namespace

bool SplitCells(std::string_view line, std::vector<std::string_view>* cells, SplitError* error,
                char delimiter) {
  cells->clear();
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && IsBlankBesides(line[at], delimiter)) ++at;
    if (at < line.size() && line[at] == '"') {
      const std::size_t start = ++at;
      for (;;) {
        if (at >= line.size()) {
          *error = {static_cast<int>(cells->size()) + 1,
                    "a quote is not closed (quoted line breaks are not supported)"};
          return false;
        }
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            at += 2;
            continue;
          }
          break;
        }
        ++at;
      }
      cells->push_back(line.substr(start, at - start));
      ++at;
      while (at < line.size() && IsBlankBesides(line[at], delimiter)) ++at;
      if (at == line.size()) return true;
      if (line[at] != delimiter) {
        *error = {static_cast<int>(cells->size()), "text after the closing quote"};
        return false;
      }
      ++at;
      continue;
    }
    // The blanks before the cell are skipped already, those after it here.
    const std::size_t end = FindDelimiter(line, at, delimiter);
    std::string_view cell(line.data() + at, end - at);
    while (!cell.empty() && IsBlankBesides(cell.back(), delimiter)) cell.remove_suffix(1);
    cells->push_back(cell);
    if (end == line.size()) return true;
    at = end + 1;
  }
}

std::string Unquote(std::string_view cell) {
  std::string text;
  text.reserve(cell.size());
  for (std::size_t i = 0; i < cell.size(); ++i) {
    text.push_back(cell[i]);
    if (cell[i] == '"' && i + 1 < cell.size() && cell[i + 1] == '"') ++i;
  }
  return text;
}

namespace {

// Reads [first, last) when it is digits with at most one point between
// them, a minus sign before: whole / 10^fraction digits, both exact, and
// the one correctly rounded division gives the double nearest to the text,
// as the general reader would. Answers false, setting nothing, for any
// other text and for more digits than stay exact.
bool ReadPlainDecimal(const char* first, const char* last, double* out) {
  static constexpr double kPowersOfTen[] = {1,   1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::ptrdiff_t kMaxDigits = 15;  // 10^15 is below 2^53
  const bool negative = first != last && *first == '-';
  if (negative) ++first;
  // More digits than kMaxDigits wrap whole around, harmlessly: the text is
  // then refused for its length.
  std::uint64_t whole = 0;
  auto read_digits = [&](const char* at) {
    for (; at != last; ++at) {
      const unsigned digit = static_cast<unsigned char>(*at) - unsigned{'0'};
      if (digit > 9) break;
      whole = whole * 10 + digit;
    }
    return at;
  };
  const char* at = read_digits(first);
  const std::ptrdiff_t whole_digits = at - first;
  std::ptrdiff_t fraction = 0;
  if (at != last && *at == '.' && whole_digits > 0) {
    const char* const fraction_at = at + 1;
    at = read_digits(fraction_at);
    fraction = at - fraction_at;
    if (fraction == 0) return false;
  }
  if (at != last || whole_digits == 0 || whole_digits + fraction > kMaxDigits) return false;
  const double value = static_cast<double>(whole) / kPowersOfTen[fraction];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

const char* ParseNumber(std::string_view cell, double* out) {
  if (cell.empty()) return "empty";
  const char* first = cell.data();
  const char* last = first + cell.size();
  if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
  if (ReadPlainDecimal(first, last, out)) return nullptr;
  double value = 0;
  const std::from_chars_result result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) return "outside the range of a double";
  if (result.ec != std::errc() || result.ptr != last) return kNotANumber;
  if (!std::isfinite(value)) return "not a finite number";
  *out = value;
  return nullptr;
}

void AppendCsvCell(std::string_view text, std::string* out) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (IsBlank(text.front()) || IsBlank(text.back())));
  if (!quote) {
    out->append(text);
    return;
  }
  out->push_back('"');
  for (char c : text) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

std::string ShowCell(std::string_view cell) {
  constexpr std::size_t kMaxShown = 40;
  std::string shown = "\"";
  for (std::size_t i = 0; i < cell.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(cell[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  if (cell.size() > kMaxShown) shown += "...";
  shown.push_back('"');
  return shown;
}

}  // namespace tdd::host
