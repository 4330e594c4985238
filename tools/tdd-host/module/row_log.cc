#include "row_log.h"

#include <limits>

namespace tdd::host {

void RowLog::Add(Kind kind, int level, double time, int count, ATDD* item) {
  const int value_count = item->GetCount();
  // push_back alone grows values_ geometrically; reserving exactly the
  // row's size each time would copy the whole log for every row.
  rows_.push_back(Entry{kind, level, time, count, value_count, values_.size()});
  for (int i = 0; i < value_count; ++i) {
    values_.push_back(item->IsSet(i) ? item->GetValue(i)
                                     : std::numeric_limits<double>::quiet_NaN());
  }
}

}  // namespace tdd::host
