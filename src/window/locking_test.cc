// Reader locks on a chain and the queue that holds items back meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/window_fixture.h"
#include "window/testing.h"

namespace tdd::testing {
namespace {

// Every test runs on chains with either kind of lock: the one that relies on
// the kernel's expedited barrier where the machine offers it, and the one
// that fences both sides.
class WindowLocking : public WindowFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool expedited() const { return GetParam(); }

 private:
  ScopedChainLockKind kind_{!GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Barriers, WindowLocking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Expedited" : "Fenced";
                         });

TEST_P(WindowLocking, LocksCountAtTheRootAndNeedAsManyUnlocks) {
  YKTDDWindow* root = Window(10, 1);
  YKTDDWindow* child = Window(10, 1);
  EXPECT_EQ(LockIsExpedited(root), expedited() && platform::ProcessBarrierIsExpedited());
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  EXPECT_FALSE(child->IsRoot());

  EXPECT_EQ(root->Lock(), kTddOk);
  EXPECT_EQ(child->Lock(), kTddOk);
  EXPECT_TRUE(root->IsLocked());
  EXPECT_FALSE(child->IsLocked());  // its own count stays 0
  EXPECT_EQ(child->Unlock(), kTddOk);
  EXPECT_TRUE(root->IsLocked());
  EXPECT_EQ(root->Unlock(), kTddOk);
  EXPECT_FALSE(root->IsLocked());
  EXPECT_EQ(root->Unlock(), kTddNotDone);
  EXPECT_EQ(child->Unlock(), kTddNotDone);
  EXPECT_FALSE(root->IsLocked());
  root->Release();
  child->Release();
}

// A root makes its lock on its first Lock: a reader's first Lock on another
// thread that races the writer's first Adds (begun without a lock) waits
// for the one under way, and while it holds the lock no item enters.
TEST_P(WindowLocking, FirstLockRacingTheFirstAddsHoldsThemOff) {
  for (int round = 0; round < 20; ++round) {
    YKTDDWindow* root = Window(1000, 1);
    std::atomic<bool> go{false};
    std::atomic<bool> held_still{true};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      if (root->Lock() != kTddOk) {
        held_still = false;
        return;
      }
      ItemPosition first, end;
      root->GetItemRange(&first, &end);
      const auto held = end - first;
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      root->GetItemRange(&first, &end);
      if (end - first != held) held_still = false;
      root->Unlock();
    });
    go = true;
    for (int t = 1; t <= 50; ++t) root->Add(Item(t, t));
    reader.join();
    root->Add(Item(51, 51));  // applies what was queued meanwhile
    EXPECT_TRUE(held_still) << "round " << round;
    EXPECT_EQ(Times(root).size(), 51u) << "round " << round;
    EXPECT_FALSE(root->IsLocked());
    EXPECT_EQ(root->Unlock(), kTddNotDone);
    root->Release();
  }
}

TEST_P(WindowLocking, LockedRootQueuesAndTheNextAddAppliesTheQueueInOrder) {
  YKTDDWindow* root = Window(100, 1);
  RecordingNotifier* notifier = host.NotifierOf(root);
  root->Add(Item(1, 1));
  notifier->heard.clear();

  ASSERT_EQ(root->Lock(), kTddOk);
  ASSERT_EQ(root->Lock(), kTddOk);
  for (int t = 2; t <= 4; ++t) EXPECT_EQ(root->Add(Item(t, t)), kTddOk);
  EXPECT_EQ(Times(root), std::vector<double>{1});
  EXPECT_EQ(Mean(root), 1);
  EXPECT_TRUE(notifier->heard.empty());
  root->Unlock();
  root->Add(Item(5, 5));  // still locked once
  EXPECT_EQ(Times(root), std::vector<double>{1});
  root->Unlock();
  EXPECT_EQ(Times(root), std::vector<double>{1});  // Unlock applies nothing by itself
  EXPECT_TRUE(notifier->heard.empty());

  root->Add(Item(6, 6));
  EXPECT_EQ(Times(root), (std::vector<double>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Mean(root), 3.5);
  std::vector<double> added;
  for (const Notification& n : notifier->heard) {
    if (n.code == kNotifyItemAdded) added.push_back(n.time);
  }
  EXPECT_EQ(added, (std::vector<double>{2, 3, 4, 5, 6}));
  EXPECT_EQ(Codes(*notifier).size(), 10u);  // a 7 and a 4 for each
  root->Release();
}

TEST_P(WindowLocking, ChildFedDirectlyAppliesWhileTheRootIsLocked) {
  YKTDDWindow* root = Window(10, 1);
  YKTDDWindow* child = Window(10, 1);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  ASSERT_EQ(child->Lock(), kTddOk);
  child->Add(Item(3, 3));
  EXPECT_EQ(Times(child), std::vector<double>{3});
  root->Add(Item(4, 4));
  EXPECT_EQ(Times(child), std::vector<double>{3});
  EXPECT_EQ(child->Unlock(), kTddOk);
  root->Release();
  child->Release();
}

// A writer parked inside a notification handler, for tests that need an
// update under way on another thread.
struct ParkedWriter {
  std::promise<void> inside;
  std::promise<void> go_on;
  std::shared_future<void> go_on_future = go_on.get_future().share();
};

// The shipped wait is kLockWaitMs (a minute, as abi_test fixes); the test
// shortens it.
TEST_P(WindowLocking, LockWaitsForAnUpdateUnderWayAndTimesOutAfterTheLimit) {
  YKTDDWindow* root = Window(10, 1);
  EXPECT_EQ(LockWaitMs(root), kLockWaitMs);
  SetLockWaitMs(root, 30);
  RecordingNotifier* notifier = host.NotifierOf(root);
  ParkedWriter parked;
  notifier->on_notify = [&](const Notification& n) {
    if (n.code == kNotifyItemAdded) {
      parked.inside.set_value();
      parked.go_on_future.wait();
    }
  };
  std::thread writer([&] { root->Add(Item(1, 1)); });
  parked.inside.get_future().wait();
  EXPECT_EQ(root->Lock(), kTddNotDone);  // the update did not end in time
  EXPECT_FALSE(root->IsLocked());

  SetLockWaitMs(root, 60000);
  std::thread reader([&] {
    EXPECT_EQ(root->Lock(), kTddOk);
    // Granted only once the update is complete.
    EXPECT_EQ(Codes(*notifier), (std::vector<int>{kNotifyItemAdded, kNotifyWindowUpdated}));
  });
  parked.go_on.set_value();
  writer.join();
  reader.join();
  EXPECT_EQ(root->Unlock(), kTddOk);
  root->Release();
}

// Before any Lock a root has no lock: its writer marks its updates instead.
// A reader's first Lock, made while such an update runs, waits for that
// update (timing out after the limit) and is granted once it is complete.
TEST_P(WindowLocking, FirstLockWaitsForAnUpdateBegunWithoutALock) {
  YKTDDWindow* root = Window(10, 1);
  YKTDDWindow* child = Window(10, 1);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  root->Add(Item(1, 1));
  EXPECT_EQ(static_cast<CTDDWnd*>(root)->ApplyQueue(), 0);
  std::uint64_t size = 0;
  EXPECT_EQ(static_cast<CTDDWnd*>(root)->GetStateSize(&size), kTddOk);
  EXPECT_FALSE(HasLock(root));
  EXPECT_FALSE(HasLock(child));

  RecordingNotifier* notifier = host.NotifierOf(root);
  notifier->heard.clear();
  ParkedWriter parked;
  notifier->on_notify = [&](const Notification& n) {
    if (n.code == kNotifyItemAdded) {
      parked.inside.set_value();
      parked.go_on_future.wait();
    }
  };
  std::thread writer([&] { root->Add(Item(2, 2)); });
  parked.inside.get_future().wait();
  SetLockWaitMs(root, 30);  // makes the lock while the update runs
  EXPECT_EQ(child->Lock(), kTddNotDone);
  EXPECT_FALSE(root->IsLocked());

  SetLockWaitMs(root, 60000);
  std::thread reader([&] {
    EXPECT_EQ(child->Lock(), kTddOk);
    EXPECT_EQ(Codes(*notifier), (std::vector<int>{kNotifyItemAdded, kNotifyWindowUpdated}));
    EXPECT_EQ(Times(root), (std::vector<double>{2, 1}));
  });
  parked.go_on.set_value();
  writer.join();
  reader.join();
  notifier->on_notify = nullptr;
  root->Add(Item(3, 3));  // queued: the lock is held
  EXPECT_EQ(Times(root), (std::vector<double>{2, 1}));
  EXPECT_EQ(root->Unlock(), kTddOk);
  root->Add(Item(4, 4));
  EXPECT_EQ(Times(root), (std::vector<double>{4, 3, 2, 1}));
  root->Release();
  child->Release();
}

TEST_P(WindowLocking, WriterLockingFromItsOwnHandlerNeverWaits) {
  YKTDDWindow* root = Window(100, 1);
  SetLockWaitMs(root, 60000);
  RecordingNotifier* notifier = host.NotifierOf(root);
  std::vector<int> answers;
  bool lock_in_handler = true;
  notifier->on_notify = [&](const Notification& n) {
    if (lock_in_handler && n.code == kNotifyItemAdded) answers.push_back(root->Lock());
  };
  // Outside the queue's application the lock is granted at once, and holds
  // back the next Add.
  root->Add(Item(1, 1));
  EXPECT_EQ(answers, std::vector<int>{kTddOk});
  root->Add(Item(2, 2));
  EXPECT_EQ(Times(root), std::vector<double>{1});
  EXPECT_EQ(root->Unlock(), kTddOk);

  // While queued items are applied, the answer is -1 at once rather than
  // after a minute.
  answers.clear();
  const auto start = std::chrono::steady_clock::now();
  root->Add(Item(3, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(answers, (std::vector<int>{kTddNotDone, kTddOk}));  // the queued 2, then 3
  EXPECT_EQ(root->Unlock(), kTddOk);
  EXPECT_FALSE(root->IsLocked());
  lock_in_handler = false;
  root->Release();
}

// The same for the first lock of a root, made by the handler inside an
// update begun without one: granted at once, and an Add from the handler
// is queued behind it.
TEST_P(WindowLocking, WriterMakingTheFirstLockFromItsOwnHandlerNeverWaits) {
  YKTDDWindow* root = Window(100, 1);
  RecordingNotifier* notifier = host.NotifierOf(root);
  int answer = kTddNotDone;
  bool in_handler = true;
  notifier->on_notify = [&](const Notification& n) {
    if (!in_handler || n.code != kNotifyItemAdded) return;
    in_handler = false;
    answer = root->Lock();
    root->Add(Item(2, 2));
  };
  const auto start = std::chrono::steady_clock::now();
  root->Add(Item(1, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(answer, kTddOk);
  EXPECT_TRUE(root->IsLocked());
  EXPECT_EQ(Times(root), std::vector<double>{1});
  EXPECT_EQ(root->Unlock(), kTddOk);
  root->Add(Item(3, 3));
  EXPECT_EQ(Times(root), (std::vector<double>{3, 2, 1}));
  root->Release();
}

TEST_P(WindowLocking, ReaderWaitingDuringTheQueuesApplicationGetsTheAppliedChain) {
  YKTDDWindow* root = Window(100, 1);
  RecordingNotifier* notifier = host.NotifierOf(root);
  ASSERT_EQ(root->Lock(), kTddOk);
  for (int t = 1; t <= 3; ++t) root->Add(Item(t, t));
  root->Unlock();
  std::atomic<bool> reader_started{false};
  std::vector<double> seen;
  std::thread reader;
  bool first = true;
  notifier->on_notify = [&](const Notification& n) {
    if (!first || n.code != kNotifyItemAdded) return;
    first = false;
    reader = std::thread([&] {
      reader_started = true;
      EXPECT_EQ(root->Lock(), kTddOk);
      seen = Times(root);
      root->Unlock();
    });
    while (!reader_started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  root->Add(Item(4, 4));
  reader.join();
  EXPECT_EQ(seen, (std::vector<double>{4, 3, 2, 1}));
  root->Release();
}

TEST_P(WindowLocking, FailedUpdateWhileApplyingTheQueueLosesNothing) {
  YKTDDWindow* root = Window(100, 1);
  SetLockWaitMs(root, 1000);
  RecordingNotifier* notifier = host.NotifierOf(root);
  ASSERT_EQ(root->Lock(), kTddOk);
  for (int t = 1; t <= 3; ++t) root->Add(Item(t, t));
  root->Unlock();
  notifier->on_notify = [&](const Notification& n) {
    if (n.code == kNotifyItemAdded && n.time == 2) throw std::runtime_error("host fails");
  };
  EXPECT_THROW(root->Add(Item(4, 4)), std::runtime_error);
  notifier->on_notify = nullptr;
  // Not left draining: another thread gets its lock at once.
  std::async(std::launch::async, [&] {
    EXPECT_EQ(root->Lock(), kTddOk);
    EXPECT_EQ(root->Unlock(), kTddOk);
  }).get();
  // 2 was held when its handler threw; 3 stayed queued and 4 joined it.
  EXPECT_EQ(Times(root), (std::vector<double>{2, 1}));
  EXPECT_EQ(Mean(root), 1.5);
  root->Add(Item(5, 5));
  EXPECT_EQ(Times(root), (std::vector<double>{5, 4, 3, 2, 1}));
  root->Release();
}

// One writer feeds a chain through its root while readers lock any window of
// it and check, under their lock, that nothing moves and that each aggregate
// is the mean of the items it walks.
TEST_P(WindowLocking, ReadersUnderLockNeverSeeAnUpdateHappen) {
  YKTDDWindow* root = Window(50, 1);
  YKTDDWindow* middle = Window(200, 1);  // served by pass-through
  YKTDDWindow* leaf = Window(1000, 40);  // served by resampling
  ASSERT_EQ(root->AttachChild(middle), kTddOk);
  ASSERT_EQ(middle->AttachChild(leaf), kTddOk);
  YKTDDWindow* chain[] = {root, middle, leaf};
  constexpr int kItems = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};

  auto reader = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!done.load()) {
      YKTDDWindow* window = chain[random() % 3];
      if (window->Lock() != kTddOk) {
        ADD_FAILURE() << "lock timed out";
        return;
      }
      const std::vector<double> before = Times(window);
      ATDD* aggregate = nullptr;
      int count = 0;
      window->GetAggregate(&aggregate, &count);
      double sum = 0;
      ItemPosition first, end;
      window->GetConstItemRange(&first, &end);
      for (ItemPosition p = first; p != end; ++p) sum += (*p)->GetValue(0);
      EXPECT_EQ(count, end - first);
      if (count > 0) {
        EXPECT_NEAR(aggregate->GetValue(0), sum / count, 1e-6);
      }
      std::this_thread::yield();
      EXPECT_EQ(Times(window), before);
      window->Unlock();
      ++checks;
    }
  };
  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 3; ++i) readers.emplace_back(reader, 100 + i);
  for (int t = 0; t < kItems; ++t) root->Add(Item(t, std::fmod(t * 7.0, 13.0)));
  done = true;
  for (std::thread& r : readers) r.join();
  root->Add(Item(kItems, 0));  // applies whatever the last reader held back
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(Times(root).front(), kItems);
  leaf->Release();
  middle->Release();
  root->Release();
}

}  // namespace
}  // namespace tdd::testing
