// An item's record in a saved state: every shape comes back as it was
// written, and bytes no writer makes are refused before an item is made.
#include "aggregation/item_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/instance_counter.h"

namespace tdd::testing {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Written(ATDD* item) {
  StateWriter counter;
  WriteItem(item, counter);
  Bytes bytes(counter.size());
  StateWriter out(bytes.data(), bytes.size());
  WriteItem(item, out);
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.size(), bytes.size());
  return bytes;
}

class ItemCodec : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(counter.Balanced()) << "an item leaked"; }

  InstanceCounter counter;
  ScopedApplication installed{&counter};
};

// Packed and byte flags, elements never set that still hold a value (as a
// CopyFrom leaves them), and flag bytes that are full and partial.
TEST_F(ItemCodec, EveryShapeComesBackBitForBit) {
  for (int count : {0, 1, 2, 7, 8, 9, 16, 17, 40}) {
    CTDD* item = CTDD::Create(count, 12.5 + count);
    for (int i = 0; i < count; ++i) {
      if (i % 3 == 0) {
        item->SetValue(i, -0.0 - i);
      } else if (i % 3 == 1) {
        item->StoreValue(i, 1e300 * i);
      }
    }
    const Bytes bytes = Written(item);
    StateReader in(bytes.data(), bytes.size());
    CTDD* read = ReadItem(in);
    ASSERT_NE(read, nullptr) << count;
    EXPECT_EQ(in.left(), 0u) << count;
    EXPECT_EQ(read->GetCount(), count);
    EXPECT_EQ(read->GetTime(), item->GetTime());
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(read->IsSet(i), item->IsSet(i)) << count << " elements, element " << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(read->GetValue(i)),
                std::bit_cast<std::uint64_t>(item->GetValue(i)))
          << count << " elements, element " << i;
    }
    EXPECT_EQ(Written(read), bytes) << count;
    read->Release();
    item->Release();
  }
}

// Each case alters the record of a one-element item (read inline) or of a
// 9-element one, its first element set; every one is refused with the
// reader failed and no item made.
TEST_F(ItemCodec, BytesNoWriterMakesAreRefused) {
  const auto good = [](int elements) {
    CTDD* item = CTDD::Create(elements, 1.0);
    item->SetValue(0, 2.0);
    Bytes bytes = Written(item);
    item->Release();
    return bytes;
  };
  const struct {
    const char* name;
    int elements;
    void (*alter)(Bytes&);
  } cases[] = {
      {"a flag past the only element", 1, [](Bytes& b) { b[12] = 0x03; }},
      {"a flag past the last element", 9, [](Bytes& b) { b[13] = 0x02; }},
      {"flags past the last element", 9, [](Bytes& b) { b[13] = 0xfe; }},
      {"a count beyond the bytes", 1, [](Bytes& b) { b[8] = 2; }},
      {"a count beyond the bytes", 9, [](Bytes& b) { b[8] = 10; }},
      {"a count past the int range", 9, [](Bytes& b) { std::memset(&b[8], 0xff, 4); }},
      {"the last value cut", 1, [](Bytes& b) { b.pop_back(); }},
      {"the last value cut", 9, [](Bytes& b) { b.pop_back(); }},
      {"the count cut", 1, [](Bytes& b) { b.resize(10); }},
  };
  for (const auto& c : cases) {
    Bytes bytes = good(c.elements);
    c.alter(bytes);
    const std::string context = std::string(c.name) + ", " + std::to_string(c.elements);
    const int live = counter.Live("CTDD");
    StateReader in(bytes.data(), bytes.size());
    EXPECT_EQ(ReadItem(in), nullptr) << context;
    EXPECT_TRUE(in.failed()) << context;
    EXPECT_EQ(counter.Live("CTDD"), live) << context;
  }
}

// A reader that failed before an item reads no item, however many bytes
// follow.
TEST_F(ItemCodec, AFailedReaderReadsNothing) {
  CTDD* item = CTDD::Create(1, 1.0);
  const Bytes bytes = Written(item);
  item->Release();
  StateReader in(bytes.data(), bytes.size());
  in.Fail();
  EXPECT_EQ(ReadItem(in), nullptr);
  EXPECT_EQ(counter.Live("CTDD"), 0);
}

// An item of another implementation whose count says what it likes.
class CountedItem final : public ATDD {
 public:
  explicit CountedItem(int count) : RefCount("CountedItem"), count_(count) {}
  NotifyData* Clone() override { return nullptr; }
  int Release() override {
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return 4.0; }
  void SetTime(double) override {}
  int GetCount() override { return count_; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int) override { return true; }
  double GetValue(int i) override { return 0.5 * i; }
  void SetValue(int, double) override {}
  ATDD& CopyFrom(const ATDD&) override { return *this; }

 private:
  int count_;
};

// Another implementation's item is written as it answers; one that answers
// a negative count is written with no elements, never a size that wraps.
TEST_F(ItemCodec, AnotherImplementationsItemIsWrittenAsItAnswers) {
  for (int count : {-5, 0, 1, 3, 20}) {
    CountedItem* item = new CountedItem(count);
    const Bytes bytes = Written(item);
    StateReader in(bytes.data(), bytes.size());
    CTDD* read = ReadItem(in);
    ASSERT_NE(read, nullptr) << count;
    EXPECT_EQ(in.left(), 0u) << count;
    EXPECT_EQ(read->GetCount(), count > 0 ? count : 0);
    EXPECT_EQ(read->GetTime(), 4.0);
    for (int i = 0; i < read->GetCount(); ++i) {
      EXPECT_TRUE(read->IsSet(i));
      EXPECT_EQ(read->GetValue(i), 0.5 * i);
    }
    read->Release();
    item->Release();
  }
}

}  // namespace
}  // namespace tdd::testing
