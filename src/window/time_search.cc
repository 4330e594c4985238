#include "window/time_search.h"

#include <cmath>

namespace tdd {
namespace {

double FlooredTime(const RingDeque& items, int i) { return std::floor(items[i]->GetTime()); }

// The first index in [first, end) whose floored time passes the test, or
// end; the test must fail on a prefix of the range and pass on the rest.
template <class Test>
int FirstPassing(const RingDeque& items, int first, int end, Test passes) {
  while (first < end) {
    const int middle = first + (end - first) / 2;
    if (passes(FlooredTime(items, middle))) {
      end = middle;
    } else {
      first = middle + 1;
    }
  }
  return first;
}

}  // namespace

// From an older item the walk goes toward the front and takes the first item
// at or past the wanted time; from a newer one it goes toward the back and
// takes the first at or before it.
int WalkToTime(const RingDeque& items, double wanted, int hint) {
  const double start = FlooredTime(items, hint);
  if (start == wanted) return hint;
  if (start < wanted) {
    for (int i = hint - 1; i >= 0; --i) {
      if (FlooredTime(items, i) >= wanted) return i;
    }
    return -1;
  }
  const int n = items.size();
  for (int i = hint + 1; i < n; ++i) {
    if (FlooredTime(items, i) <= wanted) return i;
  }
  return -1;
}

// In time order the floored times do not increase from the front. Toward the
// front, the items at or past the wanted time are a prefix ending before the
// hint, and the walk takes its last one; toward the back, those at or before
// it are a suffix starting after the hint, and the walk takes its first.
// Steps that double from the hint bracket the answer, then halving finds it:
// about 2 log2(d) probes for an answer d places away, so near hints stay
// cheap.
int SearchToTime(const RingDeque& items, double wanted, int hint) {
  const double start = FlooredTime(items, hint);
  if (start == wanted) return hint;
  if (start < wanted) {
    int before = hint;  // known below the wanted time
    int at = -1;        // known at or past it, or -1
    for (int step = 1;; step *= 2) {
      const int probe = before - step;
      if (probe < 0) break;
      if (FlooredTime(items, probe) >= wanted) {
        at = probe;
        break;
      }
      before = probe;
    }
    return FirstPassing(items, at + 1, before, [wanted](double t) { return t < wanted; }) - 1;
  }
  const int n = items.size();
  int after = hint;  // known past the wanted time
  int at = n;        // known at or before it, or n
  for (int step = 1;; step *= 2) {
    const int probe = after + step;
    if (probe >= n) break;
    if (FlooredTime(items, probe) <= wanted) {
      at = probe;
      break;
    }
    after = probe;
  }
  const int found = FirstPassing(items, after + 1, at, [wanted](double t) { return t <= wanted; });
  return found < n ? found : -1;
}

}  // namespace tdd
