// Reading CSV input: cells split without copying, and numbers parsed
// whole. ChunkReader reads the lines.
#ifndef TDD_HOST_CSV_INPUT_H_
#define TDD_HOST_CSV_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {

// Where splitting a line failed: the 1-based column and why.
struct SplitError {
  int column = 0;
  const char* reason = nullptr;
};

// Splits /*in*/ line at each /*in*/ delimiter into /*out*/ cells (cleared
// first), each without the spaces and tabs around it (a tab that is the
// delimiter is kept as one). A cell that starts with a double quote runs to
// the matching quote, delimiters included; its view holds what lies between
// the quotes, with doubled quotes still doubled (see Unquote). Answers true,
// or false and /*out*/ error for a quote that is not closed or text after a
// closing quote. The views point into line.
bool SplitCells(std::string_view line, std::vector<std::string_view>* cells, SplitError* error,
                char delimiter = ',');

// A cell's text with doubled quotes made single.
std::string Unquote(std::string_view cell);

// Why ParseNumber refuses a cell that is no number at all, such as text.
inline constexpr char kNotANumber[] = "not a number";

// Parses the whole of /*in*/ cell as a finite double (a leading + is
// allowed). Answers null and sets /*out*/ out, or answers why not.
const char* ParseNumber(std::string_view cell, double* out);

// Appends /*in*/ text to /*out*/ out as one CSV cell, quoted when it must be.
void AppendCsvCell(std::string_view text, std::string* out);

// A cell's text as an error message shows it: quoted, at most 40 characters,
// with control characters escaped.
std::string ShowCell(std::string_view cell);

}  // namespace tdd::host

#endif  // TDD_HOST_CSV_INPUT_H_
