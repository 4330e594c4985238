// A plain model of the module's windows, written from the SDK headers: items
// newest first in a list, expiry by the newest item, the mean recomputed from
// a running sum of the items' values, the lock count at the root, the pending
// queue, the links of a chain, and the cascade into a child and a resampler.
// It reads the host's log (FakeHost::log) of what every notifier heard.
//
// Two ways to drive it:
//
// Predicting. The caller makes a call on the module and then hands the model
// the same call and the module's answer. The model advances its own state,
// replays the notifications the call must have caused against the log (in
// order, across every window of the chain), and checks the answer. Check()
// compares what a window's queries report with the model. A failed check
// throws ModelFailure after its report: the model cannot go on from a state
// it does not know.
//
// Following. For calls that may be cut short (a refused allocation), Follow()
// takes the notifications as they came and checks that each one fits what the
// window held and what its parent had (a copy of the parent's item, of its
// aggregate, or of the resampler's aggregate); Resync() compares each
// window's queries with the model and takes what the windows report from
// there on. These reports do not throw; the first few of each stretch are
// shown, then how many more there were.
//
// The cascade's grid (cascadeTime) is followed exactly while its arithmetic
// stays within what plain double stepping reproduces; beyond that (times at
// or above 2^52, or a non-integer grid crossing more than 4096 periods at
// once) the model no longer claims to know the grid and follows what the
// module handed on, checking that it is what that mode may hand on.
//
// Check() expects the default manager; Follow() any manager whose aggregate is
// the element-wise mean.
#ifndef TDD_TESTS_SUPPORT_WINDOW_MODEL_H_
#define TDD_TESTS_SUPPORT_WINDOW_MODEL_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/fake_host.h"
#include "tdd/tdd.h"

namespace tdd::testing {

struct ModelItem {
  ATDD* pointer = nullptr;  // null while unknown: a copy made inside the module, not seen yet
  double time = 0;
  double value = 0;          // element 0, the one the default manager averages
  bool approximate = false;  // a mean the module computed: compared within a tolerance
  bool test_double = false;  // counted as "TestItem" instead of "CTDD"
  bool clonable = true;      // false: its Clone answers null, and a cascade that
                             // copies it throws std::bad_alloc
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
  // While following: an Add under way (a code 7 heard, its code 4 not yet),
  // the latest notification and the latest code 7.
  bool open = false;
  Notification last;
  std::optional<Notification> last_added;

  double Mean() const { return items.empty() ? 0.0 : static_cast<double>(sum / items.size()); }
};

// Thrown after a failed check of a prediction has been reported.
struct ModelFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WindowModel {
 public:
  struct Options {
    double tolerance = 1e-9;  // relative, between the module's mean and the model's
    int walked = 0;           // Check compares this many items at each end of a
                              // longer window; 0: every item
  };
  using Report = std::function<void(const std::string&)>;

  WindowModel(FakeHost& host, Report report) : WindowModel(host, std::move(report), Options{}) {}
  WindowModel(FakeHost& host, Report report, Options options)
      : host_(host), report_(std::move(report)), options_(options) {}

  // --- predicting ----------------------------------------------------------

  // True once the model met a cascade it could neither compute nor observe
  // (a grid it cannot tell, feeding a child without a notifier). The
  // remaining calls then run unchecked.
  bool lost() const { return lost_; }

  // CreateWindow(width, period, null) answered made.
  std::unique_ptr<ModelWindow> Create(YKTDDWindow* made, int width, int period);
  // What the caller passes to Add as the answer when the call threw
  // std::bad_alloc.
  static constexpr int kThrewBadAlloc = -1000;

  // Add answered answer; item is null for a null item, count its GetCount().
  void Add(ModelWindow& window, ATDD* item, const ModelItem& offered, int count, int answer);
  void Lock(ModelWindow& window, int answer);
  void Unlock(ModelWindow& window, int answer);
  // candidate is null when the caller passed null or a window of another kind.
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

  // --- following -----------------------------------------------------------

  // A model of a window the caller made and fed itself, to be followed.
  static std::unique_ptr<ModelWindow> Known(YKTDDWindow* window, int width, int period);

  // Checks the log's notifications from `from` on against the chain below
  // root, in order. Where an Add may have been cut short, a window may start
  // a new Add without having reported the end of the one before; such an Add
  // counts as over at the end.
  void Follow(ModelWindow& root, std::size_t from, bool cut_short_allowed,
              const std::string& where);
  // Compares every window of the chain with its model through the queries,
  // then takes what the window reports as the model from here on.
  void Resync(ModelWindow& root, const std::string& where);

 private:
  static ModelWindow& RootOf(ModelWindow& window);
  void Apply(ModelWindow& window, ModelItem item);
  void Cascade(ModelWindow& parent, const ModelItem& item);
  void HandOff(ModelWindow& parent, ModelWindow& child, double t, double q);
  void Resample(ModelWindow& parent, ModelWindow& child, const ModelItem& item, double t, double q,
                int qi);
  void PushFront(ModelWindow& window, const ModelItem& item);
  ModelItem PopBack(ModelWindow& window);

  const HostEvent& Next(const char* expected);
  // The next event starts an applied Add on window, rather than coming from
  // otherwise, the window heard next when nothing is handed on. Sets lost()
  // when either has no notifier to tell.
  bool NextIsAddOn(const ModelWindow& window, const ModelWindow& otherwise);
  int ExpectNotifierMade();
  void ExpectItem(ModelWindow& window, int code, ModelItem& item);
  void ExpectUpdated(ModelWindow& window);
  void BindWindow(ModelWindow& window, YKTDDWindow* seen);

  class Stretch;
  ModelWindow* WindowFor(ModelWindow& root, YKTDDWindow* handle, Stretch& report);
  void CheckSource(ModelWindow& root, ModelWindow& window, const Notification& heard,
                   Stretch& report);

  bool Near(double value, double wanted) const;
  [[noreturn]] void Fail(const std::string& what) const;

  FakeHost& host_;
  Report report_;
  Options options_;
  std::size_t cursor_ = 0;
  bool lost_ = false;
  // The Add being predicted throws: the cascade met an item it cannot copy.
  // The update stops where the exception leaves, in every window it crosses.
  bool threw_ = false;
};

// The cascade's stepping of a grid point c by q until it is at or past bound,
// or nothing when plain stepping cannot reproduce it exactly.
std::optional<double> StepPast(double c, double bound, double q);

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_WINDOW_MODEL_H_
