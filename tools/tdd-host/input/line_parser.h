// Parsing the CSV's lines: the header row into column names, then each line
// into its time and values.
#ifndef TDD_HOST_LINE_PARSER_H_
#define TDD_HOST_LINE_PARSER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_input.h"
#include "na_tokens.h"
#include "time_codec.h"
#include "time_ticks.h"

namespace tdd::host {

// Reads the header's /*in*/ line, split at /*in*/ delimiter, into /*out*/
// names. Answers false and sets /*out*/ error, naming input_name, for a
// malformed header or one of a single column (with a hint at --delimiter
// when that column holds a ';' or a tab).
bool ParseHeader(std::string_view line, const std::string& input_name, char delimiter,
                 std::vector<std::string>* names, std::string* error);

// Where the cells of a line go, as 0-based cell indices.
struct ColumnLayout {
  int time = 0;
  int key = -1;             // -1: no key
  std::vector<int> values;  // in the order the values are taken and written
  char delimiter = ',';
  // The values were chosen by --columns: a text cell among them is no hint
  // at a column left out.
  bool chosen = false;
};

// What the command line asks of the header's columns.
struct ColumnChoice {
  std::string time;                  // a name, or a position from 1; empty: the first
  std::vector<std::string> columns;  // the value columns; empty: every other
  std::string key;                   // empty: no key
  char delimiter = ',';
};

// Lays out /*in*/ names (the header's) as /*in*/ choice asks into /*out*/
// layout. Answers kExitOk, or the exit status (2 for a column the command
// line names wrongly, 1 for a header that leaves no value column) with
// /*out*/ error naming input_name.
int LayOutColumns(const std::vector<std::string>& names, const ColumnChoice& choice,
                  const std::string& input_name, ColumnLayout* layout, std::string* error);

// "input:17: column 3 (temperature): " for /*in*/ names of the input's
// columns, the name left out past the header.
std::string CellWhere(const std::string& input_name, const std::vector<std::string>& names,
                      std::int64_t line_number, int column);
// Why a time is refused that is earlier than the one on previous_line.
std::string EarlierTimeReason(std::int64_t previous_line);

class CsvLineParser {
 public:
  // /*in*/ names (borrowed) from ParseHeader, their cells found by /*in*/
  // layout; ISO times (iso) in /*in*/ ticks. Times earlier than the line
  // before's are bad lines unless arrival_order; cells that /*in*/ missing
  // holds leave their element unset. An empty key is a bad line; cells in
  // no column of the layout are not read.
  CsvLineParser(const std::vector<std::string>& names, const ColumnLayout& layout,
                const TimeTicks& ticks, bool iso, std::string input_name, NaTokens missing,
                bool arrival_order);

  // Parses line number line_number into /*out*/ time, values and set,
  // value_count() of each; answers false and sets /*out*/ message when the
  // line is bad.
  bool Parse(std::string_view line, std::int64_t line_number, double* time, double* values,
             unsigned char* set, std::string* message);
  // The key of the line parsed last, unquoted; valid until the next Parse.
  std::string_view key() const { return key_; }
  // Takes the time column's form from /*in*/ codec, one that has parsed the
  // input's first time: parsers of the same input on other threads then
  // read and write its times alike.
  void AdoptCodec(const TimeCodec& codec) { codec_ = codec; }
  int value_count() const { return value_count_; }
  const TimeCodec& codec() const { return codec_; }

 private:
  std::string Where(std::int64_t line_number, int column) const {
    return CellWhere(input_name_, names_, line_number, column);
  }
  static std::string Shown(std::string_view cell) {
    return cell.empty() ? std::string() : ShowCell(cell) + ": ";
  }
  // What to do about text in the value column of cell index /*in*/ cell.
  std::string TextHint(int cell) const;

  const std::vector<std::string>& names_;
  ColumnLayout layout_;
  int value_count_;
  TimeCodec codec_;
  std::string input_name_;
  NaTokens missing_;
  bool arrival_order_;
  double previous_time_ = 0;
  std::int64_t previous_line_ = 0;  // 0: no line taken yet
  std::vector<std::string_view> cells_;
  std::string_view key_;
  std::string unquoted_key_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_LINE_PARSER_H_
