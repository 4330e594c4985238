// Writing the CSV: the header row, and one row a RowLog entry.
#ifndef TDD_HOST_WRITE_ROW_H_
#define TDD_HOST_WRITE_ROW_H_

#include <string>
#include <vector>

#include "options.h"
#include "output.h"
#include "row_log.h"
#include "time_codec.h"

namespace tdd::host {

// Writes the header for /*in*/ names (the input's, time first) in the form
// emit asks for: items carry every value column, aggregates
// aggregate_count of them.
void WriteHeader(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                 OutputBuffer* out);

// Writes /*in*/ row with columns value cells (empty where unset, with
// precision significant digits, 0: round-trip exact), its time in codec's
// form.
void WriteRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
              OutputBuffer* out);

}  // namespace tdd::host

#endif  // TDD_HOST_WRITE_ROW_H_
