/*
 * Turns CSV lines into times, keys and values. ParseHeader reads the column names, LayOutColumns
 * turns the user's choice of columns into 0-based indexes, and CsvLineParser reads the data lines
 * by that layout. The parser remembers the time and number of the last accepted line, so lines
 * have to be passed in input order for its check of the time order. Errors come back as text, with
 * columns counted from 1.
 */
#include "line_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "options.h"

namespace tdd::host {

namespace {

// The delimiters a one-column header is checked for, as --delimiter takes
// them.
constexpr std::pair<char, const char*> kOtherDelimiters[] = {
    {';', "';'"}, {'\t', "tab"}, {'|', "'|'"}, {',', "','"}};

std::string ListColumns(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return listed;
}

// The 0-based index of the one column of /*in*/ names called /*in*/ name,
// or -1 with /*out*/ error (prefixed by option) when there is none or more
// than one.
int FindColumn(const std::vector<std::string>& names, const std::string& name,
               const std::string& option, const std::string& input_name, std::string* error) {
  int found = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // The scan goes on after a match, so that a name held by two columns is refused instead of
    // silently meaning the first.
    if (found >= 0) {
      *error = option + ": columns " + std::to_string(found + 1) + " and " + std::to_string(i + 1) +
               " are both named \"" + name + "\"; rename one so that the name is one column";
      return -1;
    }
    found = static_cast<int>(i);
  }
  if (found < 0) {
    *error = option + ": " + input_name + " has no column \"" + name +
             "\" (its columns: " + ListColumns(names) + ")";
  }
  return found;
}

// Whether /*in*/ cell holds a letter (or a byte of a UTF-8 character), as a
// name or a label does and a mistyped number seldom does.
bool HoldsText(std::string_view cell) {
  return std::any_of(cell.begin(), cell.end(), [](char c) {
    // std::isalpha is undefined for a negative char, hence the unsigned byte.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalpha(byte) != 0;
  });
}

// At most nine digits, so the largest value, 999999999, fits the int that std::stoi returns.
bool IsWholeNumber(std::string_view text) {
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseHeader(std::string_view line, const std::string& input_name, char delimiter,
                 std::vector<std::string>* names, std::string* error) {
  // Left in place, the mark would become part of the first column's name.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte order mark
  std::vector<std::string_view> cells;
  SplitError split;
  if (!SplitCells(line, &cells, &split, delimiter)) {
    *error = input_name + ":1: column " + std::to_string(split.column) +
             " of the header: " + split.reason;
    return false;
  }
  // One cell often means that the line uses another delimiter. The first one in table order that
  // occurs in the line is suggested, even if others occur too.
  if (cells.size() < 2) {
    *error = input_name + ":1: the header names no value column after the time column";
    for (const auto& [other, shown] : kOtherDelimiters) {
      if (other != delimiter && line.find(other) != std::string_view::npos) {
        *error += std::string(" (it holds a ") + shown + ": give --delimiter " + shown +
                  " if that separates its cells)";
        break;
      }
    }
    return false;
  }
  // Names are appended, so the caller passes an empty vector.
  for (std::string_view cell : cells) names->push_back(Unquote(cell));
  return true;
}

int LayOutColumns(const std::vector<std::string>& names, const ColumnChoice& choice,
                  const std::string& input_name, ColumnLayout* layout, std::string* error) {
  layout->delimiter = choice.delimiter;
  layout->time = 0;
  // A short run of digits is a 1-based position, not a name: "3" gives index 2. A column whose
  // name is such a number has to be chosen by its position.
  if (IsWholeNumber(choice.time)) {
    const int position = std::stoi(choice.time);
    if (position < 1 || position > static_cast<int>(names.size())) {
      *error = "--time-column " + choice.time + ": " + input_name + " has " +
               std::to_string(names.size()) + " columns (" + ListColumns(names) + ")";
      return kExitUsage;
    }
    layout->time = position - 1;
  } else if (!choice.time.empty()) {
    layout->time = FindColumn(names, choice.time, "--time-column", input_name, error);
    if (layout->time < 0) return kExitUsage;
  }
  // -1 stands for no key column; Parse and TextHint test for it.
  layout->key = -1;
  if (!choice.key.empty()) {
    layout->key = FindColumn(names, choice.key, "--key", input_name, error);
    if (layout->key < 0) return kExitUsage;
    if (layout->key == layout->time) {
      *error = "--key: \"" + choice.key +
               "\" is the time column; the key must be one of the other columns";
      return kExitUsage;
    }
  }
  layout->values.clear();
  layout->chosen = !choice.columns.empty();
  for (const std::string& name : choice.columns) {
    const int column = FindColumn(names, name, "--columns", input_name, error);
    if (column < 0) return kExitUsage;
    // Looks at the values gathered so far, so a repeated name is caught at its second mention.
    const char* taken =
        column == layout->time  ? "the time column"
        : column == layout->key ? "the key column"
        : std::find(layout->values.begin(), layout->values.end(), column) != layout->values.end()
            ? "named twice"
            : nullptr;
    if (taken != nullptr) {
      *error = "--columns: \"" + name + "\" is " + taken + "; name each value column once";
      return kExitUsage;
    }
    layout->values.push_back(column);
  }
  // Without --columns, the columns other than the time and the key become values, in header order.
  if (!layout->chosen) {
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      if (i != layout->time && i != layout->key) layout->values.push_back(i);
    }
  }
  // Names given in --columns have each added a column or returned by now, so this is reached only
  // without them: a header of two columns, with one taken as the time and the other as the key.
  if (layout->values.empty()) {
    *error = input_name + ":1: the header names no value column besides the time and the key " +
             "column \"" + choice.key + "\"";
    return kExitInput;
  }
  return kExitOk;
}

CsvLineParser::CsvLineParser(const std::vector<std::string>& names, const ColumnLayout& layout,
                             const TimeTicks& ticks, bool iso, std::string input_name,
                             NaTokens missing, bool arrival_order)
    : names_(names),
      layout_(layout),
      value_count_(static_cast<int>(layout.values.size())),
      codec_(ticks, iso),
      input_name_(std::move(input_name)),
      missing_(std::move(missing)),
      arrival_order_(arrival_order) {}

// Suggests what a text column may be meant as. With value columns host and load and no key, text
// in host suggests --key host or --columns load. With a key set, only --columns is offered, and
// nothing if no other value column is left. Columns the user chose by name get no hint.
std::string CsvLineParser::TextHint(int cell) const {
  if (layout_.chosen) return "";
  std::string others;
  for (const int value : layout_.values) {
    if (value != cell)
      others += (others.empty() ? "" : ",") + names_[static_cast<std::size_t>(value)];
  }
  const std::string leave_out = "not a value column (--columns " + others + ")";
  if (layout_.key >= 0) return others.empty() ? "" : "; is it " + leave_out + "?";
  const std::string key = "a key (--key " + names_[static_cast<std::size_t>(cell)] + ")";
  return "; is it " + key + (others.empty() ? "" : " or " + leave_out) + "?";
}

// Stops at the first fault. By then values and set may be partly filled, but time_out and the
// remembered line are unchanged, so a caller that skips a bad line can go on with the next.
bool CsvLineParser::Parse(std::string_view line, std::int64_t line_number, double* time_out,
                          double* values, unsigned char* set, std::string* message) {
  SplitError split;
  if (!SplitCells(line, &cells_, &split, layout_.delimiter)) {
    *message = Where(line_number, split.column) + split.reason;
    return false;
  }
  // Equal counts make the layout's indexes valid for cells_ in the rest of the method.
  if (cells_.size() != names_.size()) {
    // The first column without a partner: 3 cells under 5 names point at column 4, 6 cells at
    // column 6.
    const std::size_t column = std::min(cells_.size(), names_.size()) + 1;
    *message =
        Where(line_number, static_cast<int>(column)) +
        (cells_.size() < names_.size() ? "missing: the line has " : "one too many: the line has ") +
        std::to_string(cells_.size()) + " cells, the header " + std::to_string(names_.size());
    return false;
  }
  const std::string_view time_cell = cells_[static_cast<std::size_t>(layout_.time)];
  double time = 0;
  if (const char* reason = codec_.Parse(time_cell, &time)) {
    *message = Where(line_number, layout_.time + 1) + Shown(time_cell) + reason;
    return false;
  }
  // Equal times are accepted; only a step back in time is refused.
  if (!arrival_order_ && previous_line_ > 0 && time < previous_time_) {
    *message =
        Where(line_number, layout_.time + 1) + Shown(time_cell) + EarlierTimeReason(previous_line_);
    return false;
  }
  if (layout_.key >= 0) {
    key_ = cells_[static_cast<std::size_t>(layout_.key)];
    // SplitCells leaves doubled quotes as they are, so a key such as a""b is rewritten to a"b
    // here. A key without quotes is used as it was split.
    if (key_.find('"') != std::string_view::npos) {
      unquoted_key_ = Unquote(key_);
      key_ = unquoted_key_;
    }
    if (key_.empty()) {
      *message = Where(line_number, layout_.key + 1) + "empty: every line needs its key";
      return false;
    }
  }
  for (int i = 0; i < value_count_; ++i) {
    const int column = layout_.values[static_cast<std::size_t>(i)];
    const std::string_view cell = cells_[static_cast<std::size_t>(column)];
    // A missing cell leaves values[i] untouched, so set[i] has to be read before the value.
    set[i] = !missing_.IsMissing(cell);
    if (!set[i]) continue;
    if (const char* reason = ParseNumber(cell, &values[i])) {
      *message = Where(line_number, column + 1) + Shown(cell) + reason;
      // A word such as web1 gets the hint, while 1.2.3 holds no letter and is more likely a
      // mistyped number.
      if (std::strcmp(reason, kNotANumber) == 0 && HoldsText(cell)) *message += TextHint(column);
      return false;
    }
  }
  // Reached only by an accepted line, so a refused line's time is never compared with later ones.
  previous_time_ = time;
  previous_line_ = line_number;
  *time_out = time;
  return true;
}

// Builds a prefix such as "data.csv:7: column 2 (load): ". The column is 1-based and must be at
// least 1, since the name is looked up at column - 1.
std::string CellWhere(const std::string& input_name, const std::vector<std::string>& names,
                      std::int64_t line_number, int column) {
  std::string where =
      input_name + ":" + std::to_string(line_number) + ": column " + std::to_string(column);
  // A cell beyond the header has no name to show, as when a line has one too many.
  if (column <= static_cast<int>(names.size()))
    where += " (" + names[static_cast<std::size_t>(column) - 1] + ")";
  return where + ": ";
}

std::string EarlierTimeReason(std::int64_t previous_line) {
  return "earlier than the time on line " + std::to_string(previous_line) +
         " (sort the input, or give --order arrival to take it as it comes)";
}

}  // namespace tdd::host
