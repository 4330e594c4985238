/*
 * Turns CSV text into column names and then into rows of numbers held in flat arrays reused from
 * batch to batch. ReadHeader runs first, since its names fix how many cells each later line must
 * have. Parse then checks one line at a time against the header and against the time of the last
 * accepted line, and stops at the first problem with a message that locates it.
 */
#include "batch_parser.h"

#include <algorithm>

namespace tdd::host {

bool ReadHeader(LineReader* reader, const std::string& input_name, std::vector<std::string>* names,
                std::string* error) {
  std::string_view line;
  // An empty reader error here means the input simply ended, which gets its own message.
  if (!reader->Next(&line)) {
    *error = reader->error().empty() ? input_name + " is empty: a header row was expected"
                                     : reader->error();
    return false;
  }
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte order mark
  std::vector<std::string_view> cells;
  SplitError split;
  if (!SplitCells(line, &cells, &split)) {
    *error = input_name + ":1: column " + std::to_string(split.column) +
             " of the header: " + split.reason;
    return false;
  }
  if (cells.size() < 2) {
    *error = input_name + ":1: the header names no value column after the time column";
    return false;
  }
  // Names are appended only after every check has passed, so a failure leaves the caller's vector
  // as it was.
  for (std::string_view cell : cells) names->push_back(Unquote(cell));
  return true;
}

// The flat arrays hold value_count_ elements per row. set_ takes its size from values_, so values_
// must stay declared before it.
BatchParser::BatchParser(const std::vector<std::string>& names, const TimeTicks& ticks, bool iso,
                         std::string input_name, NaTokens missing, bool arrival_order)
    : names_(names),
      value_count_(static_cast<int>(names.size()) - 1),
      codec_(ticks, iso),
      input_name_(std::move(input_name)),
      missing_(std::move(missing)),
      arrival_order_(arrival_order),
      times_(kBatchLines),
      lines_(kBatchLines),
      values_(static_cast<std::size_t>(kBatchLines) * value_count_),
      set_(values_.size()) {}

bool BatchParser::Parse(std::string_view line, std::int64_t line_number, int row,
                        std::string* message) {
  SplitError split;
  if (!SplitCells(line, &cells_, &split)) {
    *message = Where(line_number, split.column) + split.reason;
    return false;
  }
  if (cells_.size() != names_.size()) {
    // The first column where line and header disagree: with 3 names, 2 cells give column 3, the
    // missing one, and 4 cells give column 4, the extra one.
    const std::size_t column = std::min(cells_.size(), names_.size()) + 1;
    *message =
        Where(line_number, static_cast<int>(column)) +
        (cells_.size() < names_.size() ? "missing: the line has " : "one too many: the line has ") +
        std::to_string(cells_.size()) + " cells, the header " + std::to_string(names_.size());
    return false;
  }
  double time = 0;
  if (const char* reason = codec_.Parse(cells_[0], &time)) {
    *message = Where(line_number, 1) + Shown(cells_[0]) + reason;
    return false;
  }
  // Equal times pass; the first line has nothing to be compared with.
  if (!arrival_order_ && previous_line_ > 0 && time < previous_time_) {
    *message = Where(line_number, 1) + Shown(cells_[0]) + "earlier than the time on line " +
               std::to_string(previous_line_) +
               " (sort the input, or give --order arrival to take it as it comes)";
    return false;
  }
  double* values = &values_[static_cast<std::size_t>(row) * value_count_];
  unsigned char* set = &set_[static_cast<std::size_t>(row) * value_count_];
  for (int i = 0; i < value_count_; ++i) {
    const std::string_view cell = cells_[static_cast<std::size_t>(i) + 1];
    // A missing cell keeps whatever number an earlier batch left in its slot, so readers must
    // consult set before values.
    set[i] = !missing_.IsMissing(cell);
    if (!set[i]) continue;
    if (const char* reason = ParseNumber(cell, &values[i])) {
      *message = Where(line_number, i + 2) + Shown(cell) + reason;
      return false;
    }
  }
  // Reached only by a good line, so a rejected one never moves the time that later lines are held
  // to, though it may have overwritten part of the row's values.
  previous_time_ = time;
  previous_line_ = line_number;
  times_[static_cast<std::size_t>(row)] = time;
  lines_[static_cast<std::size_t>(row)] = line_number;
  return true;
}

std::string BatchParser::Where(std::int64_t line_number, int column) const {
  std::string where =
      input_name_ + ":" + std::to_string(line_number) + ": column " + std::to_string(column);
  if (column <= static_cast<int>(names_.size()))
    where += " (" + names_[static_cast<std::size_t>(column) - 1] + ")";
  return where + ": ";
}

}  // namespace tdd::host
