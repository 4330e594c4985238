// Reading the CSV's lines: the header row into column names, then the
// lines in batches of parsed times and values, so that parsing, feeding and
// writing are timed apart with few clock reads.
#ifndef TDD_HOST_BATCH_PARSER_H_
#define TDD_HOST_BATCH_PARSER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_input.h"
#include "na_tokens.h"
#include "time_codec.h"
#include "time_ticks.h"

namespace tdd::host {

// Reads the header row from /*in*/ reader into /*out*/ names (the time
// column first). Answers false and sets /*out*/ error, naming input_name,
// for a missing or malformed header or one without a value column.
bool ReadHeader(LineReader* reader, const std::string& input_name, std::vector<std::string>* names,
                std::string* error);
// The same for the header's /*in*/ line, read by the caller.
bool ParseHeader(std::string_view line, const std::string& input_name,
                 std::vector<std::string>* names, std::string* error);

// "input:17: column 3 (temperature): " for /*in*/ names of the input's
// columns, the name left out past the header.
std::string CellWhere(const std::string& input_name, const std::vector<std::string>& names,
                      std::int64_t line_number, int column);
// Why a time is refused that is earlier than the one on previous_line.
std::string EarlierTimeReason(std::int64_t previous_line);

class BatchParser {
 public:
  // Lines parsed before they are fed.
  static constexpr int kBatchLines = 1024;

  // /*in*/ names (borrowed) from ReadHeader; ISO times (iso) in /*in*/
  // ticks. Times earlier than the line before's are bad lines unless
  // arrival_order; cells that /*in*/ missing holds leave their element unset.
  // key_column, from 1, is the column that names each line's series: it is
  // no value column, and an empty key is a bad line. -1: no key.
  BatchParser(const std::vector<std::string>& names, const TimeTicks& ticks, bool iso,
              std::string input_name, NaTokens missing, bool arrival_order, int key_column = -1);

  // Parses line number line_number into row; answers false and sets
  // /*out*/ message when the line is bad.
  bool Parse(std::string_view line, std::int64_t line_number, int row, std::string* message);
  // The same into /*out*/ time, values and set, value_count() of each,
  // instead of a row.
  bool Parse(std::string_view line, std::int64_t line_number, double* time, double* values,
             unsigned char* set, std::string* message);
  // The key of the line parsed last, unquoted; valid until the next Parse.
  std::string_view key() const { return key_; }
  // Takes the time column's form from /*in*/ codec, one that has parsed the
  // input's first time: parsers of the same input on other threads then
  // read and write its times alike.
  void AdoptCodec(const TimeCodec& codec) { codec_ = codec; }
  int value_count() const { return value_count_; }

  double time(int row) const { return times_[static_cast<std::size_t>(row)]; }
  std::int64_t line(int row) const { return lines_[static_cast<std::size_t>(row)]; }
  const double* values(int row) const {
    return &values_[static_cast<std::size_t>(row) * value_count_];
  }
  const unsigned char* set(int row) const {
    return &set_[static_cast<std::size_t>(row) * value_count_];
  }
  const TimeCodec& codec() const { return codec_; }

 private:
  std::string Where(std::int64_t line_number, int column) const {
    return CellWhere(input_name_, names_, line_number, column);
  }
  static std::string Shown(std::string_view cell) {
    return cell.empty() ? std::string() : ShowCell(cell) + ": ";
  }

  const std::vector<std::string>& names_;
  int key_column_;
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
  std::vector<double> times_;
  std::vector<std::int64_t> lines_;
  std::vector<double> values_;
  std::vector<unsigned char> set_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_BATCH_PARSER_H_
