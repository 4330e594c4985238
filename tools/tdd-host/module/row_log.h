// Rows kept as numbers until they are written: one per item that entered a
// window below the root, and one per completed update of any window.
#ifndef TDD_HOST_ROW_LOG_H_
#define TDD_HOST_ROW_LOG_H_

#include <cstddef>
#include <limits>
#include <vector>

#include "tdd/item.h"

namespace tdd::host {

class RowLog {
 public:
  enum class Kind { kItem, kAggregate };
  struct Row {
    Kind kind;
    int level;
    double time;
    int count;             // items held, for aggregate rows
    const double* values;  // NaN where the element has no value
    int value_count;
  };

  // A row of item's values; with stride, stride cells an element, item's
  // value at cell i * stride and the others no value until Fill writes them.
  void Add(Kind kind, int level, double time, int count, ATDD* item, int stride = 1);
  // Writes item's values to cells i * stride + offset of row number row
  // (from 0, of those since the last Clear), which Add made with that
  // stride; false, writing nothing, when that row is not of that kind and
  // level or has other cells.
  bool Fill(std::size_t row, Kind kind, int level, ATDD* item, int stride, int offset);
  // Makes cell of row number row no value.
  void Blank(std::size_t row, int cell) {
    values_[rows_[row].first + static_cast<std::size_t>(cell)] =
        std::numeric_limits<double>::quiet_NaN();
  }
  std::size_t size() const { return rows_.size(); }
  void Clear() {
    rows_.clear();
    values_.clear();
  }
  bool empty() const { return rows_.empty(); }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Entry& entry : rows_) {
      visit(Row{entry.kind, entry.level, entry.time, entry.count, values_.data() + entry.first,
                entry.value_count});
    }
  }

 private:
  struct Entry {
    Kind kind;
    int level;
    double time;
    int count;
    int value_count;
    std::size_t first;  // its values in values_
  };
  // Both reused: their capacity stays.
  std::vector<Entry> rows_;
  std::vector<double> values_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_ROW_LOG_H_
