// Every bad input the SDK headers say the module refuses, in one table: the
// call, its documented answer, and that the call changed nothing (items,
// aggregates, links, locks, notifications, registrations) and leaked nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/alloc_failure.h"
#include "support/test_items.h"
#include "support/window_fixture.h"
#include "window/window_factory.h"

namespace tdd::testing {
namespace {

// Runs a table of calls that must be refused against windows prepared in different states, and
// checks both the answer and the absence of side effects. BadInput builds the windows, and its
// Snapshot gathers what can be observed into a World, made of one WindowState per window plus host
// and item counts. Each Refusal row turns its call's outcome into text, with the small helpers
// here adding a note when an output was written. The loop compares that text, the live block count
// and two snapshots around each call. Because the rows share the same windows, each row has to
// leave them as it found them.
std::string Code(int code) {
  switch (code) {
    case kTddOk:
      return "kTddOk";
    case kTddNotDone:
      return "kTddNotDone";
    case kTddNotOffered:
      return "kTddNotOffered";
    default:
      return std::to_string(code);
  }
}

std::string Made(const void* object) { return object == nullptr ? "null" : "an object"; }

// Appended to an answer when an output that must stay untouched was written.
std::string Untouched(bool untouched) { return untouched ? "" : ", output written"; }

// What can be seen of one window from outside.
struct WindowState {
  std::vector<std::pair<double, double>> items;  // (time, element 0), newest first
  int aggregate_answer = 0;
  double aggregate_time = 0;
  double aggregate_value = 0;
  int count = 0;
  YKTDDWindow* child = nullptr;
  bool root = false;
  bool locked = false;
  std::size_t heard = 0;  // notifications so far
  // The comparison is exact, doubles included. A NaN held in a state makes it unequal even to
  // itself, so a NaN item that got into a window shows up as a change.
  bool operator==(const WindowState&) const = default;
};

// Used by the test library to describe a failed comparison. Of the items only their number and the
// newest time are printed, so two states that differ in an older item can print alike.
std::ostream& operator<<(std::ostream& out, const WindowState& state) {
  out << "{" << state.items.size() << " items";
  if (!state.items.empty()) out << ", newest at " << state.items.front().first;
  out << ", aggregate " << Code(state.aggregate_answer) << " " << state.aggregate_value << " at "
      << state.aggregate_time << " over " << state.count << ", child " << state.child
      << (state.root ? ", root" : "") << (state.locked ? ", locked" : "") << ", " << state.heard
      << " heard}";
  return out;
}

// Everything a refused call must leave as it was.
struct World {
  std::vector<WindowState> windows;
  int live_items = 0;       // the module's
  int live_test_items = 0;  // another implementation's
  // Compared by address as well as by number, so swapping the object registered under an existing
  // number counts as a change.
  std::map<int, YKUnknown*> registered;
  int registry_refs = 0;
  int notify_factory_refs = 0;
  bool operator==(const World&) const = default;
};

std::ostream& operator<<(std::ostream& out, const World& world) {
  for (const WindowState& window : world.windows) out << window << " ";
  return out << world.live_items << " items and " << world.live_test_items << " test items alive, "
             << world.registered.size() << " registered, " << world.registry_refs << "/"
             << world.notify_factory_refs << " host references";
}

// Keeps one window for each situation the table needs: a filled root with a child, an empty
// window, one without an aggregate, one without a notifier, and a set of possible children. The
// windows are raw pointers that TearDown releases.
class BadInput : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    root = Window(10, 1);
    child = Window(100, 10);  // served by hand-off: its period is the root's width
    ASSERT_EQ(root->AttachChild(child), kTddOk);
    // The values are 1.5 times the time, so 1.5 up to 18. The FindByTime row at 2.5 is labelled as
    // below the oldest, which takes the items at 1 and 2 to have left this window of width 10.
    for (int t = 1; t <= 12; ++t) root->Add(Item(t, t * 1.5));
    // The root's first Lock makes its lock, which lives as long as the
    // root: made here, before the blocks are counted.
    ASSERT_EQ(root->Lock(), kTddOk);
    ASSERT_EQ(root->Unlock(), kTddOk);
    empty = Window(20, 5);
    bare = Window(10, 1, &no_aggregate);
    bare->Add(Item(3, 4));
    // Raised only around this one creation, so that the windows made before and after it still get
    // their notifiers.
    host.notifier_source_gives_null = true;
    silent = Window(10, 1);
    host.notifier_source_gives_null = false;
    silent->Add(Item(2, 8));
    // Each window goes into this list once, because it drives both the snapshots and the releases.
    // A window added to the fixture but not here would be neither watched nor released.
    windows = {root, child, empty, bare, silent};
    // Period 10 equals the root's width, so only the child already attached can be the reason to
    // refuse it there. For the empty window of width 20, 21 lies just above the limit and 20
    // exactly on it; the others are zero or negative.
    for (const int period : {10, 0, -5, INT_MIN, 21, 20}) {
      candidates[period] = Window(100, period);
      windows.push_back(candidates[period]);
    }
    // Room enough that the host's record of calls never grows during a call,
    // and the counter's records of each name made before any call.
    host.calls.reserve(4096);
    (new TestItem(0, 0, nullptr))->Release();
  }
  void TearDown() override {
    // The windows go before the base fixture is torn down and before the members are destroyed, so
    // the manager lent to one of them outlives its window.
    for (YKTDDWindow* window : windows) window->Release();
    WindowFixture::TearDown();
  }

  // Reads the windows in the fixed order of the list, so two snapshots compare position by
  // position. Building one allocates, which is why the caller takes the first before counting
  // blocks and the second after the count has been checked.
  World Snapshot() {
    World world;
    for (YKTDDWindow* window : windows) {
      WindowState state;
      ItemPosition first, end;
      window->GetItemRange(&first, &end);
      for (ItemPosition p = first; p != end; ++p) {
        state.items.emplace_back((*p)->GetTime(), (*p)->GetValue(0));
      }
      // Starts null so that a refused call can be told apart: for the window without an aggregate,
      // time and value keep their zeros and only the answer code is recorded.
      ATDD* aggregate = nullptr;
      state.aggregate_answer = window->GetAggregate(&aggregate, &state.count);
      if (aggregate != nullptr) {
        state.aggregate_time = aggregate->GetTime();
        state.aggregate_value = aggregate->GetValue(0);
      }
      window->GetChild(&state.child);
      state.root = window->IsRoot();
      state.locked = window->IsLocked();
      // A window for which the host has no notifier keeps its count of notifications at zero.
      if (RecordingNotifier* notifier = host.NotifierOf(window))
        state.heard = notifier->heard.size();
      world.windows.push_back(state);
    }
    world.live_items = counter.Live("CTDD");
    world.live_test_items = counter.Live("TestItem");
    world.registered = host.registered;
    world.registry_refs = host.registry_refs;
    world.notify_factory_refs = host.notify_factory_refs;
    return world;
  }

  // Makes an item with zero elements, fewer than the aggregate holds, while its time remains
  // valid. A refusal therefore comes from the element count and not from the time.
  ATDD* ItemWithoutElements(double time) { return host.tdd_factory()->CreateTDD(0, time); }

  // Held by value in the fixture because the window is only given its address.
  RecordingManager no_aggregate{nullptr, 3};
  YKTDDWindow* root = nullptr;             // width 10, items at 1 to 12
  YKTDDWindow* child = nullptr;            // below root
  YKTDDWindow* empty = nullptr;            // width 20, period 5, nothing added
  YKTDDWindow* bare = nullptr;             // its manager makes no aggregate
  YKTDDWindow* silent = nullptr;           // the host gave it no notifier
  std::map<int, YKTDDWindow*> candidates;  // children to offer, by period, width 100
  std::vector<YKTDDWindow*> windows;
};

// The call is kept as a function rather than made when the table is built, so that it runs between
// the two snapshots and the two block counts.
struct Refusal {
  const char* call;
  std::function<std::string()> make;  // makes the call, answers what came back
  const char* answer;                 // the documented answer
};

TEST_F(BadInput, EveryRefusalAnswersAsDocumentedAndChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A value with an exact binary form, so comparing with == reliably tells whether the call wrote
  // to the output.
  constexpr double kUntouched = -12345.5;
  ForeignWindow foreign;
  constexpr int kNoSuchInterface = 12345;
  std::vector<double> released;  // the times of the test items released
  // Room is taken outside the loop. Otherwise the buffer allocated when a release is recorded
  // would outlive the row and be counted as a leaked block.
  released.reserve(4);

  // Joins the answer code with a note if the output was written, so a row expecting just the code
  // also requires the output to stay untouched.
  auto info = [&](YKTDDWindow* window, int what) {
    double out = kUntouched;
    return Code(window->GetInfo(what, &out)) + Untouched(out == kUntouched);
  };
  auto add = [&](YKTDDWindow* window, ATDD* item) { return Code(window->Add(item)); };
  auto attach = [&](YKTDDWindow* parent, YKTDDWindow* candidate) {
    return Code(parent->AttachChild(candidate));
  };
  auto attach_candidate = [&](YKTDDWindow* parent, int period) {
    // Uses at because operator[] would quietly insert a null window for a period missing from the
    // map, and the row would then test the wrong refusal.
    return Code(parent->AttachChild(candidates.at(period)));
  };
  auto find = [&](YKTDDWindow* window, double time, int hint) {
    // Preset to 99 so that the expected index of -1 proves the call wrote it. Unlike the other
    // outputs, this one must be set on failure.
    int index = 99;
    const ATDD* found = window->FindByTime(time, hint, &index);
    return Made(found) + ", index " + std::to_string(index);
  };
  auto range = [&](YKTDDWindow* window, bool constant, bool first_given) {
    // Serves as whichever of the two outputs is given, while the other is null. Its preset null, 7
    // and 7 reveal a call that fills the valid output before noticing the missing one.
    ItemPosition kept{nullptr, 7, 7};
    ItemPosition* first = first_given ? &kept : nullptr;
    ItemPosition* end = first_given ? nullptr : &kept;
    const int answer =
        constant ? window->GetConstItemRange(first, end) : window->GetItemRange(first, end);
    return Code(answer) + Untouched(kept.slots == nullptr && kept.mask == 7 && kept.index == 7);
  };
  auto create_window = [&](YKTDDWindowFac* factory, int width) {
    YKTDDWindow* made = factory->CreateWindow(width, 1, nullptr);
    const std::string answer = Made(made);
    // A window made against expectation is released again, so the failure appears in the answer
    // and not as a leak as well.
    if (made != nullptr) made->Release();
    return answer;
  };

  // The lambdas capture by reference the helpers and locals declared above, which must outlive the
  // loop. Items for the Add rows are created inside the lambdas, after the blocks have been
  // counted, so a refused item that was not released shows up as a leak.
  const Refusal refusals[] = {
      // YKTDDFactory
      {"CreateTDD(-1, 0)", [&] { return Made(host.tdd_factory()->CreateTDD(-1, 0)); }, "null"},
      {"CreateTDD(INT_MIN, 0)", [&] { return Made(host.tdd_factory()->CreateTDD(INT_MIN, 0)); },
       "null"},
      // YKTDDWindowFac
      {"CreateWindow(0, 1)", [&] { return create_window(host.window_factory(), 0); }, "null"},
      {"CreateWindow(-1, 1)", [&] { return create_window(host.window_factory(), -1); }, "null"},
      {"CreateWindow(INT_MIN, 1)", [&] { return create_window(host.window_factory(), INT_MIN); },
       "null"},
      {"CreateWindow, the host without a notifier source",
       [&] {
         // Declared before the factory, so the host is still alive when the factory that was given
         // it is destroyed.
         FakeHost sourceless;
         sourceless.has_notify_factory = false;
         CTDDWndFac factory;
         factory.Init(&sourceless);
         return create_window(&factory, 10);
       },
       "null"},
      {"CreateWindow, no host stored by LoadApp",
       [&] {
         CTDDWndFac factory;
         return create_window(&factory, 10);
       },
       "null"},
      // LoadApp
      {"LoadApp(null)", [&] { return Code(LoadApp(nullptr)); }, "kTddNotDone"},
      {"LoadApp, a host without a registry",
       [&] {
         FakeHost unregistered;
         unregistered.has_registry = false;
         const int answer = LoadApp(&unregistered);
         // Nothing stored: the factories still pass what they are asked on to the first host.
         const std::size_t asked = unregistered.calls.size();
         // A request passed on to a host is recorded in that host's calls. If the refused LoadApp
         // had stored the new host, its record would grow past the size noted above.
         host.window_factory()->GetInterface(kNoSuchInterface);
         const bool first_host = unregistered.calls.size() == asked;
         return Code(answer) + (unregistered.registered.empty() ? "" : ", registered") +
                (first_host ? "" : ", another host stored");
       },
       "kTddNotDone"},
      // Add
      {"Add(null)", [&] { return add(root, nullptr); }, "kTddNotDone"},
      {"Add, time NaN", [&] { return add(root, Item(nan, 1)); }, "kTddNotDone"},
      {"Add, time +infinity", [&] { return add(root, Item(inf, 1)); }, "kTddNotDone"},
      {"Add, time -infinity", [&] { return add(root, Item(-inf, 1)); }, "kTddNotDone"},
      {"Add, fewer elements than the aggregate", [&] { return add(root, ItemWithoutElements(13)); },
       "kTddNotDone"},
      {"Add, another implementation's item, time NaN",
       [&] {
         // Drops the old entries but keeps the reserved capacity, so exactly one entry afterwards
         // means this item was released once.
         released.clear();
         const std::string answer = add(root, new TestItem(nan, 1, &released));
         return answer + (released.size() == 1 ? ", released" : ", not released");
       },
       "kTddNotDone, released"},
      {"Add to a window below the root, time NaN", [&] { return add(child, Item(nan, 1)); },
       "kTddNotDone"},
      {"Add to a locked root, time NaN: refused, not queued",
       [&] {
         // The row takes and returns the lock itself, so both snapshots see the root unlocked. The
         // lock was already created in SetUp, so this pair does not add its first-use allocation
         // to the count.
         root->Lock();
         const std::string answer = add(root, Item(nan, 1));
         root->Unlock();
         return answer;
       },
       "kTddNotDone"},
      {"Add to a window without notifier, no elements",
       [&] { return add(silent, ItemWithoutElements(3)); }, "kTddNotDone"},
      // AttachChild
      {"AttachChild, a second child", [&] { return attach_candidate(root, 10); }, "kTddNotDone"},
      {"AttachChild(null)", [&] { return attach(empty, nullptr); }, "kTddNotDone"},
      {"AttachChild, not a window of this module", [&] { return attach(empty, &foreign); },
       "kTddNotDone"},
      {"AttachChild, the window itself", [&] { return attach(empty, empty); }, "kTddNotDone"},
      {"AttachChild, a window above it", [&] { return attach(child, root); }, "kTddNotDone"},
      {"AttachChild, period 0", [&] { return attach_candidate(empty, 0); }, "kTddNotDone"},
      {"AttachChild, period -5", [&] { return attach_candidate(empty, -5); }, "kTddNotDone"},
      {"AttachChild, period INT_MIN", [&] { return attach_candidate(empty, INT_MIN); },
       "kTddNotDone"},
      {"AttachChild, period above the width", [&] { return attach_candidate(empty, 21); },
       "kTddNotDone"},
      // Refused too, though the header does not list it: one window fed by two chains.
      {"AttachChild, a window that has a parent", [&] { return attach(empty, child); },
       "kTddNotDone"},
      // GetInfo
      {"GetInfo(5)", [&] { return info(root, 5); }, "kTddNotOffered"},
      {"GetInfo(-1)", [&] { return info(root, -1); }, "kTddNotOffered"},
      {"GetInfo(INT_MAX)", [&] { return info(root, INT_MAX); }, "kTddNotOffered"},
      {"GetInfo(INT_MIN), empty window", [&] { return info(empty, INT_MIN); }, "kTddNotOffered"},
      {"GetInfo(kInfoNewestTime), empty window", [&] { return info(empty, kInfoNewestTime); },
       "kTddNotDone"},
      {"GetInfo(kInfoOldestTime), empty window", [&] { return info(empty, kInfoOldestTime); },
       "kTddNotDone"},
      {"GetInfo(kInfoAggregateCount), no aggregate",
       [&] { return info(bare, kInfoAggregateCount); }, "kTddNotDone"},
      {"GetInfo(kInfoWidth, null)", [&] { return Code(root->GetInfo(kInfoWidth, nullptr)); },
       "kTddNotDone"},
      // GetAggregate
      {"GetAggregate, no aggregate",
       [&] {
         ATDD* out = nullptr;
         // Preset to a value no count of items would have, so even a zero written by the refused
         // call is noticed.
         int count = -7;
         const int answer = bare->GetAggregate(&out, &count);
         return Code(answer) + Untouched(out == nullptr && count == -7);
       },
       "kTddNotDone"},
      {"GetAggregate(null, &count)",
       [&] {
         // Here the count is the one valid output, and it must not be filled in although the root
         // has an aggregate to report.
         int count = -7;
         return Code(root->GetAggregate(nullptr, &count)) + Untouched(count == -7);
       },
       "kTddNotDone"},
      {"GetAggregate(&out, null)",
       [&] {
         // The mirror case: the pointer must stay null, so the caller is not handed an aggregate
         // by a call that reports failure.
         ATDD* out = nullptr;
         return Code(root->GetAggregate(&out, nullptr)) + Untouched(out == nullptr);
       },
       "kTddNotDone"},
      // GetItemRange, GetConstItemRange
      {"GetItemRange(null, &end)", [&] { return range(root, false, false); }, "kTddNotDone"},
      {"GetItemRange(&first, null)", [&] { return range(root, false, true); }, "kTddNotDone"},
      {"GetConstItemRange(null, &end)", [&] { return range(root, true, false); }, "kTddNotDone"},
      {"GetConstItemRange(&first, null)", [&] { return range(root, true, true); }, "kTddNotDone"},
      // FindByTime
      {"FindByTime, empty window", [&] { return find(empty, 0, 0); }, "null, index -1"},
      {"FindByTime(NaN)", [&] { return find(root, nan, 0); }, "null, index -1"},
      {"FindByTime, below the oldest", [&] { return find(root, 2.5, 0); }, "null, index -1"},
      {"FindByTime, above the newest", [&] { return find(root, 13, 9); }, "null, index -1"},
      {"FindByTime(+infinity)", [&] { return find(root, inf, 0); }, "null, index -1"},
      // GetChild, GetNotifier
      {"GetChild(null)", [&] { return Code(root->GetChild(nullptr)); }, "kTddNotDone"},
      {"GetNotifier(null)", [&] { return Code(root->GetNotifier(nullptr)); }, "kTddNotDone"},
      {"GetNotifier, no notifier",
       [&] {
         Notifier* out = nullptr;
         return Code(silent->GetNotifier(&out)) + Untouched(out == nullptr);
       },
       "kTddNotDone"},
      // Unlock
      {"Unlock, no lock held", [&] { return Code(root->Unlock()); }, "kTddNotDone"},
      {"Unlock below the root, no lock held", [&] { return Code(child->Unlock()); }, "kTddNotDone"},
      {"Unlock, an unchained window", [&] { return Code(empty->Unlock()); }, "kTddNotDone"},
  };

  // The order matters: snapshot, block count, call, block count, snapshot. The first snapshot is
  // alive during both counts, so its own memory cancels out of the comparison.
  for (const Refusal& refusal : refusals) {
    const World before = Snapshot();
    const long blocks = LiveBlocks();
    {
      // Lives in an inner scope so that a string too long for its internal buffer has freed its
      // memory before the blocks are counted again.
      const std::string answer = refusal.make();
      EXPECT_EQ(answer, refusal.answer) << refusal.call;
    }
    EXPECT_EQ(LiveBlocks(), blocks) << refusal.call << ": blocks leaked";
    // The second snapshot is a temporary taken only after the leak check, so its allocations
    // cannot disturb that count. An item leaked or a host reference kept would also appear here.
    EXPECT_EQ(Snapshot(), before) << refusal.call << ": changed something";
  }
  // The refusals left the windows free to take a child whose period is the width.
  EXPECT_EQ(empty->AttachChild(candidates.at(20)), kTddOk);
}

// The rule for null output pointers covers GetManagerKind as well, whatever
// the kind's own code would be.
TEST_F(BadInput, GetManagerKindWithoutAnOutputIsRefusedLikeEveryNullOutput) {
  // Asked of a window created without naming a manager and of one given a RecordingManager, so the
  // same refusal is checked with either kind behind the window.
  EXPECT_EQ(root->GetManagerKind(nullptr), kTddNotDone);
  EXPECT_EQ(bare->GetManagerKind(nullptr), kTddNotDone);
}

}  // namespace
}  // namespace tdd::testing
