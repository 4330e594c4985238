// A plain model of the module's windows, written from the SDK headers: items
// newest first in a list, expiry by the newest item, the mean recomputed from
// a running sum of the items' values, the lock count at the root, the pending
// queue, the links of a chain, and the cascade into a child and a resampler.
//
// The driver makes a call on the module and then hands the model the same
// call and the module's answer. The model advances its own state, replays the
// notifications the call must have caused against the host's log (in order,
// across every window of the chain), and checks the answer. Check() compares
// what a window's queries report with the model.
//
// The cascade's grid (cascadeTime) is followed exactly while its arithmetic
// stays within what plain double stepping reproduces; beyond that (times at
// or above 2^52, or a non-integer grid crossing more than 4096 periods at
// once) the model no longer claims to know the grid and follows what the
// module handed on, checking that it is what that mode may hand on.
#ifndef TDD_TESTS_FUZZ_WINDOW_MODEL_H_
#define TDD_TESTS_FUZZ_WINDOW_MODEL_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_host.h"
#include "tdd/tdd.h"

namespace tdd::fuzz {

struct ModelItem {
  ATDD* pointer = nullptr;  // null while unknown: a copy made inside the module, not seen yet
  double time = 0;
  double value = 0;          // element 0, the one the default manager averages
  bool approximate = false;  // a mean the module computed: compared within a tolerance
  bool test_double = false;  // counted as "TestItem" instead of "CTDD"
  bool clonable = true;
};

struct ModelWindow {
  YKTDDWindow* handle = nullptr;  // a resampler's is learnt from its first notification
  int notifier = -1;              // index of its notifier in the host, -1 for none
  int width = 0;
  int period = 0;
  std::deque<ModelItem> items;  // newest first
  std::deque<ModelItem> pending;
  long double sum = 0;   // of the values of items
  int test_doubles = 0;  // in items and pending
  int lock_count = 0;
  double aggregate_time = 0;
  ModelWindow* parent = nullptr;
  ModelWindow* child = nullptr;
  std::unique_ptr<ModelWindow> resampler;
  // The cascade's grid; empty once the model cannot tell it.
  std::optional<double> cascade_time = -1.0;

  double Mean() const { return items.empty() ? 0.0 : static_cast<double>(sum / items.size()); }
};

class WindowModel {
 public:
  explicit WindowModel(FuzzHost& host) : host_(host) {}

  // True once the model met a cascade it could neither compute nor observe
  // (a grid it cannot tell, feeding a child without a notifier). The input's
  // remaining calls then run unchecked, apart from leaks and the sanitizers.
  bool lost() const { return lost_; }

  // CreateWindow(width, period, null) answered made.
  std::unique_ptr<ModelWindow> Create(YKTDDWindow* made, int width, int period);
  // Add answered answer; item is null for a null item, count its GetCount().
  void Add(ModelWindow& window, ATDD* item, const ModelItem& offered, int count, int answer);
  void Lock(ModelWindow& window, int answer);
  void Unlock(ModelWindow& window, int answer);
  // candidate is null when the driver passed null or a window of another kind.
  void AttachChild(ModelWindow& window, ModelWindow* candidate, int answer);
  void Release(ModelWindow& window);

  // Compares every query of the window with the model.
  void Check(ModelWindow& window);
  // FindByTime(time, hint, ...) answered found with index (-1 when index was null).
  void CheckFind(ModelWindow& window, double time, int hint, ATDD* found, int index,
                 bool index_given) const;

  // Instances alive in the windows (items, queued items, aggregates), resamplers included.
  void CountLive(const ModelWindow& window, int* module_items, int* test_doubles) const;

  // Every event of the host's log was accounted for; starts a new log.
  void FinishCall();

 private:
  static ModelWindow& RootOf(ModelWindow& window);
  void Apply(ModelWindow& window, ModelItem item);
  void Cascade(ModelWindow& parent, const ModelItem& item);
  void HandOff(ModelWindow& parent, ModelWindow& child, double t, double q);
  void Resample(ModelWindow& parent, ModelWindow& child, const ModelItem& item, double t, double q,
                int qi);
  void PushFront(ModelWindow& window, const ModelItem& item);
  ModelItem PopBack(ModelWindow& window);

  const Event& Next(const char* expected);
  // The next event starts an applied Add on window, rather than coming from
  // otherwise, the window heard next when nothing is handed on. Sets lost()
  // when either has no notifier to tell.
  bool NextIsAddOn(const ModelWindow& window, const ModelWindow& otherwise);
  int ExpectNotifierMade();
  void ExpectItem(ModelWindow& window, int code, ModelItem& item);
  void ExpectUpdated(ModelWindow& window);
  void BindWindow(ModelWindow& window, YKTDDWindow* seen);

  FuzzHost& host_;
  size_t cursor_ = 0;
  bool lost_ = false;
};

// The cascade's stepping of a grid point c by q until it is at or past bound,
// or nothing when plain stepping cannot reproduce it exactly.
std::optional<double> StepPast(double c, double bound, double q);

}  // namespace tdd::fuzz

#endif  // TDD_TESTS_FUZZ_WINDOW_MODEL_H_
