// The item sequence's ring: positions over it and their order.
#include "window/ring_deque.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tdd::testing
