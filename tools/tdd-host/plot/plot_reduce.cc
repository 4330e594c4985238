/*
 * Thins a stream of points to at most two per column without knowing the x range beforehand. Add
 * sorts points into equally wide buckets that keep just their lowest and highest y, and calls
 * Coarsen to double the bucket width whenever the range outgrows the limit. Emit folds the buckets
 * into columns and reports their extremes from left to right.
 */
#include "plot_reduce.h"

#include <algorithm>
#include <cmath>

namespace tdd::host {
namespace {

// The fine buckets start this many binary orders below the first x, so that
// even a series spanning a tiny part of its own magnitude gets its columns.
constexpr int kStartBelow = 45;
// Bucket indices stay well inside 64 bits.
constexpr double kMaxIndex = 0x1p61;

}  // namespace

// Until has_value is set, the first number becomes both low and high. The strict comparisons keep
// the earliest of equal values. A NaN only marks the gap, without its place in the bucket.
void ColumnReducer::Bucket::Take(double x, double y) {
  if (std::isnan(y)) {
    gap = true;
    return;
  }
  if (!has_value || y < low_y) {
    low_x = x;
    low_y = y;
  }
  if (!has_value || y > high_y) {
    high_x = x;
    high_y = y;
  }
  has_value = true;
}

void ColumnReducer::Bucket::Merge(const Bucket& other) {
  gap = gap || other.gap;
  if (!other.has_value) return;
  if (!has_value || other.low_y < low_y) {
    low_x = other.low_x;
    low_y = other.low_y;
  }
  if (!has_value || other.high_y > high_y) {
    high_x = other.high_x;
    high_y = other.high_y;
  }
  has_value = true;
}

ColumnReducer::ColumnReducer(int columns) : columns_(std::max(columns, 1)) {}

void ColumnReducer::Coarsen() {
  const std::int64_t last = first_ + static_cast<std::int64_t>(buckets_.size()) - 1;
  // Indices -3 to 0 become -2, -1, -1 and 0. Rounding down matches the floor in Add, so old
  // buckets and new points agree on their limits.
  const std::int64_t new_first = first_ >> 1;  // floor, for negative indices too
  std::vector<Bucket> merged(static_cast<std::size_t>((last >> 1) - new_first + 1));
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const std::int64_t index = first_ + static_cast<std::int64_t>(i);
    merged[static_cast<std::size_t>((index >> 1) - new_first)].Merge(buckets_[i]);
  }
  buckets_.swap(merged);
  first_ = new_first;
  scale_ *= 0.5;
}

void ColumnReducer::Add(double x, double y) {
  if (buckets_.empty()) {
    // Puts the first index between 2^45 and 2^46 in magnitude: x = 1000 has exponent 9, giving a
    // scale of 2^36.
    scale_ = std::ldexp(1.0, kStartBelow - (x == 0 ? 0 : std::ilogb(x)));
    first_ = static_cast<std::int64_t>(std::floor(x * scale_));
    buckets_.resize(1);
    buckets_[0].Take(x, y);
    return;
  }
  while (!(std::fabs(x * scale_) < kMaxIndex)) Coarsen();
  const std::size_t max_buckets = 4 * static_cast<std::size_t>(columns_);
  for (;;) {
    const auto index = static_cast<std::int64_t>(std::floor(x * scale_));
    const std::int64_t first = std::min(first_, index);
    const std::int64_t last =
        std::max(first_ + static_cast<std::int64_t>(buckets_.size()) - 1, index);
    // With 1200 columns the limit is 4800 buckets. Testing the span before growing means that a
    // distant x coarsens the grid instead of allocating a huge vector.
    if (static_cast<std::uint64_t>(last - first) >= max_buckets) {
      Coarsen();
      continue;
    }
    if (index < first_) {
      // An x below the range so far is accepted: empty buckets are put in front and first_ moves
      // down with them.
      buckets_.insert(buckets_.begin(), static_cast<std::size_t>(first_ - index), Bucket{});
      first_ = index;
    } else if (index - first_ >= static_cast<std::int64_t>(buckets_.size())) {
      buckets_.resize(static_cast<std::size_t>(index - first_ + 1));
    }
    buckets_[static_cast<std::size_t>(index - first_)].Take(x, y);
    return;
  }
}

void ColumnReducer::Emit(const std::function<void(double, double)>& point,
                         const std::function<void()>& gap) const {
  const std::size_t n = buckets_.size();
  const auto columns = std::min(n, static_cast<std::size_t>(columns_));
  std::vector<Bucket> merged(columns);
  // Spreads the buckets evenly: 5 buckets over 2 columns go to 0, 0, 0, 1, 1. With no more buckets
  // than columns, each keeps its own.
  for (std::size_t i = 0; i < n; ++i) merged[i * columns / n].Merge(buckets_[i]);
  bool pending_gap = false;
  bool drawn = false;
  for (const Bucket& column : merged) {
    pending_gap = pending_gap || column.gap;
    if (!column.has_value) continue;
    // A gap is reported only between drawn columns, so leading and trailing ones vanish. A gap
    // within a column comes out before that column's points.
    if (pending_gap && drawn) gap();
    pending_gap = false;
    drawn = true;
    // A single extreme is emitted once; otherwise the two go out in order of x, so the line does
    // not double back.
    if (column.low_x == column.high_x && column.low_y == column.high_y) {
      point(column.low_x, column.low_y);
    } else if (column.low_x <= column.high_x) {
      point(column.low_x, column.low_y);
      point(column.high_x, column.high_y);
    } else {
      point(column.high_x, column.high_y);
      point(column.low_x, column.low_y);
    }
  }
}

}  // namespace tdd::host
