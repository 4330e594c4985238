/*
 * Creates one CTDD, reads its count back and releases it.
 */
#include "tdd/ctdd.h"

#include <gtest/gtest.h>

TEST(Smoke, Builds) {
  CTDD* item = CTDD::Create(3, 12.5);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetCount(), 3);
  item->Release();
}
