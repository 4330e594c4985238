// A series of points reduced, as they arrive, to a fixed number of columns
// of x: each column keeps its least and its greatest y, so that a line drawn
// through them shows every spike while a long series costs only as much as
// the picture has pixel columns.
#ifndef TDD_HOST_PLOT_REDUCE_H_
#define TDD_HOST_PLOT_REDUCE_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace tdd::host {

class ColumnReducer {
 public:
  // At most /*in*/ columns (at least 1) columns come out.
  explicit ColumnReducer(int columns);

  // Takes the point (x, y), x finite; a NaN y marks a gap in the line. Any
  // order of x: the columns are laid out by x.
  void Add(double x, double y);

  // Hands out, in the order of x, the points to draw: for each column its
  // least and greatest y (one point when they are the same one), each at its
  // own x; and a gap before a column that a gap fell into or that follows
  // columns holding only gaps.
  void Emit(const std::function<void(double x, double y)>& point,
            const std::function<void()>& gap) const;

 private:
  struct Bucket {
    double low_x = 0, low_y = 0;    // the least y, and where
    double high_x = 0, high_y = 0;  // the greatest y, and where
    bool has_value = false;
    bool gap = false;
    void Take(double x, double y);
    void Merge(const Bucket& other);
  };

  // Doubles the width of the fine buckets, merging them in pairs.
  void Coarsen();

  int columns_;
  // Fine buckets of width 1 / scale_ (a power of two) in x, bucket i
  // covering [i, i+1) / scale_; buckets_[0] is bucket first_. There are at
  // most 4 * columns_ of them, and once the series is wider than that many
  // of the first width, at least 2 * columns_: every column gets two or more.
  double scale_ = 1;
  std::int64_t first_ = 0;
  std::vector<Bucket> buckets_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_PLOT_REDUCE_H_
