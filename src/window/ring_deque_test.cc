// The item sequence's ring: positions over it and their order.
#include "window/ring_deque.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tdd::testing {
namespace {

// Positions stay exact when the ring index wraps past 2^32 and after growth.
TEST(RingDeque, PositionsWalkBothWaysAcrossTheRing) {
  std::vector<ATDD*> fake(100);
  RingDeque deque;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) deque.push_front(reinterpret_cast<ATDD*>(&fake[i % 100]));
    for (int i = 0; i < 37; ++i) deque.pop_back();
  }
  for (int i = 0; i < 50; ++i) deque.push_back(reinterpret_cast<ATDD*>(&fake[i]));
  const ItemPosition first = deque.begin();
  const ItemPosition end = deque.end();
  ASSERT_EQ(end - first, deque.size());
  int steps = 0;
  for (ItemPosition p = first; p != end; ++p, ++steps) EXPECT_EQ(*p, deque[steps]);
  EXPECT_EQ(steps, deque.size());
  ItemPosition back = end;
  --back;
  EXPECT_EQ(*back, deque.back());
  EXPECT_EQ(*(first + 5), deque[5]);
  EXPECT_EQ((end - 3)[1], deque[deque.size() - 2]);
  EXPECT_TRUE(first < end);
  EXPECT_TRUE(end >= first + deque.size());
  EXPECT_FALSE(first > first);
}

TEST(RingDeque, IndexBelowZeroStillOrdersPositions) {
  RingDeque deque;
  ATDD* marker = nullptr;
  deque.push_front(marker);  // the front's ring index is now 2^32 - 1
  deque.push_back(marker);
  EXPECT_LT(deque.begin(), deque.end());
  EXPECT_EQ(deque.end() - deque.begin(), 2);
}

// Sequences short enough for the slots in place and long enough for the
// heap, their front wrapped below zero, swapped every way: each ends with
// the other's elements in order, and grows on from there.
TEST(RingDeque, SwapAndGrowthKeepTheElementsInPlaceOrOnTheHeap) {
  std::vector<ATDD*> fake(64);
  const auto item = [&](int i) {
    return reinterpret_cast<ATDD*>(&fake[static_cast<std::size_t>(i)]);
  };
  // Elements start, start + 1, ...: the first half pushed at the front.
  const auto fill = [&](RingDeque& deque, int start, int count) {
    for (int i = count / 2 - 1; i >= 0; --i) deque.push_front(item(start + i));
    for (int i = count / 2; i < count; ++i) deque.push_back(item(start + i));
  };
  const auto expect = [&](const RingDeque& deque, int start, int count, const char* what) {
    ASSERT_EQ(deque.size(), count) << what;
    for (int i = 0; i < count; ++i) EXPECT_EQ(deque[i], item(start + i)) << what << " " << i;
    EXPECT_EQ(deque.end() - deque.begin(), count) << what;
  };
  for (const int left : {0, 1, 2, 3, 9}) {
    for (const int right : {0, 2, 5}) {
      SCOPED_TRACE(std::to_string(left) + " and " + std::to_string(right));
      RingDeque a;
      RingDeque b;
      fill(a, 0, left);
      fill(b, 20, right);
      a.swap(b);
      expect(a, 20, right, "a after the swap");
      expect(b, 0, left, "b after the swap");
      for (int i = 0; i < 4; ++i) a.push_back(item(20 + right + i));
      expect(a, 20, right + 4, "a grown");
      b.swap(a);
      expect(b, 20, right + 4, "b swapped back");
      expect(a, 0, left, "a swapped back");
    }
  }
}

}  // namespace
}  // namespace tdd::testing
