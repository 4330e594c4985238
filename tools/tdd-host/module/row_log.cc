/*
 * Keeps rows as entries that point, by index, into one shared array of cells: Add appends a row's
 * cells, and Fill later overwrites some of them in place.
 */
#include "row_log.h"

#include <limits>

namespace tdd::host {

void RowLog::Add(Kind kind, int level, double time, int count, ATDD* item, int stride) {
  const int elements = item->GetCount();
  const int value_count = elements * stride;
  // push_back alone grows values_ geometrically; reserving exactly the
  // row's size each time would copy the whole log for every row.
  rows_.push_back(Entry{kind, level, time, count, value_count, values_.size()});
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < elements; ++i) {
    values_.push_back(item->IsSet(i) ? item->GetValue(i) : kNone);
    for (int k = 1; k < stride; ++k) values_.push_back(kNone);
  }
}

// An entry stores an index, not a pointer, so it stays right when values_ grows and moves.
bool RowLog::Fill(std::size_t row, Kind kind, int level, ATDD* item, int stride, int offset) {
  if (row >= rows_.size()) return false;
  const Entry& entry = rows_[row];
  const int elements = item->GetCount();
  if (entry.kind != kind || entry.level != level || entry.value_count != elements * stride) {
    return false;
  }
  double* const cells = values_.data() + entry.first;
  for (int i = 0; i < elements; ++i) {
    // With stride 3 and offset 1, element 2 goes to cell 7 of the row.
    cells[i * stride + offset] =
        item->IsSet(i) ? item->GetValue(i) : std::numeric_limits<double>::quiet_NaN();
  }
  return true;
}

}  // namespace tdd::host
