/*
 * Replays each call made on a windowing module against a plain model and fails when the module's
 * answer, contents or notifications differ. The module is called first, then the matching method
 * here gets its result and consumes host_.log through cursor_, in the order the events must have
 * come; FinishCall then insists that none are left over. An applied item may cascade through
 * Cascade into a child window, which runs the same update again. Where the model cannot tell what
 * the module did, it peeks at the next event, and if that cannot settle it either it sets lost_
 * and stops following. Means are compared within a tolerance, after which the module's own value
 * is adopted so that later comparisons can be exact.
 */
#include "window_model.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.h"

namespace tdd::fuzz {
namespace {

// The model's mean is summed in extended precision; the module's is a running
// mean. Values stay within +-1000, so their difference stays far below this.
constexpr double kTolerance = 1e-6;

// Stricter than == on purpose: 0.0 and -0.0 differ here, while a NaN equals a NaN of the same
// bits. It suits values the module must hand through unchanged.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The allowance grows with the expected value b: about 1e-6 near zero and about 1e-3 at 1000. A
// NaN on either side fails, since the comparison is then false.
bool Near(double a, double b) { return std::fabs(a - b) <= kTolerance * (1 + std::fabs(b)); }

// Seventeen significant digits tell any two different doubles apart, so a message about a last-bit
// mismatch never shows two equal numbers.
std::string Num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The grid starts at the first time divided by q, truncated toward zero, times q.
double AlignDown(double t, double q) { return std::trunc(t / q) * q; }

// Integers this far from zero and the sums of a few of them are exact in double.
constexpr double kExactRange = 4503599627370496.0;  // 2^52

}  // namespace

// Moves grid point c forward in strides of q until it is no longer below bound, and gives c back
// unchanged if it already is there. An empty result means the point cannot be predicted exactly;
// callers store it as an unknown grid and fall back on watching the events. The callers pass a
// child's period as q, so it is whole and at least 1.
std::optional<double> StepPast(double c, double bound, double q) {
  if (!(bound > c)) return c;
  if (!std::isfinite(c) || !std::isfinite(bound) || std::fabs(c) >= kExactRange ||
      std::fabs(bound) >= kExactRange) {
    return std::nullopt;
  }
  const double steps = (bound - c) / q;
  if (steps > 4096) {
    // Crossed in one step: the first grid point at or past bound, exact in
    // integers; with a fractional grid the rounding of that step is the
    // module's own.
    if (c != std::trunc(c) || bound != std::trunc(bound)) return std::nullopt;
    // Both ends lie within 2^52 of zero, so the casts are exact and the sums cannot overflow.
    // Adding stride - 1 rounds the step count up: from 0 to 50001 with stride 10 gives 50010 / 10
    // = 5001 steps and lands on 50010, while a bound of 50000 lands on 50000 itself.
    const auto from = static_cast<std::int64_t>(c);
    const auto to = static_cast<std::int64_t>(bound);
    const auto stride = static_cast<std::int64_t>(q);
    return static_cast<double>(from + (to - from + stride - 1) / stride * stride);
  }
  while (bound > c) c += q;
  return c;
}

// Checks a window the module has just made, or declined to make, and builds its model. Only a
// width below 1 or a host without a notifier source justifies null; a zero or negative period is
// accepted here, and matters first in AttachChild. The notifier's creation is the one event
// consumed, and none is once lost_ is set.
std::unique_ptr<ModelWindow> WindowModel::Create(YKTDDWindow* made, int width, int period) {
  if (width < 1 || !host_.offers_notifier_source) {
    FUZZ_CHECK(made == nullptr, "CreateWindow(" + std::to_string(width) + ", " +
                                    std::to_string(period) + ") made a window");
    return nullptr;
  }
  FUZZ_CHECK(made != nullptr, "CreateWindow(" + std::to_string(width) + ", " +
                                  std::to_string(period) + ") answered null");
  auto window = std::make_unique<ModelWindow>();
  window->handle = made;
  window->width = width;
  window->period = period;
  if (!lost_) window->notifier = ExpectNotifierMade();
  return window;
}

// Models an offered item: refused, queued or applied. Only a window without a parent looks at its
// lock and queue; a child applies the item at once.
void WindowModel::Add(ModelWindow& window, ATDD* item, const ModelItem& offered, int count,
                      int answer) {
  const bool refused = item == nullptr || !std::isfinite(offered.time) || count < 1;
  FUZZ_CHECK(answer == (refused ? kTddNotDone : kTddOk),
             "Add of an item at " + Num(offered.time) + " with " + std::to_string(count) +
                 " elements answered " + std::to_string(answer));
  if (refused || lost_) return;
  if (window.parent == nullptr) {
    // Unlock does not drain the queue. Queued items wait for the next accepted Add on the unlocked
    // window, which applies them oldest first and then its own item.
    if (window.lock_count > 0) {
      window.pending.push_back(offered);
      window.test_doubles += offered.test_double;
      return;
    }
    while (!window.pending.empty() && !lost_) {
      ModelItem queued = window.pending.front();
      window.pending.pop_front();
      // The queued item was already counted when it was put in pending, and Apply counts it again
      // through PushFront, so it has to be taken off here.
      window.test_doubles -= queued.test_double;
      Apply(window, queued);
    }
  }
  if (!lost_) Apply(window, offered);
}

ModelWindow& WindowModel::RootOf(ModelWindow& window) {
  ModelWindow* root = &window;
  while (root->parent != nullptr) root = root->parent;
  return *root;
}

// Locks are counted at the top of the chain, so locking a child holds back items offered to its
// root.
void WindowModel::Lock(ModelWindow& window, int answer) {
  FUZZ_CHECK(answer == kTddOk, "Lock answered " + std::to_string(answer));
  ++RootOf(window).lock_count;
}

void WindowModel::Unlock(ModelWindow& window, int answer) {
  ModelWindow& root = RootOf(window);
  const int expected = root.lock_count > 0 ? kTddOk : kTddNotDone;
  FUZZ_CHECK(answer == expected, "Unlock with " + std::to_string(root.lock_count) +
                                     " locks answered " + std::to_string(answer));
  if (root.lock_count > 0) --root.lock_count;
}

// A candidate must have no parent, and its period must lie between 1 and this window's width. The
// lower limit matters later, because Cascade divides by that period. A refused attach leaves the
// links as they were; an accepted one sets both directions together, which RootOf and Release rely
// on.
void WindowModel::AttachChild(ModelWindow& window, ModelWindow* candidate, int answer) {
  bool accepted = candidate != nullptr && window.child == nullptr && candidate->parent == nullptr &&
                  candidate->period >= 1 && window.width >= candidate->period;
  // Neither the window itself nor any window above it.
  for (ModelWindow* up = &window; accepted && up != nullptr; up = up->parent) {
    if (up == candidate) accepted = false;
  }
  FUZZ_CHECK(
      answer == (accepted ? kTddOk : kTddNotDone),
      "AttachChild answered " + std::to_string(answer) + (accepted ? ", not 0" : ", not -1"));
  if (!accepted) return;
  window.child = candidate;
  candidate->parent = &window;
}

// Unlinks the window on both sides first, even when lost_ is set, so neither neighbour keeps a
// pointer to it. The child becomes a root of its own and stays alive.
void WindowModel::Release(ModelWindow& window) {
  if (window.parent != nullptr) window.parent->child = nullptr;
  if (window.child != nullptr) window.child->parent = nullptr;
  if (lost_) return;
  // The window's notifier and its resampler's may be released in either order. A matched slot
  // becomes -1, so a second release of the same notifier no longer matches; the test for
  // event.notifier >= 0 keeps an event numbered -1 from matching such a slot.
  int releases[2] = {window.notifier, window.resampler ? window.resampler->notifier : -1};
  for (int expected = (releases[0] >= 0) + (releases[1] >= 0); expected > 0; --expected) {
    const Event& event = Next("a notifier released");
    FUZZ_CHECK(event.kind == Event::Kind::kNotifierReleased, "another event on Release");
    int* which = event.notifier == releases[0]   ? &releases[0]
                 : event.notifier == releases[1] ? &releases[1]
                                                 : nullptr;
    FUZZ_CHECK(which != nullptr && event.notifier >= 0,
               "Release released notifier " + std::to_string(event.notifier));
    *which = -1;
  }
}

// With PopBack, keeps sum and test_doubles in step with items, so Mean need not walk the window.
// Index 0 is the newest arrival and the back is the oldest.
void WindowModel::PushFront(ModelWindow& window, const ModelItem& item) {
  window.items.push_front(item);
  window.sum += item.value;
  window.test_doubles += item.test_double;
}

ModelItem WindowModel::PopBack(ModelWindow& window) {
  ModelItem gone = window.items.back();
  window.items.pop_back();
  window.sum -= gone.value;
  window.test_doubles -= gone.test_double;
  return gone;
}

// The update of one applied item: it enters in front and stamps the aggregate,
// 7 is heard, items a full width behind it expire oldest first with an 8 each,
// the child and the resampler are served, and 4 is heard last.
void WindowModel::Apply(ModelWindow& window, ModelItem item) {
  PushFront(window, item);
  window.aggregate_time = item.time;
  ModelItem& added = window.items.front();
  // For a handed-on mean, ExpectItem replaces the model's value with the one the module reported.
  // The sum already holds the earlier value, so the difference is added; for other items it is
  // zero.
  const double expected_value = added.value;
  ExpectItem(window, kNotifyItemAdded, added);
  window.sum += static_cast<long double>(added.value) - expected_value;
  // Copied after ExpectItem so that the cascade passes on the value as the module reported it.
  const ModelItem entered = added;
  const double span = static_cast<double>(window.width);
  // With width 10 and a new item at 15, an item at 5 expires and one at 6 stays. The loop cannot
  // empty the window, since a lone item is 0 from itself and the width is at least 1. An item
  // older than the back gives a negative span and expires nothing.
  while (window.items.front().time - window.items.back().time >= span) {
    ModelItem gone = PopBack(window);
    ExpectItem(window, kNotifyItemExpired, gone);
  }
  if (window.child != nullptr) Cascade(window, entered);
  if (lost_) return;
  ExpectUpdated(window);
}

// Picks one of three ways to feed the child by its period: equal to the parent's period passes
// copies of items, equal to the parent's width passes the parent's mean, and anything between goes
// through the resampler. The period is tested first, so it wins when the parent's width and period
// are equal.
void WindowModel::Cascade(ModelWindow& parent, const ModelItem& item) {
  ModelWindow& child = *parent.child;
  const double q = child.period;
  const double t = item.time;
  const int qi = child.period;
  // A grid of exactly -1.0 counts as not started, however it came about. It starts at the item's
  // time cut to a multiple of q: 17 with q 5 gives 15, but -7 gives -5, which lies after the item.
  if (parent.cascade_time && SameBits(*parent.cascade_time, -1.0)) {
    parent.cascade_time = AlignDown(t, q);
  }
  if (qi == parent.period) {
    if (item.clonable) {
      ModelItem copy = item;
      // The child holds an item of its own, so the copy must not keep the parent's pointer. The
      // null is filled in from the first notification about it, or later by Check.
      copy.pointer = nullptr;
      Apply(child, copy);
    }
    // Moves on even if the item could not be cloned and the child got nothing.
    parent.cascade_time = t;
  } else if (qi == parent.width) {
    HandOff(parent, child, t, q);
  } else {
    Resample(parent, child, item, t, q, qi);
  }
}

// A copy of the aggregate once the items moved a full width past the grid;
// the grid then moves to the point at or past the aggregate's time.
void WindowModel::HandOff(ModelWindow& parent, ModelWindow& child, double t, double q) {
  bool hand_off;
  if (parent.cascade_time) {
    // With width 60 and the grid at 120, an item at 179 hands nothing on and one at 180 does.
    hand_off = !(static_cast<double>(parent.width) > t - *parent.cascade_time);
  } else {
    // The grid is unknown here, so the log decides: a hand-off shows as a 7 on the child,
    // otherwise the parent's own 4 comes next.
    hand_off = NextIsAddOn(child, parent);
    if (lost_) return;
  }
  if (!hand_off) return;
  ModelItem copy;
  copy.time = parent.aggregate_time;
  copy.value = parent.Mean();
  copy.approximate = true;
  Apply(child, copy);
  const double g = parent.aggregate_time;
  // Not the same as AlignDown, because the quotient keeps its fraction. With q 60, a time of 90
  // gives 1.5 * 60 = 90 and the grid stays at 90, not 60; a time of 90.5 starts from 90 and steps
  // on to 150.
  parent.cascade_time = StepPast((std::trunc(g) / q) * q, g, q);
}

// A private window of width qi collects copies of the items; an item exactly
// q past the grid first hands the child that window's mean, stamped t.
void WindowModel::Resample(ModelWindow& parent, ModelWindow& child, const ModelItem& item, double t,
                           double q, int qi) {
  if (!parent.resampler) {
    // Made through the factory like any window: no source, no resampler yet.
    if (!host_.offers_notifier_source) return;
    // Built on the first item that needs it and reused afterwards. It has no handle yet;
    // BindWindow learns it from its first notification.
    parent.resampler = std::make_unique<ModelWindow>();
    parent.resampler->width = qi;
    parent.resampler->period = parent.period;
    parent.resampler->notifier = ExpectNotifierMade();
  }
  ModelWindow& resampler = *parent.resampler;
  bool boundary;
  if (parent.cascade_time) {
    // The match is exact. With q 5 and the grid at 10, an item at 15 is a boundary, while one at
    // 17 is not and only moves the grid to 15 below, so the child hears nothing.
    boundary = t - *parent.cascade_time == q;
  } else {
    // Only a boundary that hands something on can be seen.
    const bool resampler_heard = item.clonable && resampler.notifier >= 0;
    // Without a boundary the next to speak is the resampler, if it takes a copy and has a
    // notifier, and otherwise the parent with its 4. That window is what NextIsAddOn needs for
    // comparison.
    boundary = !resampler.items.empty() && NextIsAddOn(child, resampler_heard ? resampler : parent);
    if (lost_) return;
  }
  if (boundary) {
    if (!resampler.items.empty()) {
      ModelItem copy;
      copy.time = t;
      // Taken before the current item enters the resampler, so the mean covers only earlier items
      // although it is stamped with this item's time.
      copy.value = resampler.Mean();
      copy.approximate = true;
      Apply(child, copy);
      if (lost_) return;
    }
    parent.cascade_time = AlignDown(t, q);
  }
  // Also runs after a boundary, where it changes nothing: the grid is then within q of t. An
  // unknown grid stays unknown until a visible boundary sets it again.
  if (parent.cascade_time) parent.cascade_time = StepPast(*parent.cascade_time, t - q, q);
  if (item.clonable) {
    ModelItem copy = item;
    copy.pointer = nullptr;
    Apply(resampler, copy);
  }
}

// Takes the next event from the log. A failing FUZZ_CHECK must not return, because the line after
// it indexes the log without a further test.
const Event& WindowModel::Next(const char* expected) {
  FUZZ_CHECK(cursor_ < host_.log.size(), std::string("no event where ") + expected + " was due");
  return host_.log[cursor_++];
}

// Peeks without moving cursor_, so the event is still there for ExpectItem to consume. Both
// windows need a notifier: if either is silent, the next event proves nothing, and lost_ is set
// rather than guessing.
bool WindowModel::NextIsAddOn(const ModelWindow& window, const ModelWindow& otherwise) {
  // Without both, the next event may as well come from a later update in
  // the same call (a queued item applied after this one).
  if (window.notifier < 0 || otherwise.notifier < 0) {
    lost_ = true;
    return false;
  }
  if (cursor_ >= host_.log.size()) return false;
  const Event& event = host_.log[cursor_];
  return event.kind == Event::Kind::kNotification && event.notifier == window.notifier &&
         event.code == kNotifyItemAdded;
}

int WindowModel::ExpectNotifierMade() {
  const Event& event = Next("CreateNotifier");
  FUZZ_CHECK(event.kind == Event::Kind::kNotifierMade, "no CreateNotifier for a new window");
  return event.notifier;
}

void WindowModel::BindWindow(ModelWindow& window, YKTDDWindow* seen) {
  if (window.handle == nullptr) window.handle = seen;
  FUZZ_CHECK(seen == window.handle, "a notification names another window");
}

// Consumes the 7 or 8 due for an item and learns from it what the model cannot know beforehand:
// the module's item pointer and the exact bits of a handed-on mean. Without a notifier nothing is
// consumed and both stay open until Check. Time and value must otherwise match bit for bit.
void WindowModel::ExpectItem(ModelWindow& window, int code, ModelItem& item) {
  if (window.notifier < 0) return;
  const Event& event = Next(code == kNotifyItemAdded ? "7" : "8");
  FUZZ_CHECK(event.kind == Event::Kind::kNotification && event.notifier == window.notifier &&
                 event.code == code,
             "heard code " + std::to_string(event.code) + " on notifier " +
                 std::to_string(event.notifier) + " where " + std::to_string(code) +
                 " on notifier " + std::to_string(window.notifier) + " was due (item at " +
                 Num(item.time) + ")");
  BindWindow(window, event.window);
  if (item.pointer == nullptr) item.pointer = event.item;
  FUZZ_CHECK(event.item == item.pointer, "code " + std::to_string(code) + " names another item");
  FUZZ_CHECK(SameBits(event.time, item.time), "code " + std::to_string(code) + " on notifier " +
                                                  std::to_string(event.notifier) + ": item at " +
                                                  Num(event.time) + ", not " + Num(item.time));
  if (item.approximate) {
    FUZZ_CHECK(Near(event.value, item.value),
               "handed-on mean " + Num(event.value) + ", not " + Num(item.value));
    item.value = event.value;
    item.approximate = false;
  }
  FUZZ_CHECK(SameBits(event.value, item.value), "code " + std::to_string(code) + " value " +
                                                    Num(event.value) + ", not " + Num(item.value));
}

void WindowModel::ExpectUpdated(ModelWindow& window) {
  if (window.notifier < 0) return;
  const Event& event = Next("4");
  FUZZ_CHECK(event.kind == Event::Kind::kNotification && event.notifier == window.notifier &&
                 event.code == kNotifyWindowUpdated,
             "heard code " + std::to_string(event.code) + " on notifier " +
                 std::to_string(event.notifier) + " where 4 on notifier " +
                 std::to_string(window.notifier) + " was due");
  BindWindow(window, event.window);
}

// Closes one module call. The log is emptied even when lost_ is set, so events of this call cannot
// be taken for those of the next.
void WindowModel::FinishCall() {
  if (!lost_) {
    FUZZ_CHECK(cursor_ == host_.log.size(),
               std::to_string(host_.log.size() - cursor_) + " events nobody expected");
  }
  host_.log.clear();
  cursor_ = 0;
}

// Adds to both totals, so the caller sets them to zero first. Three items and one pending, one of
// them a test double, count as 4 - 1 + 1 = 4 module items and 1 test double. The private resampler
// is included; an attached child is not and needs its own call.
void WindowModel::CountLive(const ModelWindow& window, int* module_items, int* test_doubles) const {
  const int held = static_cast<int>(window.items.size() + window.pending.size());
  *module_items += held - window.test_doubles + 1;  // and the aggregate
  *test_doubles += window.test_doubles;
  if (window.resampler) CountLive(*window.resampler, module_items, test_doubles);
}

// Compares the module's whole visible state with the model. It holds only while lost_ is false, as
// Add stops updating the items after that. The model may change too: pointers and handed-on means
// not yet seen in a notification are adopted here.
void WindowModel::Check(ModelWindow& model) {
  YKTDDWindow* window = model.handle;
  const int n = static_cast<int>(model.items.size());
  constexpr double kUntouched = -12345.5;

  for (int what : {kInfoNewestTime, kInfoOldestTime}) {
    // A marker value shows whether GetInfo wrote anything; on an empty window it must leave the
    // output alone.
    double out = kUntouched;
    const int answer = window->GetInfo(what, &out);
    if (n == 0) {
      FUZZ_CHECK(answer == kTddNotDone && SameBits(out, kUntouched), "GetInfo on an empty window");
    } else {
      const double want =
          what == kInfoNewestTime ? model.items.front().time : model.items.back().time;
      FUZZ_CHECK(answer == kTddOk && SameBits(out, want),
                 "GetInfo(" + std::to_string(what) + ") wrote " + Num(out) + ", not " + Num(want));
    }
  }
  double out = kUntouched;
  FUZZ_CHECK(window->GetInfo(kInfoWidth, &out) == kTddOk && out == model.width, "width");
  FUZZ_CHECK(window->GetInfo(kInfoPeriod, &out) == kTddOk && out == model.period, "period");
  FUZZ_CHECK(window->GetInfo(kInfoAggregateCount, &out) == kTddOk && out == 1.0, "aggregate count");

  ATDD* aggregate = nullptr;
  int count = -1;
  FUZZ_CHECK(window->GetAggregate(&aggregate, &count) == kTddOk && aggregate != nullptr,
             "GetAggregate");
  FUZZ_CHECK(count == n,
             "GetAggregate counts " + std::to_string(count) + " items, not " + std::to_string(n));
  FUZZ_CHECK(aggregate->GetCount() == 1, "the default aggregate has one element");
  FUZZ_CHECK(
      SameBits(aggregate->GetTime(), model.aggregate_time),
      "aggregate stamped " + Num(aggregate->GetTime()) + ", not " + Num(model.aggregate_time));
  if (n == 0) {
    FUZZ_CHECK(aggregate->GetValue(0) == 0.0 && !aggregate->IsSet(0), "aggregate of no items");
  } else {
    FUZZ_CHECK(Near(aggregate->GetValue(0), model.Mean()),
               "mean " + Num(aggregate->GetValue(0)) + ", not " + Num(model.Mean()));
  }

  ItemPosition first{}, end{}, const_first{}, const_end{};
  FUZZ_CHECK(window->GetItemRange(&first, &end) == kTddOk, "GetItemRange");
  FUZZ_CHECK(window->GetConstItemRange(&const_first, &const_end) == kTddOk &&
                 const_first == first && const_end == end,
             "GetConstItemRange differs from GetItemRange");
  FUZZ_CHECK(end - first == n,
             "the range spans " + std::to_string(end - first) + " items, not " + std::to_string(n));
  // Every item while there are few, otherwise both ends of the sequence.
  constexpr int kWalked = 32;
  for (int i = 0; i < n; ++i) {
    // With 100 items this checks 0 to 31, then jumps to 68 and goes on to 99. Up to 64 items are
    // all visited.
    if (n > 2 * kWalked && i == kWalked) i = n - kWalked;
    ModelItem& expected = model.items[i];
    ATDD* item = first[i];
    if (expected.pointer == nullptr) expected.pointer = item;
    FUZZ_CHECK(item == expected.pointer, "item " + std::to_string(i) + " is another item");
    FUZZ_CHECK(SameBits(item->GetTime(), expected.time), "item " + std::to_string(i) + " at " +
                                                             Num(item->GetTime()) + ", not " +
                                                             Num(expected.time));
    if (expected.approximate) {
      FUZZ_CHECK(Near(item->GetValue(0), expected.value),
                 "handed-on mean of item " + std::to_string(i));
      // Same correction as in Apply, needed here for windows without a notifier, whose handed-on
      // means were never reported.
      model.sum += static_cast<long double>(item->GetValue(0)) - expected.value;
      expected.value = item->GetValue(0);
      expected.approximate = false;
    }
    FUZZ_CHECK(SameBits(item->GetValue(0), expected.value),
               "item " + std::to_string(i) + " value " + Num(item->GetValue(0)));
  }

  YKTDDWindow* child = window;  // never its own child
  FUZZ_CHECK(window->GetChild(&child) == kTddOk &&
                 child == (model.child != nullptr ? model.child->handle : nullptr),
             "GetChild");
  Notifier* notifier = nullptr;
  const int answer = window->GetNotifier(&notifier);
  if (model.notifier < 0) {
    FUZZ_CHECK(answer == kTddNotDone && notifier == nullptr, "GetNotifier without a notifier");
  } else {
    FUZZ_CHECK(answer == kTddOk && notifier == host_.NotifierAt(model.notifier), "GetNotifier");
  }
  // The call must answer that it is not offered and still overwrite the output with 0, which the
  // odd starting value makes visible.
  int kind = -7;
  FUZZ_CHECK(window->GetManagerKind(&kind) == kTddNotOffered && kind == 0, "GetManagerKind");
  FUZZ_CHECK(window->IsLocked() == (model.lock_count != 0), "IsLocked");
  FUZZ_CHECK(window->IsRoot() == (model.parent == nullptr), "IsRoot");
}

void WindowModel::CheckFind(ModelWindow& model, double time, int hint, ATDD* found, int index,
                            bool index_given) const {
  // Whole time units; the search walks from the hint toward the time and
  // takes the first item at or past it.
  int want = -1;
  const int n = static_cast<int>(model.items.size());
  if (n > 0) {
    // The unsigned comparison sends a negative hint, as well as one past the end, to the oldest
    // item: -1 becomes 4294967295, which is at least n.
    int from = static_cast<std::uint32_t>(hint) >= static_cast<std::uint32_t>(n) ? n - 1 : hint;
    const double wanted = std::floor(time);
    const double newest = std::floor(model.items.front().time);
    const double oldest = std::floor(model.items.back().time);
    if (!(oldest > wanted || wanted > newest)) {
      const double start = std::floor(model.items[from].time);
      // Lower indexes are newer, so the direction of the walk decides the answer between two
      // items. With times 30, 20, 10 and a search for 15, hint 2 walks toward newer and finds 20
      // at index 1, while hint 0 walks toward older and finds 10 at index 2.
      if (start < wanted) {
        for (int i = from - 1; i >= 0 && want < 0; --i) {
          if (std::floor(model.items[i].time) >= wanted) want = i;
        }
      } else if (start == wanted) {
        want = from;
      } else if (start > wanted) {
        for (int i = from + 1; i < n && want < 0; ++i) {
          if (std::floor(model.items[i].time) <= wanted) want = i;
        }
      }
    }
  }
  const std::string call = "FindByTime(" + Num(time) + ", " + std::to_string(hint) + ")";
  // Items of a large window without a notifier may not have been seen yet.
  if (want >= 0 && model.items[want].pointer == nullptr) model.items[want].pointer = found;
  ATDD* const expected = want < 0 ? nullptr : model.items[want].pointer;
  FUZZ_CHECK(found == expected,
             call + " answered another item (expected index " + std::to_string(want) + ")");
  if (index_given) {
    FUZZ_CHECK(index == want,
               call + " wrote index " + std::to_string(index) + ", not " + std::to_string(want));
  }
}

}  // namespace tdd::fuzz
