// The window's lifecycle and its update on every Add.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "aggregation/ctddman.h"
#include "item/item_blocks.h"
#include "support/test_items.h"
#include "support/window_fixture.h"
#include "support/window_model.h"

namespace tdd::testing {
namespace {

using WindowLifecycle = WindowFixture;

// A window made without a manager gets an aggregate of its own with one element, not yet set and
// at time 0. This pins that starting state, the answers of a window with no neighbours, and the
// one fetch and release of the notifier source.
TEST_F(WindowLifecycle, NewWindowIsEmptyOpenRootWithDefaultAggregate) {
  host.calls.clear();
  YKTDDWindow* window = Window(10, 2);
  ASSERT_NE(window, nullptr);
  // Init fetched the notifier source, asked it once, and released it.
  EXPECT_EQ(host.calls,
            (std::vector<HostCall>{{"GetInterface", kNotifyFactoryId, nullptr},
                                   {"CreateNotifier", 0, host.calls[1].object},
                                   {"Release notify factory", 0, host.calls[2].object}}));
  EXPECT_EQ(host.notify_factory_refs, 0);

  // The two counts differ: GetAggregate reports how many items the window holds, 0 here, while the
  // aggregate's own GetCount is its number of elements, 1 even before the first item.
  ATDD* aggregate = nullptr;
  int count = -1;
  ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(aggregate->GetCount(), 1);
  EXPECT_EQ(aggregate->GetTime(), 0.0);
  EXPECT_FALSE(aggregate->IsSet(0));
  EXPECT_TRUE(Times(window).empty());
  // Preset to a non-null window, so that the null below proves GetChild wrote its result instead
  // of leaving the argument alone.
  YKTDDWindow* child = window;
  EXPECT_EQ(window->GetChild(&child), kTddOk);
  EXPECT_EQ(child, nullptr);
  EXPECT_TRUE(window->IsRoot());
  EXPECT_FALSE(window->IsLocked());
  // The same trick with -1: on the default manager the call answers kTddNotOffered but still
  // writes 0 as the kind.
  int kind = -1;
  EXPECT_EQ(window->GetManagerKind(&kind), kTddNotOffered);
  EXPECT_EQ(kind, 0);
  for (int id : {0, kHostRegistryId, kNotifyFactoryId, kTDDFactoryId, kTDDWindowFacId}) {
    EXPECT_EQ(window->GetInterface(id), nullptr) << id;
  }
  EXPECT_EQ(window->Lock(), kTddOk);  // the idle event starts signalled
  EXPECT_EQ(window->Unlock(), kTddOk);
  EXPECT_EQ(window->Release(), kTddOk);
}

// The window owns its items, held or queued, its aggregate and its notifier, and ends them in
// Release. The manager and the host are borrowed, so a caller may go on using both afterwards.
TEST_F(WindowLifecycle, ReleaseEndsEverythingOwnedOnceAndNeverTheManager) {
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(100, 1, &manager);
  RecordingNotifier* notifier = host.NotifierOf(window);
  for (int t = 0; t < 5; ++t) window->Add(Item(t, t));
  ASSERT_EQ(window->Lock(), kTddOk);
  window->Add(Item(5, 5));  // waits in the queue
  window->Add(Item(6, 6));
  EXPECT_EQ(counter.Live("CTDD"), 8);  // seven items and the aggregate
  // Five at this point, one for each Add before the lock; the two queued items have not reached
  // the manager. The count must stay the same across Release, which drops the queue without
  // applying it and takes held items out without telling the manager.
  const std::size_t updates = manager.calls.size();

  window->Release();
  EXPECT_EQ(counter.Live("CTDD"), 0);
  EXPECT_EQ(notifier->releases, 1);
  EXPECT_EQ(manager.calls.size(), updates);
  EXPECT_EQ(manager.destroyed_count, 0);
  EXPECT_EQ(host.host_releases, 0);
}

// CreateWindow tests the width before it allocates, so a refused width makes no aggregate either.
// That is what the count of births shows, beyond the null answer.
TEST_F(WindowLifecycle, RefusesWidthsThatCouldNeverExpire) {
  for (int width : {0, -1, INT_MIN}) EXPECT_EQ(Window(width), nullptr) << width;
  EXPECT_EQ(counter.Births("CTDD"), 0);
}

TEST_F(WindowLifecycle, HostWithoutNotifierSourceGetsNoWindowAndLosesNoAggregate) {
  host.has_notify_factory = false;
  EXPECT_EQ(Window(10), nullptr);
  EXPECT_EQ(counter.Births("CTDD"), 1);  // the aggregate was made, then released
}

// A null notifier does not stop the window from starting, unlike a missing notifier source. Add
// must then skip its notifications but still expire and aggregate: with width 10, 20 - 1 = 19
// expires the first item and leaves a mean of 6.
TEST_F(WindowLifecycle, NotifierSourceWithoutNotifierGivesASilentWorkingWindow) {
  host.notifier_source_gives_null = true;
  YKTDDWindow* window = Window(10);
  ASSERT_NE(window, nullptr);
  Notifier* notifier = nullptr;
  EXPECT_EQ(window->GetNotifier(&notifier), kTddNotDone);
  EXPECT_EQ(window->Add(Item(1, 4)), kTddOk);
  EXPECT_EQ(window->Add(Item(20, 6)), kTddOk);
  EXPECT_EQ(Times(window), std::vector<double>{20});
  EXPECT_EQ(Mean(window), 6);
  window->Release();
}

// Holding and expiring items must not depend on having an aggregate. The manager is still told
// about additions and expiries, even though it made no aggregate and answers false to each.
TEST_F(WindowLifecycle, ManagerWithoutAggregateStillHoldsItems) {
  RecordingManager manager(nullptr, 3);
  manager.answer = false;
  YKTDDWindow* window = Window(10, 1, &manager);
  ATDD* aggregate = nullptr;
  int count = 0;
  // An arbitrary mark: a GetInfo that answers kTddNotDone must leave the caller's variable as it
  // was.
  double out = -5;
  EXPECT_EQ(window->GetAggregate(&aggregate, &count), kTddNotDone);
  EXPECT_EQ(window->GetInfo(kInfoAggregateCount, &out), kTddNotDone);
  EXPECT_EQ(out, -5);
  // Times 0 to 14 with width 10: the Add at 10 expires 0, and so on until 14 expires 4. Items 5 to
  // 14 remain, which makes 10 held, and the manager hears 15 additions and 5 removals.
  for (int t = 0; t < 15; ++t) EXPECT_EQ(window->Add(Item(t, t)), kTddOk);
  EXPECT_EQ(Times(window).size(), 10u);
  EXPECT_EQ(manager.calls.size(), 15u + 5u);
  int kind = 0;
  EXPECT_EQ(window->GetManagerKind(&kind), kTddOk);
  EXPECT_EQ(kind, 3);
  window->Release();
}

using WindowUpdate = WindowFixture;

TEST_F(WindowUpdate, FirstAddTellsTheManagerAboutOneItemAndStampsTheAggregate) {
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(10, 1, &manager);
  RecordingNotifier* notifier = host.NotifierOf(window);
  ATDD* item = Item(3.5, 8);
  EXPECT_EQ(window->Add(item), kTddOk);
  ASSERT_EQ(manager.calls.size(), 1u);
  EXPECT_EQ(manager.calls[0].added, item);
  EXPECT_EQ(manager.calls[0].removed, nullptr);
  EXPECT_EQ(manager.calls[0].count, 1);
  // The positions handed to Update already cover the new item, so a manager that recomputes by
  // walking them sees it. The notifications come after, first the item's and then the window's.
  EXPECT_EQ(manager.calls[0].walked, std::vector<ATDD*>{item});
  EXPECT_EQ(Codes(*notifier), (std::vector<int>{kNotifyItemAdded, kNotifyWindowUpdated}));
  EXPECT_EQ(notifier->heard[0].item, item);
  EXPECT_EQ(notifier->heard[0].window, window);
  EXPECT_EQ(notifier->heard[1].window, window);
  EXPECT_EQ(notifier->bad_args, 0);
  ATDD* aggregate = nullptr;
  int count = 0;
  window->GetAggregate(&aggregate, &count);
  EXPECT_EQ(aggregate->GetTime(), 3.5);
  EXPECT_EQ(aggregate->GetValue(0), 8);
  window->Release();
}

// The limit is inclusive: an item expires when the added time minus its own is at least the width.
// With width 10, 9.5 - 0 keeps the first item and 10 - 0 expires it.
TEST_F(WindowUpdate, ItemAFullWidthBehindExpiresInTheAddThatPassesIt) {
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(10, 1, &manager);
  RecordingNotifier* notifier = host.NotifierOf(window);
  ATDD* first = Item(0, 1);
  window->Add(first);
  window->Add(Item(5, 2));
  window->Add(Item(9.5, 3));
  EXPECT_EQ(Times(window), (std::vector<double>{9.5, 5, 0}));  // 9.5 - 0 is below the width
  notifier->heard.clear();
  manager.calls.clear();

  ATDD* last = Item(10, 4);
  window->Add(last);
  EXPECT_EQ(Times(window), (std::vector<double>{10, 9.5, 5}));
  // One Add becomes two manager calls. The addition is reported while the expiring item is still
  // counted, 4 items, and the removal once it is out of the range, 3 items. A manager with a
  // running result relies on the two counts differing by one.
  ASSERT_EQ(manager.calls.size(), 2u);
  EXPECT_EQ(manager.calls[0].added, last);
  EXPECT_EQ(manager.calls[0].count, 4);
  EXPECT_EQ(manager.calls[0].span, 4);
  EXPECT_EQ(manager.calls[1].removed, first);
  EXPECT_EQ(manager.calls[1].added, nullptr);
  EXPECT_EQ(manager.calls[1].count, 3);
  EXPECT_EQ(manager.calls[1].span, 3);
  EXPECT_EQ(Codes(*notifier),
            (std::vector<int>{kNotifyItemAdded, kNotifyItemExpired, kNotifyWindowUpdated}));
  EXPECT_EQ(notifier->heard[1].time, 0);
  // The values left are 2, 3 and 4, so the mean is 9 / 3 = 3.
  EXPECT_EQ(Mean(window), 3);
  window->Release();
}

// A window on the default manager runs its running mean inline for the
// module's own items; one on another CTDDMan goes through the manager's
// table. Fed the same stream, module items and others mixed, values of
// every magnitude and times that expire one or several items at a time,
// both hold the very same aggregate, bit for bit, after every Add.
TEST_F(WindowUpdate, DefaultManagerInlineMatchesItsUpdateBitForBit) {
  CTDDMan table_mean;
  YKTDDWindow* inline_window = Window(20);
  YKTDDWindow* table_window = Window(20, 1, &table_mean);
  std::mt19937 random(15);
  std::uniform_real_distribution<double> magnitude(-300.0, 300.0);
  std::uniform_int_distribution<int> step(0, 12);
  double time = 0;
  for (int i = 0; i < 2000; ++i) {
    time += step(random);
    // Scales the value by a power of two between 2^-6 and 2^6, so that small and large values meet
    // in one running mean and a different order of operations would show in the last bits.
    const double value = std::ldexp(magnitude(random), step(random) - 6);
    const bool foreign = i % 7 == 3;
    for (YKTDDWindow* window : {inline_window, table_window}) {
      // A window takes over the item it is given, so the two windows cannot share one and each
      // gets its own with the same time and value.
      window->Add(foreign ? new TestItem(time, value, nullptr) : Item(time, value));
    }
    const double inline_mean = Mean(inline_window);
    const double table_mean_value = Mean(table_window);
    // Compares the bytes, because == would let 0.0 and -0.0 pass as the same result.
    ASSERT_EQ(std::memcmp(&inline_mean, &table_mean_value, sizeof inline_mean), 0)
        << "after item " << i << ": " << inline_mean << " vs " << table_mean_value;
    ASSERT_EQ(Times(inline_window), Times(table_window)) << "after item " << i;
  }
  ATDD* aggregates[2] = {};
  int counts[2] = {};
  inline_window->GetAggregate(&aggregates[0], &counts[0]);
  table_window->GetAggregate(&aggregates[1], &counts[1]);
  EXPECT_EQ(aggregates[0]->GetTime(), aggregates[1]->GetTime());
  EXPECT_EQ(aggregates[0]->IsSet(0), aggregates[1]->IsSet(0));
  inline_window->Release();
  table_window->Release();
}

// Three orders are fixed here: the manager and the notifier hear of expired items oldest first, no
// expired item is released until all have been announced, and the releases then run the other way
// round.
TEST_F(WindowUpdate, SeveralExpireOldestFirstAndAreReleasedLastExpiredFirst) {
  std::vector<double> released;
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(10, 1, &manager);
  RecordingNotifier* notifier = host.NotifierOf(window);
  for (double t : {1.0, 2.0, 3.0, 4.0}) window->Add(new TestItem(t, t, &released));
  notifier->heard.clear();
  manager.calls.clear();
  // Each expired item is still alive while its code 8 is heard.
  notifier->on_notify = [&](const Notification& n) {
    if (n.code == kNotifyItemExpired) {
      EXPECT_TRUE(released.empty());
    }
  };
  // With width 10, 13 - 1, 13 - 2 and 13 - 3 are 12, 11 and 10 and expire; 13 - 4 = 9 stays. The
  // manager's counts fall from 5 after the addition to 4, 3 and 2.
  window->Add(new TestItem(13, 13, &released));
  EXPECT_EQ(Codes(*notifier),
            (std::vector<int>{kNotifyItemAdded, kNotifyItemExpired, kNotifyItemExpired,
                              kNotifyItemExpired, kNotifyWindowUpdated}));
  EXPECT_EQ(notifier->heard[1].time, 1);
  EXPECT_EQ(notifier->heard[2].time, 2);
  EXPECT_EQ(notifier->heard[3].time, 3);
  EXPECT_EQ(manager.calls[1].count, 4);
  EXPECT_EQ(manager.calls[2].count, 3);
  EXPECT_EQ(manager.calls[3].count, 2);
  EXPECT_EQ(released, (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(Times(window), (std::vector<double>{13, 4}));
  EXPECT_DOUBLE_EQ(Mean(window), 8.5);
  window->Release();
  // The window's own Release ends the items still held newest first, 13 before 4.
  EXPECT_EQ(released, (std::vector<double>{3, 2, 1, 13, 4}));
}

// Items stay in order of arrival and are not sorted by time. Expiry starts at the item that
// arrived first and measures from the time just added, so a late item can make the difference
// negative and expire nothing.
TEST_F(WindowUpdate, EarlierItemGoesToTheFrontAndExpiryMeasuresFromIt) {
  YKTDDWindow* window = Window(10);
  window->Add(Item(5, 1));
  window->Add(Item(20, 2));  // expires 5
  window->Add(Item(12, 3));  // earlier than 20, still in front; 12 - 20 < 10
  EXPECT_EQ(Times(window), (std::vector<double>{12, 20}));
  window->Add(Item(30, 4));  // 30 - 20 = 10 expires 20, then 30 - 12 = 18 expires 12
  EXPECT_EQ(Times(window), std::vector<double>{30});
  window->Release();
}

TEST_F(WindowUpdate, AggregateTimeFollowsTheAddedItemOnlyWhenTheManagerSaysSo) {
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(10, 1, &manager);
  RecordingNotifier* notifier = host.NotifierOf(window);
  window->Add(Item(1, 1));
  window->Add(Item(11, 1));  // expiry stamps the added item's time, not the expired one's
  ATDD* aggregate = nullptr;
  int count = 0;
  window->GetAggregate(&aggregate, &count);
  EXPECT_EQ(aggregate->GetTime(), 11);
  // From here on the manager disowns its updates, so the aggregate's time must stay at 11 although
  // items keep coming and going.
  manager.answer = false;
  window->Add(Item(15, 1));
  window->Add(Item(30, 1));
  EXPECT_EQ(aggregate->GetTime(), 11);
  // Notifications do not depend on the manager's answer. The four Adds expire 0, 1, 0 and 2 items,
  // and each Add also sends one code for the added item and one for the window: 2, 3, 2 and 4.
  EXPECT_EQ(Codes(*notifier).size(), 2u + 3u + 2u + 4u);
  window->Release();
}

// Add takes over the item even when it refuses it, so a caller must not release or reuse it after
// kTddNotDone. A NaN time has to be kept out because a comparison of it with the width is false
// whatever the width.
TEST_F(WindowUpdate, RefusedItemsChangeNothingAndAreReleased) {
  YKTDDWindow* window = Window(10);
  RecordingNotifier* notifier = host.NotifierOf(window);
  window->Add(Item(1, 5));
  notifier->heard.clear();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ATDD* item;
  } cases[] = {
      {"NaN time", Item(std::nan(""), 1)},
      {"infinite time", Item(inf, 1)},
      {"minus infinite time", Item(-inf, 1)},
      {"no element for the aggregate", host.tdd_factory()->CreateTDD(0, 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(window->Add(c.item), kTddNotDone) << c.what;
  EXPECT_EQ(window->Add(nullptr), kTddNotDone);
  EXPECT_TRUE(notifier->heard.empty());
  EXPECT_EQ(Times(window), std::vector<double>{1});
  EXPECT_EQ(Mean(window), 5);
  // The one held item and the aggregate; the four refused items are gone.
  EXPECT_EQ(counter.Live("CTDD"), 2);
  window->Release();
}

TEST_F(WindowUpdate, ManagerWalkingThePositionsSeesExactlyTheItemsNewestFirst) {
  CTDDMan mean;
  RecordingManager manager(&mean);
  YKTDDWindow* window = Window(4, 1, &manager);
  // Mirrors the window with the newest item at the front, as the positions are walked, so an
  // expiry takes from the back.
  std::deque<ATDD*> model;
  for (int t = 0; t < 12; ++t) {
    ATDD* item = Item(t, t);
    model.push_front(item);
    const std::size_t before = manager.calls.size();
    window->Add(item);
    // Taken after Add has returned, when the recorded calls no longer grow and the reference stays
    // valid. This first call still sees the item about to expire: at time 4 it walks five items,
    // and the removal that follows walks four.
    const UpdateCall& added = manager.calls[before];
    EXPECT_EQ(added.walked, std::vector<ATDD*>(model.begin(), model.end()));
    EXPECT_EQ(added.count, static_cast<int>(model.size()));
    for (std::size_t i = before + 1; i < manager.calls.size(); ++i) {
      // By now the expired item has been released, so its pointer is compared but not followed.
      EXPECT_EQ(manager.calls[i].removed, model.back());
      model.pop_back();
      EXPECT_EQ(manager.calls[i].walked, std::vector<ATDD*>(model.begin(), model.end()));
      EXPECT_EQ(manager.calls[i].count, manager.calls[i].span);
    }
  }
  window->Release();
}

// The seed is fixed, so a failure can be repeated. Both orders run because out-of-order times
// reach cases that a rising stream cannot, such as an old item staying behind a newer one.
TEST_F(WindowUpdate, MatchesANaiveModelOnRandomStreams) {
  WindowModel model(host, [](const std::string& what) { ADD_FAILURE() << what; });
  std::mt19937 random(20261222);
  enum Order { kInOrder, kOutOfOrder };
  for (Order order : {kInOrder, kOutOfOrder}) {
    for (int round = 0; round < 20; ++round) {
      const int width = std::uniform_int_distribution<int>(1, 50)(random);
      YKTDDWindow* window = Window(width);
      const std::unique_ptr<ModelWindow> modelled = model.Create(window, width, 1);
      model.FinishCall();
      double time = std::uniform_int_distribution<int>(-1000, 1000)(random);
      for (int step = 0; step < 300; ++step) {
        if (order == kInOrder) {
          // Duplicates, small steps and gaps wider than the window.
          const int kind = std::uniform_int_distribution<int>(0, 9)(random);
          // Kind 0 repeats the last time, kind 9 jumps three widths and so expires all earlier
          // items, and the rest advance by 0.75 to 6. For width 10, kind 4 adds 3 and kind 9 adds
          // 30.
          time += kind == 0 ? 0.0 : kind == 9 ? width * 3.0 : kind * 0.75;
        } else {
          time += std::uniform_real_distribution<double>(-width, width)(random);
        }
        const double value = std::uniform_real_distribution<double>(-100, 100)(random);
        ATDD* item = Item(time, value);
        // The real Add runs first, as an argument, and the model then judges its answer. Time and
        // value are passed along separately, so the model has them without asking the item.
        model.Add(*modelled, item, {.pointer = item, .time = time, .value = value}, 1,
                  window->Add(item));
        model.FinishCall();
        model.Check(*modelled);
      }
      window->Release();
      model.Release(*modelled);
      model.FinishCall();
    }
  }
}

TEST_F(WindowUpdate, InOrderStreamGivesTheMeanOverTheLastWidth) {
  YKTDDWindow* window = Window(24);
  std::vector<double> values;
  for (int hour = 0; hour < 200; ++hour) {
    const double value = std::sin(hour * 0.1) * 10;
    values.push_back(value);
    window->Add(Item(hour, value));
    // Held: the hours in (hour - 24, hour].
    const int first = std::max(0, hour - 23);
    double sum = 0;
    for (int h = first; h <= hour; ++h) sum += values[h];
    // Near rather than equal: the window's mean is carried from Add to Add and rounds differently
    // from a sum made afresh.
    ASSERT_NEAR(Mean(window), sum / (hour - first + 1), 1e-9) << hour;
  }
  window->Release();
}

TEST_F(WindowUpdate, ReleasingAChainedWindowDetachesItsNeighbours) {
  YKTDDWindow* root = Window(10, 1);
  YKTDDWindow* middle = Window(10, 1);
  YKTDDWindow* leaf = Window(10, 1);
  ASSERT_EQ(root->AttachChild(middle), kTddOk);
  ASSERT_EQ(middle->AttachChild(leaf), kTddOk);
  middle->Release();
  // Preset to a live window, so the null below shows that releasing the middle window cleared the
  // root's link to it.
  YKTDDWindow* child = leaf;
  root->GetChild(&child);
  EXPECT_EQ(child, nullptr);
  EXPECT_TRUE(leaf->IsRoot());
  EXPECT_EQ(leaf->Lock(), kTddOk);  // a root of its own now
  EXPECT_TRUE(leaf->IsLocked());
  EXPECT_EQ(leaf->Unlock(), kTddOk);
  root->Add(Item(1, 1));  // no cascade into the released window
  EXPECT_EQ(Times(leaf), std::vector<double>{});
  root->Release();
  leaf->Release();
}

// A manager whose aggregate cannot be made: the window's construction fails
// after its block was taken.
class ThrowingManager final : public ATDDMan {
 public:
  // CreateWindow catches this exception and answers null, so a failed construction reaches the
  // caller as an ordinary refusal.
  ATDD* CreateAggregate() override { throw std::bad_alloc(); }
  bool Update(ATDD*, ATDD*, ATDD*, int, ItemPosition, ItemPosition) override { return true; }
  int GetKind() override { return 7; }
};

// A window's block goes back where it came from, pooled or the heap's, even
// when pooling is switched between its making and its release, and when its
// construction fails: a pooled block given back is the next one this
// thread's shelf hands out, and a heap block never is.
TEST_F(WindowLifecycle, BlockGoesBackWhereItCameFromWhateverPoolingSaysMeanwhile) {
  // Pooling is a setting shared beyond this test, so it is put back at the end.
  const bool was = item_blocks.pooling();
  item_blocks.set_pooling(true);
  YKTDDWindow* pooled = Window(4);
  // Kept for comparing addresses after the window is gone; it must not be followed then.
  const YKTDDWindow* const pooled_block = pooled;
  EXPECT_EQ(pooled->Add(Item(1.0, 2.0)), kTddOk);
  item_blocks.set_pooling(false);
  pooled->Release();
  YKTDDWindow* heap = Window(4);
  EXPECT_NE(heap, pooled_block);
  item_blocks.set_pooling(true);
  ThrowingManager refusing;
  // Takes the shelved block for the new window, fails in the aggregate, and must put the block
  // back on the shelf. The next window getting the same address proves it did.
  EXPECT_EQ(host.window_factory()->CreateWindow(4, 1, &refusing), nullptr);
  YKTDDWindow* again = Window(4);
  EXPECT_EQ(again, pooled_block);
  const YKTDDWindow* const heap_block = heap;
  EXPECT_EQ(heap->Add(Item(1.0, 2.0)), kTddOk);
  // Pooling is on now, but this block came from the heap and must go back there. Were it shelved,
  // the next window would be given its address.
  heap->Release();
  YKTDDWindow* next = Window(4);
  EXPECT_NE(next, heap_block);
  item_blocks.set_pooling(was);
  for (YKTDDWindow* window : {again, next}) {
    EXPECT_EQ(window->Add(Item(1.0, 3.0)), kTddOk);
    EXPECT_EQ(Mean(window), 3.0);
    window->Release();
  }
}

}  // namespace
}  // namespace tdd::testing
