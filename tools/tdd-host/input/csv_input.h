// Reading CSV input: lines from a file descriptor through one reused
// buffer, cells split without copying, and numbers parsed whole.
#ifndef TDD_HOST_CSV_INPUT_H_
#define TDD_HOST_CSV_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {

class LineReader {
 public:
  // Reads /*in*/ fd, which stays the caller's, up to its end.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets /*out*/ line to the next line without its line break (\n or \r\n);
  // the view stays valid until the next call. Answers false at the end of
  // the input, and on a read error, which error() then describes.
  bool Next(std::string_view* line);
  // Sets /*out*/ line to the line that Next will answer, without taking it;
  // the view stays valid until the next call. Answers as Next does.
  bool Peek(std::string_view* line);
  // The number of the line that Next answered last, counting from 1.
  std::int64_t line_number() const { return line_number_; }
  // Bytes of input taken up by the lines answered so far.
  std::int64_t bytes_consumed() const { return consumed_; }
  const std::string& error() const { return error_; }

  // A line may not be longer than this, so that a file without line breaks
  // cannot take all memory.
  static constexpr std::size_t kMaxLineLength = std::size_t{1} << 28;

 private:
  bool Fill();
  // Finds the next line: its bytes are [begin_, *content_end), and the one
  // after it starts at *next.
  bool Find(std::size_t* content_end, std::size_t* next);

  int fd_;
  std::vector<char> buffer_;  // grows only for a line longer than it
  std::size_t begin_ = 0;     // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line break
  bool at_end_ = false;
  std::int64_t line_number_ = 0;
  std::int64_t consumed_ = 0;
  std::string error_;
};

// Where splitting a line failed: the 1-based column and why.
struct SplitError {
  int column = 0;
  const char* reason = nullptr;
};

// Splits /*in*/ line at its commas into /*out*/ cells (cleared first), each
// without the spaces and tabs around it. A cell that starts with a double
// quote runs to the matching quote, commas included; its view holds what lies
// between the quotes, with doubled quotes still doubled (see Unquote). Answers
// true, or false and /*out*/ error for a quote that is not closed or text
// after a closing quote. The views point into line.
bool SplitCells(std::string_view line, std::vector<std::string_view>* cells, SplitError* error);

// A cell's text with doubled quotes made single.
std::string Unquote(std::string_view cell);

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
