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

class BatchParser {
 public:
  // Lines parsed before they are fed.
  static constexpr int kBatchLines = 1024;

  // /*in*/ names (borrowed) from ReadHeader; ISO times (iso) in /*in*/
  // ticks. Times earlier than the line before's are bad lines unless
  // arrival_order; cells that /*in*/ missing holds leave their element unset.
  BatchParser(const std::vector<std::string>& names, const TimeTicks& ticks, bool iso,
              std::string input_name, NaTokens missing, bool arrival_order);

  // Parses line number line_number into row; answers false and sets
  // /*out*/ message when the line is bad.
  bool Parse(std::string_view line, std::int64_t line_number, int row, std::string* message);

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
  // "input:17: column 3 (temperature): ", the name left out past the header.
  std::string Where(std::int64_t line_number, int column) const;
  static std::string Shown(std::string_view cell) {
    return cell.empty() ? std::string() : ShowCell(cell) + ": ";
  }

  const std::vector<std::string>& names_;
  int value_count_;
  TimeCodec codec_;
  std::string input_name_;
  NaTokens missing_;
  bool arrival_order_;
  double previous_time_ = 0;
  std::int64_t previous_line_ = 0;  // 0: no line taken yet
  std::vector<std::string_view> cells_;
  std::vector<double> times_;
  std::vector<std::int64_t> lines_;
  std::vector<double> values_;
  std::vector<unsigned char> set_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_BATCH_PARSER_H_
