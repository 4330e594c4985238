/*
 * Predicts what a chain of windows does with the items it is given and compares the module with
 * that prediction, in two ways. In the strict way each call is made on the module first, then
 * replayed here with its answer while a cursor reads the host's log event by event; FinishCall
 * closes the call, and Check and CheckFind compare the queries. In the following way Follow
 * rebuilds the windows' items from the notifications themselves, and Resync then sets the model to
 * what the windows hold. During a replay, threw_ marks an update cut short by std::bad_alloc, and
 * lost_ marks a log that can no longer be predicted, after which the replay stops.
 */
#include "support/window_model.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tdd::testing {
namespace {

// what is built only when the check fails.
#define MODEL_CHECK(condition, what)                                 \
  do {                                                               \
    if (!(condition)) Fail(std::string(#condition) + ": " + (what)); \
  } while (0)

// Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to itself when the bits agree.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Seventeen significant digits tell any two different doubles apart, so a difference in the last
// bit shows in a message. The longest finite result, such as -1.7976931348623157e+308, takes 24
// characters and fits the buffer.
std::string Num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The grid starts at the first time divided by q, truncated toward zero, times q.
double AlignDown(double t, double q) { return std::trunc(t / q) * q; }

// With a parent of width 10 and period 1, a child of period 1 gets copies of the items, one of
// period 10 copies of the aggregate, and one of period 5 the means of a resampler.
enum class Link { kPassThrough, kHandOff, kResample };

// How a window serves its child, as the cascade chooses it.
Link LinkBetween(const ModelWindow& parent, const ModelWindow& child) {
  // Tested first, so a parent whose width equals its period passes its items through instead of
  // handing off its aggregate.
  if (child.period == parent.period) return Link::kPassThrough;
  if (child.period == parent.width) return Link::kHandOff;
  return Link::kResample;
}

// Integers this far from zero and the sums of a few of them are exact in double.
constexpr double kExactRange = 4503599627370496.0;  // 2^52

}  // namespace

// Moves the grid point c up in steps of q until it is at or past bound. The result is empty when
// the exact double cannot be foretold; callers store that as an unknown grid and read the next
// step from the log instead.
std::optional<double> StepPast(double c, double bound, double q) {
  // Written with a negation so that a NaN bound also leaves c where it is.
  if (!(bound > c)) return c;
  // Beyond this range a sum may be rounded, and an infinite bound would never be reached by the
  // loop below.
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
    // Adding stride - 1 before the division rounds up, which is right because to is greater than
    // from here. From 0 to 10001 with stride 2 gives 10002 / 2 * 2 = 10002.
    const auto from = static_cast<std::int64_t>(c);
    const auto to = static_cast<std::int64_t>(bound);
    const auto stride = static_cast<std::int64_t>(q);
    return static_cast<double>(from + (to - from + stride - 1) / stride * stride);
  }
  while (bound > c) c += q;
  // From c = 0 with bound 7 and q 5 the loop goes through 5 and stops at 10. At most 4096 steps'
  // distance is left for it, so it stays short.
  return c;
}

// Takes what CreateWindow answered and returns the model of that window, or null where the module
// had to refuse. The period plays no part in the refusal; it is tested when the window is attached
// as a child.
std::unique_ptr<ModelWindow> WindowModel::Create(YKTDDWindow* made, int width, int period) {
  if (width < 1 || !host_.has_notify_factory) {
    MODEL_CHECK(made == nullptr, "CreateWindow(" + std::to_string(width) + ", " +
                                     std::to_string(period) + ") made a window");
    return nullptr;
  }
  MODEL_CHECK(made != nullptr, "CreateWindow(" + std::to_string(width) + ", " +
                                   std::to_string(period) + ") answered null");
  auto window = std::make_unique<ModelWindow>();
  window->handle = made;
  window->width = width;
  window->period = period;
  // The number of the notifier is how every later event is matched to this window, so its creation
  // is taken from the log before anything else.
  if (!lost_) window->notifier = ExpectNotifierMade();
  return window;
}

// Replays one Add with its answer. A child window takes the item at once; a root first looks at
// its locks and its queue.
void WindowModel::Add(ModelWindow& window, ATDD* item, const ModelItem& offered, int count,
                      int answer) {
  // An infinite or NaN time is refused like a null item, and a refused item leaves the model as it
  // was.
  const bool refused = item == nullptr || !std::isfinite(offered.time) || count < 1;
  const std::string what =
      "Add of an item at " + Num(offered.time) + " with " + std::to_string(count) + " elements";
  // Whether the call was due to throw is known after the replay, so both answers pass here and the
  // choice between them is checked at the end.
  MODEL_CHECK(refused ? answer == kTddNotDone : answer == kTddOk || answer == kThrewBadAlloc,
              what + " answered " + std::to_string(answer));
  if (refused || lost_) return;
  threw_ = false;
  if (window.parent == nullptr) {
    // A locked root queues the item and nothing is heard. The queue is kept on the root, so an
    // item given directly to a child does not wait.
    if (window.lock_count > 0) {
      window.pending.push_back(offered);
      window.test_doubles += offered.test_double;
      return;
    }
    // Items queued under a lock go in oldest first, ahead of the new one, so that times enter in
    // the order they were offered.
    while (!window.pending.empty() && !lost_ && !threw_) {
      ModelItem queued = window.pending.front();
      window.pending.pop_front();
      // PushFront counts the item again when it enters the window, so it has to leave the count of
      // the queue first.
      window.test_doubles -= queued.test_double;
      Apply(window, queued);
    }
    // The queue keeps what it could not apply, and this item joins it.
    if (threw_) {
      // With A and B queued and C offered, a throw while A is applied leaves B and C in the queue.
      // A itself has already entered the window.
      window.pending.push_back(offered);
      window.test_doubles += offered.test_double;
    }
  }
  if (!lost_ && !threw_) Apply(window, offered);
  if (lost_) return;
  // The answer must be the exception exactly when the replay met an item that could not be copied.
  MODEL_CHECK(threw_ == (answer == kThrewBadAlloc),
              what + (threw_ ? " did not throw std::bad_alloc" : " threw std::bad_alloc"));
  threw_ = false;
}

// Locks are counted on the top window of a chain, so Lock and Unlock on any window of it act on
// one count.
ModelWindow& WindowModel::RootOf(ModelWindow& window) {
  ModelWindow* root = &window;
  while (root->parent != nullptr) root = root->parent;
  return *root;
}

void WindowModel::Lock(ModelWindow& window, int answer) {
  MODEL_CHECK(answer == kTddOk, "Lock answered " + std::to_string(answer));
  ++RootOf(window).lock_count;
}

// An Unlock without a Lock must be refused and leaves the count at 0. Queued items stay queued
// when the last lock goes; the next Add to the root applies them.
void WindowModel::Unlock(ModelWindow& window, int answer) {
  ModelWindow& root = RootOf(window);
  const int expected = root.lock_count > 0 ? kTddOk : kTddNotDone;
  MODEL_CHECK(answer == expected, "Unlock with " + std::to_string(root.lock_count) +
                                      " locks answered " + std::to_string(answer));
  if (root.lock_count > 0) --root.lock_count;
}

void WindowModel::AttachChild(ModelWindow& window, ModelWindow* candidate, int answer) {
  // A window takes one child, a child has one parent, and the child's period must lie between 1
  // and the width of the window above it.
  bool accepted = candidate != nullptr && window.child == nullptr && candidate->parent == nullptr &&
                  candidate->period >= 1 && window.width >= candidate->period;
  // Neither the window itself nor any window above it.
  for (ModelWindow* up = &window; accepted && up != nullptr; up = up->parent) {
    // In a chain A over B, attaching A to B passes the tests above, since A has no parent. Without
    // this walk the chain would become a ring and RootOf would never end.
    if (up == candidate) accepted = false;
  }
  MODEL_CHECK(
      answer == (accepted ? kTddOk : kTddNotDone),
      "AttachChild answered " + std::to_string(answer) + (accepted ? ", not 0" : ", not -1"));
  if (!accepted) return;
  // Both links are set together, because RootOf climbs by parent while Cascade and Follow go down
  // by child.
  window.child = candidate;
  candidate->parent = &window;
}

// Splits the chain: the child becomes a root with a lock count and a queue of its own. The parent
// keeps its grid and its resampler, so a child attached later goes on from them.
void WindowModel::Release(ModelWindow& window) {
  if (window.parent != nullptr) window.parent->child = nullptr;
  if (window.child != nullptr) window.child->parent = nullptr;
  if (lost_) return;
  // The window and its resampler each give back their notifier, in either order. A slot of -1
  // means none, or one already seen, so a second release of the same notifier matches nothing.
  int releases[2] = {window.notifier, window.resampler ? window.resampler->notifier : -1};
  for (int expected = (releases[0] >= 0) + (releases[1] >= 0); expected > 0; --expected) {
    const HostEvent& event = Next("a notifier released");
    MODEL_CHECK(event.kind == HostEvent::Kind::kNotifierReleased, "another event on Release");
    int* which = event.notifier == releases[0]   ? &releases[0]
                 : event.notifier == releases[1] ? &releases[1]
                                                 : nullptr;
    // The test for >= 0 keeps an event numbered -1 from matching an empty slot.
    MODEL_CHECK(which != nullptr && event.notifier >= 0,
                "Release released notifier " + std::to_string(event.notifier));
    *which = -1;
  }
}

// Items stand newest first. The sum is kept up to date here and in PopBack, so the mean need not
// walk the items.
void WindowModel::PushFront(ModelWindow& window, const ModelItem& item) {
  window.items.push_front(item);
  window.sum += item.value;
  window.test_doubles += item.test_double;
}

// The window must hold an item. Apply cannot empty a window, since the newest item is 0 behind
// itself and the width is at least 1, and Follow tests for an empty one before it calls.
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
  // Set before the child is served, because a hand-off copies this time.
  window.aggregate_time = item.time;
  ModelItem& added = window.items.front();
  const double expected_value = added.value;
  ExpectItem(window, kNotifyItemAdded, added);
  // ExpectItem may have replaced a predicted mean with the value heard. PushFront added the
  // prediction, so the difference is put right here; for other items it is 0.
  window.sum += static_cast<long double>(added.value) - expected_value;
  // The copy carries the value as heard, so the child is compared with what really entered.
  const ModelItem entered = added;
  const double span = static_cast<double>(window.width);
  // With width 3 and items at 1, 2 and 4, the item at 1 goes, as 4 - 1 = 3 reaches the width, and
  // the item at 2 stays.
  while (window.items.front().time - window.items.back().time >= span) {
    ModelItem gone = PopBack(window);
    ExpectItem(window, kNotifyItemExpired, gone);
  }
  if (window.child != nullptr) Cascade(window, entered);
  // An update cut short in a window below ends this one too, so no code 4 is due from any window
  // on the way up.
  if (lost_ || threw_) return;
  ExpectUpdated(window);
}

// Serves the child after the parent has taken its item in and dropped the old ones. cascade_time
// is the parent's current grid point; when it is empty the point is unknown and the log decides.
void WindowModel::Cascade(ModelWindow& parent, const ModelItem& item) {
  ModelWindow& child = *parent.child;
  const double q = child.period;
  const double t = item.time;
  const int qi = child.period;
  // A grid at exactly -1.0 is started anew from this item: with q 5, an item at 7 starts it at 5.
  if (parent.cascade_time && SameBits(*parent.cascade_time, -1.0)) {
    parent.cascade_time = AlignDown(t, q);
  }
  const Link link = LinkBetween(parent, child);
  if (link == Link::kPassThrough) {
    // The child needs a copy, and an item that gives none ends the update as std::bad_alloc, which
    // Add compares with the answer.
    if (!item.clonable) {
      threw_ = true;
      return;
    }
    ModelItem copy = item;
    // The copy is another object, so its address is learned when it is first heard or found in the
    // range.
    copy.pointer = nullptr;
    Apply(child, copy);
    if (threw_) return;
    // Moved after the child took the copy, so a throw below leaves the grid as it was.
    parent.cascade_time = t;
  } else if (link == Link::kHandOff) {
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
    // With width 10 and the grid at 0, an item at 9 hands nothing on and one at 12 does.
    hand_off = !(static_cast<double>(parent.width) > t - *parent.cascade_time);
  } else {
    // With the grid unknown, a code 7 from the child as the next event means a hand-off took
    // place; otherwise the parent's code 4 is next.
    hand_off = NextIsAddOn(child, parent);
    if (lost_) return;
  }
  if (!hand_off) return;
  ModelItem copy;
  copy.time = parent.aggregate_time;
  copy.value = parent.Mean();
  // The model sums in long double, so its mean may differ from the module's in the last bits. The
  // mark lets the first sight of the value settle it.
  copy.approximate = true;
  Apply(child, copy);
  if (threw_) return;
  const double g = parent.aggregate_time;
  // After a hand-off at 12 with q 10 the grid starts from 10 and moves on to 20, so the next
  // hand-off needs an item at 30 or later.
  parent.cascade_time = StepPast((std::trunc(g) / q) * q, g, q);
}

// A private window of width qi collects copies of the items; an item exactly
// q past the grid first hands the child that window's mean, stamped t.
void WindowModel::Resample(ModelWindow& parent, ModelWindow& child, const ModelItem& item, double t,
                           double q, int qi) {
  if (!parent.resampler) {
    // Made through the factory like any window: no source, no resampler yet.
    if (!host_.has_notify_factory) return;
    parent.resampler = std::make_unique<ModelWindow>();
    // A width of one child period makes the resampler hold just the items that one mean is taken
    // over.
    parent.resampler->width = qi;
    parent.resampler->period = parent.period;
    parent.resampler->notifier = ExpectNotifierMade();
  }
  ModelWindow& resampler = *parent.resampler;
  bool boundary;
  if (parent.cascade_time) {
    // The distance must be exactly q. With q 5 and the grid at 0, an item at 5 is a boundary, but
    // a jump from 4 to 6 is none and hands nothing on.
    boundary = t - *parent.cascade_time == q;
  } else {
    // Only a boundary that hands something on can be seen; an item that
    // cannot be copied ends the update unseen.
    if (!item.clonable) {
      lost_ = true;
      return;
    }
    const bool resampler_heard = resampler.notifier >= 0;
    // When no mean is handed on, the next to be heard is the resampler taking in its copy, or the
    // parent's code 4 if the resampler has no notifier.
    boundary = !resampler.items.empty() && NextIsAddOn(child, resampler_heard ? resampler : parent);
    if (lost_) return;
  }
  if (boundary) {
    // With nothing collected there is no mean to hand on, but the grid still moves.
    if (!resampler.items.empty()) {
      ModelItem copy;
      copy.time = t;
      // The new item is not in the resampler yet, so the mean covers the items before it. With q 5
      // and the values 1 to 5 at times 0 to 4, the item at 5 hands on 3, stamped 5.
      copy.value = resampler.Mean();
      copy.approximate = true;
      Apply(child, copy);
      if (lost_ || threw_) return;
    }
    // This also makes an unknown grid known again, since a boundary fixes where it stands.
    parent.cascade_time = AlignDown(t, q);
  }
  // Catches up after a gap: with q 5 and the grid at 0, an item at 6 moves it to 5, so that 10 is
  // the next boundary. Right after a boundary it changes nothing.
  if (parent.cascade_time) parent.cascade_time = StepPast(*parent.cascade_time, t - q, q);
  // Tested after the boundary, because the child may already have been handed its mean when the
  // copy fails.
  if (!item.clonable) {
    threw_ = true;
    return;
  }
  ModelItem copy = item;
  copy.pointer = nullptr;
  // The resampler has no child, so this update goes no deeper.
  Apply(resampler, copy);
}

// Takes one event and moves the cursor past it. The reference points into the host's log, so it
// must not be used after FinishCall clears that log.
const HostEvent& WindowModel::Next(const char* expected) {
  MODEL_CHECK(cursor_ < host_.log.size(), std::string("no event where ") + expected + " was due");
  return host_.log[cursor_++];
}

// Looks at the next event without taking it, so the caller can still expect it. otherwise is the
// window that would be heard if nothing was handed on.
bool WindowModel::NextIsAddOn(const ModelWindow& window, const ModelWindow& otherwise) {
  // Without both, the next event may as well come from a later update in
  // the same call (a queued item applied after this one).
  if (window.notifier < 0 || otherwise.notifier < 0) {
    lost_ = true;
    return false;
  }
  // At the end of the log nothing more was heard, so nothing was handed on.
  if (cursor_ >= host_.log.size()) return false;
  const HostEvent& event = host_.log[cursor_];
  return event.kind == HostEvent::Kind::kNotification && event.notifier == window.notifier &&
         event.heard.code == kNotifyItemAdded;
}

int WindowModel::ExpectNotifierMade() {
  const HostEvent& event = Next("CreateNotifier");
  MODEL_CHECK(event.kind == HostEvent::Kind::kNotifierMade, "no CreateNotifier for a new window");
  return event.notifier;
}

// A resampler is made inside the module, so its address becomes known with its first notification.
// From then on it has to stay the same.
void WindowModel::BindWindow(ModelWindow& window, YKTDDWindow* seen) {
  if (window.handle == nullptr) window.handle = seen;
  MODEL_CHECK(seen == window.handle, "a notification names another window");
}

void WindowModel::ExpectItem(ModelWindow& window, int code, ModelItem& item) {
  // A window without a notifier is silent. Its item keeps the predicted value and the mark until
  // Check reads it from the range.
  if (window.notifier < 0) return;
  const HostEvent& event = Next(code == kNotifyItemAdded ? "7" : "8");
  MODEL_CHECK(event.kind == HostEvent::Kind::kNotification && event.notifier == window.notifier &&
                  event.heard.code == code,
              "heard code " + std::to_string(event.heard.code) + " on notifier " +
                  std::to_string(event.notifier) + " where " + std::to_string(code) +
                  " on notifier " + std::to_string(window.notifier) + " was due (item at " +
                  Num(item.time) + ")");
  BindWindow(window, event.heard.window);
  // The first sight of a copy fixes its address, and its expiry must later name the same object.
  if (item.pointer == nullptr) item.pointer = event.heard.item;
  MODEL_CHECK(event.heard.item == item.pointer,
              "code " + std::to_string(code) + " names another item");
  MODEL_CHECK(SameBits(event.heard.time, item.time),
              "code " + std::to_string(code) + " on notifier " + std::to_string(event.notifier) +
                  ": item at " + Num(event.heard.time) + ", not " + Num(item.time));
  if (item.approximate) {
    MODEL_CHECK(Near(event.heard.value0, item.value),
                "handed-on mean " + Num(event.heard.value0) + ", not " + Num(item.value));
    // The value heard replaces the prediction, so the expiry of this item must repeat it bit for
    // bit.
    item.value = event.heard.value0;
    item.approximate = false;
  }
  MODEL_CHECK(SameBits(event.heard.value0, item.value), "code " + std::to_string(code) + " value " +
                                                            Num(event.heard.value0) + ", not " +
                                                            Num(item.value));
}

// Closes the update of one window. As the child is served before this, the code 4 of a child comes
// before that of its parent.
void WindowModel::ExpectUpdated(ModelWindow& window) {
  if (window.notifier < 0) return;
  const HostEvent& event = Next("4");
  MODEL_CHECK(event.kind == HostEvent::Kind::kNotification && event.notifier == window.notifier &&
                  event.heard.code == kNotifyWindowUpdated,
              "heard code " + std::to_string(event.heard.code) + " on notifier " +
                  std::to_string(event.notifier) + " where 4 on notifier " +
                  std::to_string(window.notifier) + " was due");
  BindWindow(window, event.heard.window);
}

// Ends the replay of one call. Events left over mean the module did more than was foretold, unless
// the replay was lost. The log is emptied in either case, so the next call starts at its first
// event; lost_ stays set.
void WindowModel::FinishCall() {
  if (!lost_) {
    MODEL_CHECK(cursor_ == host_.log.size(),
                std::to_string(host_.log.size() - cursor_) + " events nobody expected");
  }
  host_.log.clear();
  cursor_ = 0;
}

// Adds to both counts, so the caller sets them to 0 first. Three items held and one queued, one of
// the four a test double, add 4 - 1 + 1 = 4 to the module's and 1 to the doubles. A resampler is
// counted with its owner, a child is not.
void WindowModel::CountLive(const ModelWindow& window, int* module_items, int* test_doubles) const {
  const int held = static_cast<int>(window.items.size() + window.pending.size());
  *module_items += held - window.test_doubles + 1;  // and the aggregate
  *test_doubles += window.test_doubles;
  if (window.resampler) CountLive(*window.resampler, module_items, test_doubles);
}

// Compares every query of one window with the model. It also learns from the window: addresses and
// handed-on means that no notification showed are taken over here.
void WindowModel::Check(ModelWindow& model) {
  YKTDDWindow* window = model.handle;
  const int n = static_cast<int>(model.items.size());
  // A value no query should give, so a refused query that still writes to out is noticed.
  constexpr double kUntouched = -12345.5;

  for (int what : {kInfoNewestTime, kInfoOldestTime}) {
    double out = kUntouched;
    const int answer = window->GetInfo(what, &out);
    if (n == 0) {
      MODEL_CHECK(answer == kTddNotDone && SameBits(out, kUntouched), "GetInfo on an empty window");
    } else {
      const double want =
          what == kInfoNewestTime ? model.items.front().time : model.items.back().time;
      MODEL_CHECK(answer == kTddOk && SameBits(out, want),
                  "GetInfo(" + std::to_string(what) + ") wrote " + Num(out) + ", not " + Num(want));
    }
  }
  double out = kUntouched;
  MODEL_CHECK(window->GetInfo(kInfoWidth, &out) == kTddOk && out == model.width, "width");
  MODEL_CHECK(window->GetInfo(kInfoPeriod, &out) == kTddOk && out == model.period, "period");
  MODEL_CHECK(window->GetInfo(kInfoAggregateCount, &out) == kTddOk && out == 1.0,
              "aggregate count");

  ATDD* aggregate = nullptr;
  int count = -1;
  MODEL_CHECK(window->GetAggregate(&aggregate, &count) == kTddOk && aggregate != nullptr,
              "GetAggregate");
  MODEL_CHECK(count == n,
              "GetAggregate counts " + std::to_string(count) + " items, not " + std::to_string(n));
  MODEL_CHECK(aggregate->GetCount() == 1, "the default aggregate has one element");
  // The stamp outlives the items' checks above: it is the time of the last item applied and is
  // compared bit for bit.
  MODEL_CHECK(
      SameBits(aggregate->GetTime(), model.aggregate_time),
      "aggregate stamped " + Num(aggregate->GetTime()) + ", not " + Num(model.aggregate_time));
  if (n == 0) {
    MODEL_CHECK(aggregate->GetValue(0) == 0.0 && !aggregate->IsSet(0), "aggregate of no items");
  } else {
    MODEL_CHECK(Near(aggregate->GetValue(0), model.Mean()),
                "mean " + Num(aggregate->GetValue(0)) + ", not " + Num(model.Mean()));
  }

  ItemPosition first{}, end{}, const_first{}, const_end{};
  MODEL_CHECK(window->GetItemRange(&first, &end) == kTddOk, "GetItemRange");
  MODEL_CHECK(window->GetConstItemRange(&const_first, &const_end) == kTddOk &&
                  const_first == first && const_end == end,
              "GetConstItemRange differs from GetItemRange");
  // Tested before the loop below, which reads first[i] for indices below n.
  MODEL_CHECK(end - first == n, "the range spans " + std::to_string(end - first) + " items, not " +
                                    std::to_string(n));
  // Every item while there are few, otherwise both ends of the sequence.
  const int walked = options_.walked;
  for (int i = 0; i < n; ++i) {
    // With 100 items and walked at 3, the loop visits 0, 1 and 2, then goes on at 97, 98 and 99. A
    // walked of 0 visits all of them.
    if (walked > 0 && n > 2 * walked && i == walked) i = n - walked;
    ModelItem& expected = model.items[i];
    ATDD* item = first[i];
    if (expected.pointer == nullptr) expected.pointer = item;
    MODEL_CHECK(item == expected.pointer, "item " + std::to_string(i) + " is another item");
    MODEL_CHECK(SameBits(item->GetTime(), expected.time), "item " + std::to_string(i) + " at " +
                                                              Num(item->GetTime()) + ", not " +
                                                              Num(expected.time));
    if (expected.approximate) {
      MODEL_CHECK(Near(item->GetValue(0), expected.value),
                  "handed-on mean of item " + std::to_string(i));
      // The sum holds the predicted mean, so it is moved by the difference to the value now taken
      // over.
      model.sum += static_cast<long double>(item->GetValue(0)) - expected.value;
      expected.value = item->GetValue(0);
      expected.approximate = false;
    }
    MODEL_CHECK(SameBits(item->GetValue(0), expected.value),
                "item " + std::to_string(i) + " value " + Num(item->GetValue(0)));
  }

  YKTDDWindow* child = window;  // never its own child
  MODEL_CHECK(window->GetChild(&child) == kTddOk &&
                  child == (model.child != nullptr ? model.child->handle : nullptr),
              "GetChild");
  Notifier* notifier = nullptr;
  const int answer = window->GetNotifier(&notifier);
  // The query must refuse and leave the pointer null.
  if (model.notifier < 0) {
    MODEL_CHECK(answer == kTddNotDone && notifier == nullptr, "GetNotifier without a notifier");
  } else {
    MODEL_CHECK(answer == kTddOk && notifier == host_.NotifierAt(model.notifier), "GetNotifier");
  }
  // Set to a value other than 0, so that the check sees whether the refused query wrote its 0.
  int kind = -7;
  MODEL_CHECK(window->GetManagerKind(&kind) == kTddNotOffered && kind == 0, "GetManagerKind");
  // Lock raises the count of the root, so a child that was not locked before it was attached must
  // answer false even under a locked root.
  MODEL_CHECK(window->IsLocked() == (model.lock_count != 0), "IsLocked");
  MODEL_CHECK(window->IsRoot() == (model.parent == nullptr), "IsRoot");
}

// Works out the index FindByTime should give, -1 for none, and compares the item and, if it was
// asked for, the index.
void WindowModel::CheckFind(ModelWindow& model, double time, int hint, ATDD* found, int index,
                            bool index_given) const {
  // Whole time units; the search walks from the hint toward the time and
  // takes the first item at or past it.
  int want = -1;
  const int n = static_cast<int>(model.items.size());
  if (n > 0) {
    // As unsigned, a negative hint is larger than any count, so it starts at the oldest item like
    // a hint past the end: with 5 items both -1 and 7 start at 4.
    int from = static_cast<std::uint32_t>(hint) >= static_cast<std::uint32_t>(n) ? n - 1 : hint;
    const double wanted = std::floor(time);
    const double newest = std::floor(model.items.front().time);
    const double oldest = std::floor(model.items.back().time);
    // A time outside the range held finds nothing. A NaN time gets past this test but matches none
    // of the three cases below, so it finds nothing either.
    if (!(oldest > wanted || wanted > newest)) {
      const double start = std::floor(model.items[from].time);
      // The answer depends on the hint. With items at 9, 6 and 3 and a wanted time of 5, hint 2
      // starts at 3, walks to the newer ones and stops at 6, index 1; hint 0 starts at 9, walks to
      // the older ones and stops at 3, index 2.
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
  MODEL_CHECK(found == expected,
              call + " answered another item (expected index " + std::to_string(want) + ")");
  if (index_given) {
    MODEL_CHECK(index == want,
                call + " wrote index " + std::to_string(index) + ", not " + std::to_string(want));
  }
}

// The 1 keeps the allowance from shrinking to nothing near zero, and the other term lets it grow
// with the value: a wanted 3 allows four times the tolerance. A NaN on either side is never near.
bool WindowModel::Near(double value, double wanted) const {
  return std::fabs(value - wanted) <= options_.tolerance * (1 + std::fabs(wanted));
}

// Does not return, so the code after a MODEL_CHECK may rely on its condition. Follow and Resync
// report without throwing and go on.
void WindowModel::Fail(const std::string& what) const {
  report_(what);
  throw ModelFailure(what);
}

// --- following ---------------------------------------------------------------

std::unique_ptr<ModelWindow> WindowModel::Known(YKTDDWindow* window, int width, int period) {
  // No notifier number is given, because Follow finds a window by its handle.
  auto model = std::make_unique<ModelWindow>();
  model->handle = window;
  model->width = width;
  model->period = period;
  return model;
}

// Reports the first few faults of one stretch of notifications, and how many
// more there were: one fault tends to set off every later check.
class WindowModel::Stretch {
 public:
  // Keeps references to both arguments, so they must outlive the stretch.
  Stretch(const Report& report, const std::string& where) : report_(report), where_(where) {}
  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;
  ~Stretch() {
    // Runs on every way out of Follow, so the rest is counted even when an unknown window ends it
    // early. Eight faults give five reports and a last one with 3 more.
    if (faults_ > kShown)
      report_(where_ + ": " + std::to_string(faults_ - kShown) + " more faults");
  }
  // Notes which notification is being looked at, so it has to be called before Fail for the
  // message to name the right one.
  void At(std::size_t index, const Notification& heard) {
    index_ = index;
    heard_ = heard;
  }
  void Fail(const std::string& what) {
    if (++faults_ > kShown) return;
    report_(where_ + ", notification " + std::to_string(index_) + " (code " +
            std::to_string(heard_.code) + ", (" + Num(heard_.time) + ", " + Num(heard_.value0) +
            ")): " + what);
  }

 private:
  static constexpr int kShown = 5;
  const Report& report_;
  const std::string& where_;
  std::size_t index_ = 0;
  Notification heard_;
  int faults_ = 0;
};

namespace {

std::string Held(double time, double value) { return "(" + Num(time) + ", " + Num(value) + ")"; }

}  // namespace

// Finds the model of the window a notification came from, among the chain and its resamplers. A
// resampler is added to the model the first time it is heard.
ModelWindow* WindowModel::WindowFor(ModelWindow& root, YKTDDWindow* handle, Stretch& report) {
  for (ModelWindow* window = &root; window != nullptr; window = window->child) {
    if (window->handle == handle) return window;
    if (window->resampler && window->resampler->handle == handle) return window->resampler.get();
  }
  // The one window that is not part of the chain is a resampler not heard yet.
  for (ModelWindow* window = &root; window->child != nullptr; window = window->child) {
    // Items entering at the root reach the resampler nearest to it first, so the first resampling
    // link without one is where the new window belongs.
    if (LinkBetween(*window, *window->child) != Link::kResample || window->resampler) continue;
    window->resampler = Known(handle, window->child->period, window->period);
    return window->resampler.get();
  }
  report.Fail("from a window the chain does not know");
  return nullptr;
}

// What a window below the root is handed must be what its parent had: a copy
// of its parent's item (pass-through, and the resampler), of its parent's
// aggregate (hand-off), or of the resampler's aggregate stamped with the
// parent's item time (resampling).
void WindowModel::CheckSource(ModelWindow& root, ModelWindow& window, const Notification& heard,
                              Stretch& report) {
  // A resampler has no parent link, so its owner is searched for along the chain. It is then
  // checked like a pass-through child, since it takes copies of its owner's items.
  ModelWindow* parent = window.parent;
  Link link = Link::kPassThrough;
  if (parent == nullptr) {
    for (ModelWindow* up = &root; up != nullptr && parent == nullptr; up = up->child) {
      if (up->resampler.get() == &window) parent = up;
    }
    if (parent == nullptr) return;  // the root: what it took in is the caller's to check
  } else {
    link = LinkBetween(*parent, window);
  }
  if (!parent->last_added) {
    report.Fail("handed on before the parent took anything in");
    return;
  }
  const Notification& item = *parent->last_added;
  const Notification& latest = parent->last;
  switch (link) {
    case Link::kPassThrough:
      // Compared with == and no tolerance, because a copy has to carry the same time and value.
      if (heard.time != item.time || heard.value0 != item.value0) {
        report.Fail("not a copy of the parent's item " + Held(item.time, item.value0));
      }
      break;
    case Link::kHandOff:
      // The parent's latest notification shows its aggregate as it stood when the child was
      // served, before the parent's own code 4.
      if (!latest.aggregated || heard.time != latest.aggregate_time ||
          heard.value0 != latest.aggregate_value) {
        report.Fail("not a copy of the parent's aggregate " +
                    Held(latest.aggregate_time, latest.aggregate_value));
      }
      break;
    case Link::kResample: {
      // The resampler has not taken in the current item yet, so its latest notification shows the
      // mean over the items before it.
      const Notification* resampled = parent->resampler ? &parent->resampler->last : nullptr;
      if (heard.time != item.time) {
        report.Fail("not stamped with the parent's item time " + Num(item.time));
      } else if (resampled == nullptr || !resampled->aggregated ||
                 heard.value0 != resampled->aggregate_value) {
        report.Fail("not a copy of the resampler's aggregate");
      }
      break;
    }
  }
}

// Reads the log from the given index and leaves the cursor alone. open is set by a code 7 and
// cleared by a code 4, which shows for each window whether an Add is under way.
void WindowModel::Follow(ModelWindow& root, std::size_t from, bool cut_short_allowed,
                         const std::string& where) {
  Stretch report(report_, where);
  for (std::size_t i = from; i < host_.log.size(); ++i) {
    if (host_.log[i].kind != HostEvent::Kind::kNotification) continue;
    const Notification& h = host_.log[i].heard;
    report.At(i, h);
    ModelWindow* window = WindowFor(root, h.window, report);
    // Notifications after one from an unknown window are not read.
    if (window == nullptr) return;
    switch (h.code) {
      case kNotifyItemAdded:
        if (window->open && !cut_short_allowed) {
          report.Fail("the Add before it did not end with code 4");
        }
        CheckSource(root, *window, h, report);
        // The item enters the model as heard, so the later checks test the module against its own
        // earlier notifications.
        PushFront(*window, {h.item, h.time, h.value0});
        window->open = true;
        window->last_added = h;
        break;
      case kNotifyItemExpired:
        if (!window->open) report.Fail("code 8 outside an Add");
        if (window->items.empty()) {
          report.Fail("an item expired from a window the model has empty");
          // Leaves the switch and not the loop, so the count of items is still compared below.
          break;
        }
        if (window->items.back().time != h.time || window->items.back().value != h.value0) {
          report.Fail("the expired item is not the oldest, " +
                      Held(window->items.back().time, window->items.back().value));
        }
        // Tested before the item is removed, while both ends are still in place. The negation
        // makes a NaN difference a fault too.
        if (!(window->items.front().time - window->items.back().time >= window->width)) {
          report.Fail("expired less than a width behind the newest");
        }
        PopBack(*window);
        break;
      case kNotifyWindowUpdated:
        if (!window->open) report.Fail("code 4 without a code 7 before it");
        window->open = false;
        if (!window->items.empty() &&
            !(window->items.front().time - window->items.back().time < window->width)) {
          report.Fail("the Add ended with an item a full width behind the newest");
        }
        break;
      default:
        report.Fail("an unknown code");
    }
    // Stored after the checks of this window, for the windows below it, whose source is compared
    // with this notification.
    window->last = h;
    // Holds after each code, since the item has already entered or left the model by then.
    if (static_cast<int>(window->items.size()) != h.held) {
      report.Fail("the window holds " + std::to_string(h.held) + " items, the model " +
                  std::to_string(window->items.size()));
    }
    if (h.aggregated && !window->items.empty() && !Near(h.aggregate_value, window->Mean())) {
      report.Fail("the aggregate is " + Num(h.aggregate_value) + ", the mean of the items " +
                  Num(window->Mean()));
    }
  }
  // An Add cut short is over: the window's next Add starts afresh.
  if (cut_short_allowed) {
    for (ModelWindow* window = &root; window != nullptr; window = window->child) {
      window->open = false;
      if (window->resampler) window->resampler->open = false;
    }
  }
}

// Goes down the chain, compares what each window holds with what was heard, and takes the real
// contents over as the new state. Resamplers are left as they are.
void WindowModel::Resync(ModelWindow& root, const std::string& where) {
  int level = 0;
  for (ModelWindow* window = &root; window != nullptr; window = window->child, ++level) {
    const std::string at = where + ", window " + std::to_string(level);
    std::deque<ModelItem> held;
    ItemPosition first, end;
    if (window->handle->GetItemRange(&first, &end) != kTddOk) report_(at + ": GetItemRange");
    for (ItemPosition p = first; p != end; ++p) {
      held.push_back({*p, (*p)->GetTime(), (*p)->GetValue(0)});
    }
    bool same = held.size() == window->items.size();
    // Stops at the first difference; the sizes are equal here, so both indices are valid.
    for (std::size_t i = 0; same && i < held.size(); ++i) {
      same = held[i].time == window->items[i].time && held[i].value == window->items[i].value;
    }
    if (!same) report_(at + ": the items held are not those the notifier heard of");
    // Done even when nothing differs: summing afresh drops the rounding that many additions and
    // removals leave behind.
    window->items.clear();
    window->sum = 0;
    window->test_doubles = 0;
    // Oldest first, because PushFront puts each item ahead of the last and the newest has to end
    // up in front.
    for (auto it = held.rbegin(); it != held.rend(); ++it) PushFront(*window, *it);
    ATDD* aggregate = nullptr;
    int count = -1;
    // An empty window has no mean to compare, so its aggregate is passed over.
    if (window->handle->GetAggregate(&aggregate, &count) == kTddOk && !held.empty() &&
        !Near(aggregate->GetValue(0), window->Mean())) {
      report_(at + ": the aggregate " + Num(aggregate->GetValue(0)) +
              " is not the mean of the items held, " + Num(window->Mean()));
    }
  }
}

}  // namespace tdd::testing
