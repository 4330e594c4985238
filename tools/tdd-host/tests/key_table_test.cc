#include "key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {
namespace {

struct Value {
  explicit Value(int number) : number(number) {}
  int number;
  Value* next_in_bucket = nullptr;
  std::uint32_t key_size = 0;
};

// Counts the tails alive, so that a leaked or doubly ended one shows.
struct Tail {
  Tail() { ++alive; }
  ~Tail() { --alive; }
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  static inline int alive = 0;
  std::unique_ptr<int> owned = std::make_unique<int>(7);
};

using Table = KeyTable<Value, Tail>;

// Keys that share a bucket, differ only in length or past a zero byte, and
// the empty key, among enough others to grow the buckets several times.
std::vector<std::string> Keys() {
  std::vector<std::string> keys = {"", "a", "aa", std::string("a\0b", 3), std::string("a\0c", 3)};
  for (int i = 0; i < 300; ++i) keys.push_back("ST" + std::to_string(i));
  keys.push_back(std::string(70000, 'k'));
  return keys;
}

TEST(KeyTable, FindsWhatWasInsertedAndNothingElseWhileItGrowsAndShrinks) {
  for (const bool with_tail : {false, true}) {
    SCOPED_TRACE(with_tail ? "with a tail" : "without a tail");
    const std::vector<std::string> keys = Keys();
    {
      Table table(with_tail);
      EXPECT_EQ(table.Find("a"), nullptr);
      std::map<std::string, Value*> made;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        Value* value = table.Insert(keys[i], static_cast<int>(i));
        EXPECT_EQ(table.KeyOf(value), keys[i]);
        made[keys[i]] = value;
      }
      EXPECT_EQ(table.size(), keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        Value* found = table.Find(keys[i]);
        ASSERT_EQ(found, made[keys[i]]) << i;
        EXPECT_EQ(found->number, static_cast<int>(i));
      }
      EXPECT_EQ(table.Find("ST300"), nullptr);
      EXPECT_EQ(table.Find(std::string("a\0", 2)), nullptr);
      if (with_tail) {
        EXPECT_EQ(Tail::alive, static_cast<int>(keys.size()));
        EXPECT_EQ(*table.TailOf(made["aa"]).owned, 7);
      }

      // Every other key out: the rest stay found, the erased are gone, and
      // a key erased can come back as a new value.
      for (std::size_t i = 0; i < keys.size(); i += 2) table.Erase(table.Find(keys[i]));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        Value* found = table.Find(keys[i]);
        if (i % 2 == 0) {
          EXPECT_EQ(found, nullptr) << i;
        } else {
          ASSERT_NE(found, nullptr) << i;
          EXPECT_EQ(found->number, static_cast<int>(i));
        }
      }
      Value* again = table.Insert(keys[0], -1);
      EXPECT_EQ(table.Find(keys[0]), again);
      EXPECT_EQ(table.size(), keys.size() / 2 + 1);

      std::map<int, int> visited;
      table.ForEach([&](Value& value) { ++visited[value.number]; });
      EXPECT_EQ(visited.size(), table.size());
      for (const auto& [number, times] : visited) EXPECT_EQ(times, 1) << number;
      if (with_tail) {
        EXPECT_EQ(Tail::alive, static_cast<int>(table.size()));
      }
    }
    EXPECT_EQ(Tail::alive, 0);
  }
}

// A value whose construction throws leaves nothing behind.
struct Refused {
  explicit Refused(bool refuse) {
    if (refuse) throw std::bad_alloc();
  }
  Refused* next_in_bucket = nullptr;
  std::uint32_t key_size = 0;
};

TEST(KeyTable, AValueThatCannotBeMadeLeavesTheTableAsItWas) {
  KeyTable<Refused, Tail> table(true);
  table.Insert("kept", false);
  EXPECT_THROW(table.Insert("refused", true), std::bad_alloc);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Find("refused"), nullptr);
  EXPECT_NE(table.Find("kept"), nullptr);
  EXPECT_EQ(Tail::alive, 1);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find("kept"), nullptr);
  EXPECT_EQ(Tail::alive, 0);
}

}  // namespace
}  // namespace tdd::host
