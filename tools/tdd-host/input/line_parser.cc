#include "line_parser.h"

#include <algorithm>

namespace tdd::host {

bool ParseHeader(std::string_view line, const std::string& input_name,
                 std::vector<std::string>* names, std::string* error) {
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
  for (std::string_view cell : cells) names->push_back(Unquote(cell));
  return true;
}

CsvLineParser::CsvLineParser(const std::vector<std::string>& names, const TimeTicks& ticks,
                             bool iso, std::string input_name, NaTokens missing, bool arrival_order,
                             int key_column)
    : names_(names),
      key_column_(key_column),
      value_count_(static_cast<int>(names.size()) - (key_column > 0 ? 2 : 1)),
      codec_(ticks, iso),
      input_name_(std::move(input_name)),
      missing_(std::move(missing)),
      arrival_order_(arrival_order) {}

bool CsvLineParser::Parse(std::string_view line, std::int64_t line_number, double* time_out,
                          double* values, unsigned char* set, std::string* message) {
  SplitError split;
  if (!SplitCells(line, &cells_, &split)) {
    *message = Where(line_number, split.column) + split.reason;
    return false;
  }
  if (cells_.size() != names_.size()) {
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
  if (!arrival_order_ && previous_line_ > 0 && time < previous_time_) {
    *message = Where(line_number, 1) + Shown(cells_[0]) + EarlierTimeReason(previous_line_);
    return false;
  }
  if (key_column_ > 0) {
    key_ = cells_[static_cast<std::size_t>(key_column_) - 1];
    if (key_.find('"') != std::string_view::npos) {
      unquoted_key_ = Unquote(key_);
      key_ = unquoted_key_;
    }
    if (key_.empty()) {
      *message = Where(line_number, key_column_) + "empty: every line needs its key";
      return false;
    }
  }
  for (int i = 0, column = 2; i < value_count_; ++i, ++column) {
    if (column == key_column_) ++column;
    const std::string_view cell = cells_[static_cast<std::size_t>(column) - 1];
    set[i] = !missing_.IsMissing(cell);
    if (!set[i]) continue;
    if (const char* reason = ParseNumber(cell, &values[i])) {
      *message = Where(line_number, column) + Shown(cell) + reason;
      return false;
    }
  }
  previous_time_ = time;
  previous_line_ = line_number;
  *time_out = time;
  return true;
}

std::string CellWhere(const std::string& input_name, const std::vector<std::string>& names,
                      std::int64_t line_number, int column) {
  std::string where =
      input_name + ":" + std::to_string(line_number) + ": column " + std::to_string(column);
  if (column <= static_cast<int>(names.size()))
    where += " (" + names[static_cast<std::size_t>(column) - 1] + ")";
  return where + ": ";
}

std::string EarlierTimeReason(std::int64_t previous_line) {
  return "earlier than the time on line " + std::to_string(previous_line) +
         " (sort the input, or give --order arrival to take it as it comes)";
}

}  // namespace tdd::host
