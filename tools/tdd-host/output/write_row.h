// Writing the CSV: the header row, and one row a RowLog entry.
#ifndef TDD_HOST_WRITE_ROW_H_
#define TDD_HOST_WRITE_ROW_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "output.h"
#include "row_log.h"
#include "time_codec.h"

namespace tdd::host {

// Writes the header for /*in*/ names (the time column first, then the value
// columns) in the form emit asks for: items carry every value column,
// aggregates aggregate_count of them. A key_name that is not empty comes
// first, for rows that begin with their key.
void WriteHeader(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                 OutputBuffer* out, std::string_view key_name = {});
// The header WriteHeader writes, with its line break.
std::string HeaderText(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                       std::string_view key_name = {});

// Writes /*in*/ row with columns value cells (empty where unset, with
// precision significant digits, 0: round-trip exact), its time in codec's
// form.
void WriteRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
              OutputBuffer* out);

// The most characters that FormatRow writes for a row of columns values.
inline std::size_t MaxRowLength(int columns) {
  return 24 + TimeCodec::kMaxTimeLength +
         static_cast<std::size_t>(columns) * (kMaxDoubleLength + 1);
}
// Writes the row that WriteRow writes, with its line break, at /*out*/ at,
// which has room for MaxRowLength(columns); answers its end.
char* FormatRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
                char* at);

}  // namespace tdd::host

#endif  // TDD_HOST_WRITE_ROW_H_
