// The module's manager factory: the set-aware aggregation managers, made by
// name. Each keeps, element by element, one aggregation of the values that
// the held items have there (set and not a NaN).
//
// | Name     | Kind | Element i of the aggregate                    | Cost per change |
// |----------|------|-----------------------------------------------|-----------------|
// | "mean"   | 1    | the mean                                      | O(1)            |
// | "sum"    | 2    | the sum                                       | O(1)            |
// | "count"  | 3    | the number of values, 0.0 when there are none | O(1)            |
// | "min"    | 4    | the smallest value                            | amortised O(1)  |
// | "max"    | 5    | the largest value                             | amortised O(1)  |
// | "var"    | 6    | the sample variance (n - 1 in the divisor)    | O(1) *          |
// | "std"    | 7    | the sample standard deviation                 | O(1) *          |
// | "median" | 8    | the median (mean of the middle two if even)   | O(log n) **     |
// | "pN"     | 9    | the N-th percentile, 0 <= N <= 100: q = N/100 | O(log n) **     |
// | "qX"     | 9    | the quantile q = X, 0 <= X <= 1               | O(log n) **     |
//
// N and X are plain decimals (digits, at most one point between digits:
// "p95", "p99.9", "q0.25", "q1"); q is the double nearest the decimal, so
// "p99.9" and "q0.999" are one aggregation. A quantile is interpolated
// linearly between the order statistics around position q (n - 1), from 0,
// as a data frame's default quantile is: a + (b - a) f for the values a <=
// b there and f the fraction, never outside [a, b]; a / 2 + b / 2 at f =
// 0.5, so that "p50" gives the median's results bit for bit; and where b - a
// overflows or is infinite, (1 - f) a + f b, finite for finite values. Any other
// name ("p101", "q1.5", "p", "p-1", "pNaN", "p1e1") makes no manager.
//
// * O(n) when the mean has moved far from the point the sums are taken
// about, which a steady drift causes about once per window of items, and
// once after a value far larger than the others has left. Each cost is per
// element.
// ** Plus moving up to 64 values within one block of the sorted values.
//
// Where no held item has a value, count is 0.0 and every other aggregation
// has none: the element stays unset, or becomes a NaN once it was set (a set
// flag cannot be cleared). Variance and standard deviation have none with
// fewer than two values. An item is counted in each element that it has a
// value for, independently. Sums and means are compensated and kept in bands
// of magnitude: long streams do not drift, a mean is finite whenever the
// values' mean is, and a sum beyond the largest double is an infinity until
// the values that overflowed it have left. A standard deviation is finite
// whenever the true one is; a variance beyond the largest double is an
// infinity. An infinite value makes a sum or mean infinite (a NaN with both
// signs held) and a variance a NaN while it is held.
//
// Each aggregate carries its own tallies: a manager holds no state that
// changes, so one manager serves any number of windows on any threads. A
// window's removals are of its oldest item, which min, max and median rely
// on; an aggregate that the manager did not make is tallied afresh from the
// window's items on every update (O(n)).
#ifndef TDD_MANAGER_FACTORY_H_
#define TDD_MANAGER_FACTORY_H_

#include "tdd/aggregation.h"
#include "tdd/host.h"
#include "tdd/types.h"

// The kinds that the managers' GetKind answer, and a window on one passes on
// through GetManagerKind.
inline constexpr int kSetMeanManKind = 1;
inline constexpr int kSetSumManKind = 2;
inline constexpr int kSetCountManKind = 3;
inline constexpr int kSetMinManKind = 4;
inline constexpr int kSetMaxManKind = 5;
inline constexpr int kSetVarManKind = 6;
inline constexpr int kSetStdManKind = 7;
inline constexpr int kSetMedianManKind = 8;
// Every quantile; its q is in its saved aggregates, so that a chain's state
// restores only into a chain of the same q.
inline constexpr int kSetQuantileManKind = 9;

// Answered by every window of the module for kTDDManagerFactoryId. It is a
// static object of the module and lives until the module is unloaded, so a
// host may ask any window once and keep the pointer; Release answers kTddOk
// and has no effect.
class YKTDDManagerFactory : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDManagerFactoryId;
  // GetInterface answers this factory for kTDDManagerFactoryId and null for
  // every other id. [any thread]

  // A new manager of the aggregation named /*in*/ name (the table above),
  // whose aggregates have element_count elements; every item given to a
  // window on it must have at least that many. Owned by the caller, who ends
  // it with DestroyManager once no window uses it. Null for a null or
  // unknown name (names are case-sensitive), a negative element_count, or
  // no memory. [any thread]
  virtual ATDDMan* CreateManager(const char* name, int element_count) = 0;
  // Ends /*in*/ manager, which CreateManager made and no window uses any
  // more; answers kTddOk. kTddNotDone, ending nothing, for null or a manager
  // this factory did not make (a custom one, the default manager). [any
  // thread]
  virtual int DestroyManager(ATDDMan* manager) = 0;

 protected:
  ~YKTDDManagerFactory() = default;
};

#endif  // TDD_MANAGER_FACTORY_H_
