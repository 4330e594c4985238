// The writer applying the root's queue through YKTDDWindowQueue.
#include "tdd/window_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "support/window_fixture.h"
#include "tdd/checkpoint.h"

namespace tdd::testing {
namespace {

class WindowQueue : public WindowFixture {
 protected:
  static YKTDDWindowQueue* QueueOf(YKTDDWindow* window) {
    return static_cast<YKTDDWindowQueue*>(window->GetInterface(kTDDWindowQueueId));
  }
};

TEST_F(WindowQueue, EveryWindowAnswersItsOwnExtensionWhoseReleaseEndsNothing) {
  YKTDDWindow* window = Window(10, 1);
  YKTDDWindowQueue* queue = QueueOf(window);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(QueueOf(window), queue);
  EXPECT_EQ(queue->GetInterface(kTDDWindowQueueId), queue);
  EXPECT_EQ(queue->GetInterface(kTDDWindowFacId), nullptr);
  EXPECT_EQ(queue->Release(), kTddOk);
  // The checkpoint is the same window's, reached from either, and its
  // Release ends nothing either.
  auto* checkpoint = static_cast<YKTDDCheckpoint*>(queue->GetInterface(kTDDCheckpointId));
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_EQ(checkpoint, window->GetInterface(kTDDCheckpointId));
  EXPECT_EQ(checkpoint->GetInterface(kTDDWindowQueueId), queue);
  EXPECT_EQ(checkpoint->Release(), kTddOk);
  EXPECT_EQ(queue->ApplyQueue(), 0);  // nothing queued
  window->Add(Item(1, 1));
  EXPECT_EQ(Times(window), std::vector<double>{1});
  window->Release();
}

// The end of a stream: a reader holds the lock while the last items arrive,
// then lets go, and no further Add comes. The writer applies the queue, and
// the reader's next look sees the last items, in the child too.
TEST_F(WindowQueue, WriterAppliesTheLastItemsOfAStreamAfterTheReaderLetsGo) {
  YKTDDWindow* root = Window(100, 1);
  YKTDDWindow* child = Window(100, 1);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  root->Add(Item(1, 1));

  std::promise<void> locked, fed, unlocked, applied;
  std::vector<double> seen_root, seen_child;
  std::thread reader([&] {
    ASSERT_EQ(root->Lock(), kTddOk);
    locked.set_value();
    fed.get_future().wait();
    EXPECT_EQ(Times(root), std::vector<double>{1});
    EXPECT_EQ(root->Unlock(), kTddOk);
    unlocked.set_value();
    applied.get_future().wait();
    ASSERT_EQ(child->Lock(), kTddOk);
    seen_root = Times(root);
    seen_child = Times(child);
    EXPECT_EQ(child->Unlock(), kTddOk);
  });
  locked.get_future().wait();
  for (int t = 2; t <= 4; ++t) EXPECT_EQ(root->Add(Item(t, t)), kTddOk);
  fed.set_value();
  unlocked.get_future().wait();
  EXPECT_EQ(QueueOf(root)->ApplyQueue(), 3);
  applied.set_value();
  reader.join();
  EXPECT_EQ(seen_root, (std::vector<double>{4, 3, 2, 1}));
  EXPECT_EQ(seen_child, (std::vector<double>{4, 3, 2, 1}));
  EXPECT_EQ(Mean(root), 2.5);
  EXPECT_EQ(QueueOf(root)->ApplyQueue(), 0);
  root->Release();
  child->Release();
}

TEST_F(WindowQueue, LockedChainAnswersMinusOneAndAppliesNothingThroughAnyWindow) {
  YKTDDWindow* root = Window(100, 1);
  YKTDDWindow* child = Window(100, 1);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  RecordingNotifier* notifier = host.NotifierOf(root);
  ASSERT_EQ(root->Lock(), kTddOk);
  root->Add(Item(1, 1));
  root->Add(Item(2, 2));
  notifier->heard.clear();
  EXPECT_EQ(QueueOf(root)->ApplyQueue(), -1);
  EXPECT_EQ(QueueOf(child)->ApplyQueue(), -1);
  EXPECT_TRUE(Times(root).empty());
  EXPECT_TRUE(Times(child).empty());
  EXPECT_TRUE(notifier->heard.empty());
  EXPECT_TRUE(root->IsLocked());
  EXPECT_EQ(root->Unlock(), kTddOk);
  // The child's extension applies the root's queue.
  EXPECT_EQ(QueueOf(child)->ApplyQueue(), 2);
  EXPECT_EQ(Times(root), (std::vector<double>{2, 1}));
  EXPECT_EQ(Codes(*notifier), (std::vector<int>{kNotifyItemAdded, kNotifyWindowUpdated,
                                                kNotifyItemAdded, kNotifyWindowUpdated}));
  root->Release();
  child->Release();
}

// From a handler an update is under way on the writer's thread: the call
// answers -1 and applies nothing itself, on the root's notifier as on the
// child's; the update under way applies the queue as it always does.
TEST_F(WindowQueue, CallFromAHandlerAnswersMinusOneWhileTheUpdateGoesOn) {
  YKTDDWindow* root = Window(100, 1);
  YKTDDWindow* child = Window(100, 1);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  ASSERT_EQ(root->Lock(), kTddOk);
  root->Add(Item(1, 1));
  root->Add(Item(2, 2));
  ASSERT_EQ(root->Unlock(), kTddOk);
  std::vector<int> answers;
  for (YKTDDWindow* heard_by : {root, child}) {
    host.NotifierOf(heard_by)->on_notify = [&, heard_by](const Notification& n) {
      if (n.code == kNotifyItemAdded) answers.push_back(QueueOf(heard_by)->ApplyQueue());
    };
  }
  root->Add(Item(3, 3));
  // Three items, each heard by the root and then the child.
  EXPECT_EQ(answers, std::vector<int>(6, -1));
  EXPECT_EQ(Times(root), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(Times(child), (std::vector<double>{3, 2, 1}));
  for (YKTDDWindow* heard_by : {root, child}) host.NotifierOf(heard_by)->on_notify = nullptr;
  EXPECT_EQ(QueueOf(root)->ApplyQueue(), 0);
  root->Release();
  child->Release();
}

}  // namespace
}  // namespace tdd::testing
