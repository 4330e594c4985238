/*
 * Turns rows and column names into CSV text. WriteRow formats straight into the output buffer
 * through FormatRow, which works on plain memory and can serve callers that have their own.
 */
#include "write_row.h"

#include <charconv>
#include <cmath>

#include "csv_input.h"

namespace tdd::host {

void WriteHeader(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                 OutputBuffer* out, std::string_view key_name) {
  out->Append(HeaderText(names, emit, aggregate_count, key_name));
}

std::string HeaderText(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                       std::string_view key_name) {
  std::string header;
  if (!key_name.empty()) {
    AppendCsvCell(key_name, &header);
    header.push_back(',');
  }
  header += emit == EmitMode::kItems ? "level,time" : "level,time,count";
  // names[0] is the time column, so the names time, a, b give two item columns.
  const int columns =
      emit == EmitMode::kItems ? static_cast<int>(names.size()) - 1 : aggregate_count;
  for (int i = 0; i < columns; ++i) {
    header.push_back(',');
    AppendCsvCell(names[static_cast<std::size_t>(i) + 1], &header);
  }
  header.push_back('\n');
  return header;
}

void WriteRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
              OutputBuffer* out) {
  // Reserve makes room for the longest row; Commit then keeps just the part that was written.
  out->Commit(FormatRow(row, columns, codec, precision, out->Reserve(MaxRowLength(columns))));
}

namespace {

// Levels and small counts are one digit: no general conversion for them.
char* WriteInt(int value, char* at) {
  if (value >= 0 && value < 10) {
    *at = static_cast<char>('0' + value);
    return at + 1;
  }
  // The longest int, -2147483648, takes 11 characters.
  return std::to_chars(at, at + 12, value).ptr;
}

}  // namespace

char* FormatRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
                char* at) {
  at = WriteInt(row.level, at);
  *at++ = ',';
  at = codec.Format(row.time, at);
  if (row.kind == RowLog::Kind::kAggregate) {
    *at++ = ',';
    at = WriteInt(row.count, at);
  }
  for (int i = 0; i < columns; ++i) {
    *at++ = ',';
    // An unset or NaN value leaves its cell empty but keeps the comma: 3 columns with 1 value end
    // in two commas.
    if (i < row.value_count && !std::isnan(row.values[i]))
      at = WriteDouble(row.values[i], precision, at);
  }
  *at++ = '\n';
  return at;
}

}  // namespace tdd::host
