// The manager factory and its set-aware managers: the names it knows, the
// managers it ends, and the aggregates' saved state, which must restore to
// an aggregate that goes on bit for bit as the saved one.
#include "aggregation/set_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "aggregation/manager_factory.h"
#include "entry/statics.h"
#include "support/alloc_failure.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"

namespace tdd::testing::set_manager_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Named {
  const char* name;
  int kind;
  std::size_t head = 0;  // bytes of the manager's parameters before the length
};

const Named kNamed[] = {
    {"mean", kSetMeanManKind},         {"sum", kSetSumManKind},
    {"count", kSetCountManKind},       {"min", kSetMinManKind},
    {"max", kSetMaxManKind},           {"var", kSetVarManKind},
    {"std", kSetStdManKind},           {"median", kSetMedianManKind},
    {"p95", kSetQuantileManKind, 8},   {"q0.25", kSetQuantileManKind, 8},
    {"p0", kSetQuantileManKind, 8},    {"q1", kSetQuantileManKind, 8},
    {"p99.9", kSetQuantileManKind, 8},
};

std::string NameOf(const ::testing::TestParamInfo<Named>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

TEST(ManagerFactory, MakesEveryNamedManagerWithItsKindAndUnsetAggregates) {
  for (const Named& named : kNamed) {
    ATDDMan* manager = tdd::manager_factory.CreateManager(named.name, 3);
    ASSERT_NE(manager, nullptr) << named.name;
    EXPECT_EQ(manager->GetKind(), named.kind) << named.name;
    ATDD* aggregate = manager->CreateAggregate();
    ASSERT_NE(aggregate, nullptr) << named.name;
    EXPECT_EQ(aggregate->GetCount(), 3);
    EXPECT_EQ(aggregate->GetTime(), 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(aggregate->IsSet(i)) << named.name;
    aggregate->Release();
    EXPECT_EQ(tdd::manager_factory.DestroyManager(manager), kTddOk) << named.name;
  }
}

TEST(ManagerFactory, AnswersNullForUnknownNamesAndNegativeCounts) {
  for (const char* name : {"average", "Mean",    "mean ",
                           "",        "std\n",   "p",
                           "q",       "p101",    "p100.01",
                           "q1.5",    "q1.0001", "pNaN",
                           "qnan",    "p-1",     "q-0",
                           "p+5",     "p 5",     "p5.",
                           "p.5",     "q.5",     "p1e1",
                           "pinf",    "p50%",    "P50",
                           "p5,5",    "p0x10",   static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(tdd::manager_factory.CreateManager(name, 1), nullptr) << (name ? name : "null");
  }
  EXPECT_EQ(tdd::manager_factory.CreateManager("mean", -1), nullptr);
  EXPECT_EQ(tdd::manager_factory.CreateManager("p50", -1), nullptr);
  ATDDMan* none = tdd::manager_factory.CreateManager("sum", 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(tdd::manager_factory.DestroyManager(none), kTddOk);
}

TEST(ManagerFactory, EndsOnlyTheManagersItMade) {
  struct Custom final : ATDDMan {
    ATDD* CreateAggregate() override { return nullptr; }
    bool Update(ATDD*, ATDD*, ATDD*, int, ItemPosition, ItemPosition) override { return false; }
    int GetKind() override { return 99; }
  } custom;
  EXPECT_EQ(tdd::manager_factory.DestroyManager(nullptr), kTddNotDone);
  EXPECT_EQ(tdd::manager_factory.DestroyManager(&custom), kTddNotDone);
  EXPECT_EQ(tdd::manager_factory.DestroyManager(&tdd::default_manager), kTddNotDone);
  EXPECT_EQ(custom.GetKind(), 99);
}

// Any window answers the one static factory, which answers itself for its
// id and nothing else, and which its Release does not end.
TEST(ManagerFactory, EveryWindowAnswersTheModulesOneFactory) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  YKTDDWindow* first = host.window_factory()->CreateWindow(5, 1, nullptr);
  YKTDDWindow* second = host.window_factory()->CreateWindow(9, 3, nullptr);
  auto* factory = static_cast<YKTDDManagerFactory*>(first->GetInterface(kTDDManagerFactoryId));
  EXPECT_EQ(factory, &tdd::manager_factory);
  EXPECT_EQ(second->GetInterface(kTDDManagerFactoryId), factory);
  first->Release();
  second->Release();
  EXPECT_EQ(factory->Release(), kTddOk);
  EXPECT_EQ(factory->GetInterface(kTDDManagerFactoryId), factory);
  for (int id : {kTDDFactoryId, kTDDWindowFacId, kTDDWindowQueueId, 0, -1}) {
    EXPECT_EQ(factory->GetInterface(id), nullptr) << id;
  }
  ATDDMan* manager = factory->CreateManager("median", 1);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(factory->DestroyManager(manager), kTddOk);
}

// Items newest first in a ring, changed as a window changes them, with one
// Update of every aggregate in the feed for each change.
class Feed {
 public:
  Feed(ATDDMan& manager, int held) : manager_(manager), held_(held) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() {
    while (size_ > 0) PopOldest();
  }

  void Follow(ATDD* aggregate) { aggregates_.push_back(aggregate); }

  // The item enters; beyond the items held, the oldest leaves. Every
  // fourth add on a full feed is a replacement, both in one change.
  void Add(ATDD* item) {
    if (size_ == held_ && ++adds_ % 4 == 0) {
      ATDD* gone = Oldest();
      --size_;
      Push(item);
      UpdateAll(item, gone);
      gone->Release();
      return;
    }
    Push(item);
    UpdateAll(item, nullptr);
    if (size_ > held_) {
      ATDD* gone = Oldest();
      --size_;
      UpdateAll(nullptr, gone);
      gone->Release();
    }
  }

 private:
  static constexpr std::uint32_t kMask = 63;

  ATDD* Oldest() { return slots_[(head_ + static_cast<std::uint32_t>(size_) - 1) & kMask]; }
  void Push(ATDD* item) {
    --head_;
    slots_[head_ & kMask] = item;
    ++size_;
  }
  void PopOldest() {
    ATDD* gone = Oldest();
    --size_;
    gone->Release();
  }
  void UpdateAll(ATDD* added, ATDD* removed) {
    const ItemPosition first{slots_, kMask, head_};
    const ItemPosition end{slots_, kMask, head_ + static_cast<std::uint32_t>(size_)};
    for (ATDD* aggregate : aggregates_) {
      ASSERT_TRUE(manager_.Update(aggregate, added, removed, size_, first, end));
    }
  }

  ATDDMan& manager_;
  const int held_;
  ATDD* slots_[kMask + 1] = {};
  std::uint32_t head_ = 0;
  int size_ = 0;
  int adds_ = 0;
  std::vector<ATDD*> aggregates_;
};

class SavedAggregate : public ::testing::TestWithParam<Named> {
 protected:
  static constexpr int kElements = 3;

  void SetUp() override {
    manager_ = tdd::sets::MakeSetManager(GetParam().name, kElements);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    delete manager_;
    EXPECT_TRUE(counter_.Balanced()) << "an instance leaked";
  }

  // Values with gaps (unset, NaN), repeats, magnitudes far apart (1e300
  // beside -1e300 and 1e-300), an infinity now and then.
  ATDD* RandomItem(std::mt19937& random, double time) {
    ATDD* item = tdd::tdd_factory.CreateTDD(kElements, time);
    for (int i = 0; i < kElements; ++i) {
      const int pick = static_cast<int>(random() % 20);
      const double plain = static_cast<double>(random() % 200) - 100.0;
      switch (pick) {
        case 0:
          break;  // unset
        case 1:
          item->SetValue(i, kNaN);
          break;
        case 2:
          item->SetValue(i, (random() % 2 == 0 ? 1 : -1) * 1e300);
          break;
        case 3:
          item->SetValue(i, plain * 1e-300);
          break;
        case 4:
          if (random() % 4 == 0) item->SetValue(i, kInf);
          break;
        default:
          item->SetValue(i, plain + 0.1 * (random() % 10));
          break;
      }
    }
    return item;
  }

  std::vector<unsigned char> Saved(ATDD* aggregate) {
    tdd::StateWriter counting;
    manager_->SaveAggregate(aggregate, counting);
    std::vector<unsigned char> bytes(counting.size());
    tdd::StateWriter writer(bytes.data(), bytes.size());
    manager_->SaveAggregate(aggregate, writer);
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(writer.size(), bytes.size());
    return bytes;
  }

  // What bytes restore to; with read, the number of bytes it read.
  ATDD* Restored(const std::vector<unsigned char>& bytes, std::size_t* read = nullptr) {
    tdd::StateReader reader(bytes.data(), bytes.size());
    ATDD* restored = manager_->RestoreAggregate(reader);
    if (read != nullptr) *read = bytes.size() - reader.left();
    return restored;
  }

  static void ExpectSameBits(ATDD* a, ATDD* b, const std::string& context) {
    ASSERT_EQ(a->GetCount(), b->GetCount()) << context;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a->GetTime()),
              std::bit_cast<std::uint64_t>(b->GetTime()))
        << context;
    for (int i = 0; i < a->GetCount(); ++i) {
      EXPECT_EQ(a->IsSet(i), b->IsSet(i)) << context << ", element " << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a->GetValue(i)),
                std::bit_cast<std::uint64_t>(b->GetValue(i)))
          << context << ", element " << i << ": " << a->GetValue(i) << " and " << b->GetValue(i);
    }
  }

  InstanceCounter counter_;
  ScopedApplication installed_{&counter_};
  tdd::sets::FactoryManager* manager_ = nullptr;
};

// Saved at every point of a stream and restored, an aggregate goes on as
// the saved one: the same doubles after every later change, and the same
// tallies (its own saved bytes) at the end.
TEST_P(SavedAggregate, RestoresToAnAggregateThatGoesOnBitForBit) {
  for (int saved_after = 0; saved_after < 40; saved_after += 3) {
    const std::string context = "saved after " + std::to_string(saved_after) + " items";
    std::mt19937 random(7);
    ATDD* original = manager_->CreateAggregate();
    ATDD* restored = nullptr;
    {
      Feed feed(*manager_, 7);
      feed.Follow(original);
      int t = 0;
      for (; t < saved_after; ++t) feed.Add(RandomItem(random, t));
      const std::vector<unsigned char> bytes = Saved(original);
      std::size_t read = 0;
      restored = Restored(bytes, &read);
      ASSERT_NE(restored, nullptr) << context;
      EXPECT_EQ(read, bytes.size()) << context;
      ExpectSameBits(original, restored, context);
      feed.Follow(restored);
      for (; t < saved_after + 30; ++t) {
        feed.Add(RandomItem(random, t));
        ExpectSameBits(original, restored, context + ", item " + std::to_string(t));
      }
    }
    EXPECT_EQ(Saved(original), Saved(restored)) << context;
    original->Release();
    restored->Release();
  }
}

// Every prefix of a saved aggregate, and the empty input, is refused, with
// nothing left behind; so are a byte that says another length, and flags
// or counts that no aggregate writes.
TEST_P(SavedAggregate, RefusesTruncatedAndDamagedBytes) {
  std::mt19937 random(11);
  ATDD* aggregate = manager_->CreateAggregate();
  std::vector<unsigned char> bytes;
  {
    Feed feed(*manager_, 6);
    feed.Follow(aggregate);
    for (int t = 0; t < 20; ++t) feed.Add(RandomItem(random, t));
    bytes = Saved(aggregate);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    tdd::StateReader reader(prefix.data(), prefix.size());
    EXPECT_EQ(manager_->RestoreAggregate(reader), nullptr) << n << " of " << bytes.size();
    EXPECT_TRUE(reader.failed()) << n;
  }
  std::vector<unsigned char> other_length = bytes;
  other_length[GetParam().head] = kElements + 1;
  EXPECT_EQ(Restored(other_length), nullptr);
  std::vector<unsigned char> flag = bytes;
  // Parameters, length, count, time, values: the first flag.
  flag[GetParam().head + 4 + 4 + 8 + 8 * kElements] = 2;
  EXPECT_EQ(Restored(flag), nullptr);
  // Each byte in turn set to 0xff, then a few bytes at random set to random
  // values: refused, or an aggregate that updates.
  std::vector<std::vector<unsigned char>> damaged_ones;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    damaged_ones.push_back(bytes);
    damaged_ones.back()[k] = 0xff;
  }
  for (int k = 0; k < 300; ++k) {
    damaged_ones.push_back(bytes);
    for (int changes = 1 + static_cast<int>(random() % 4); changes > 0; --changes) {
      damaged_ones.back()[random() % bytes.size()] = static_cast<unsigned char>(random());
    }
  }
  for (const std::vector<unsigned char>& damaged : damaged_ones) {
    ATDD* restored = Restored(damaged);
    if (restored == nullptr) continue;
    Feed feed(*manager_, 6);
    feed.Follow(restored);
    for (int t = 0; t < 10; ++t) feed.Add(RandomItem(random, 100 + t));
    restored->Release();
  }
  aggregate->Release();
}

// A record count far beyond the bytes (a median's or an extreme's values)
// is refused before anything is reserved for it.
TEST_P(SavedAggregate, RefusesCountsThatTheBytesCannotHold) {
  ATDD* aggregate = manager_->CreateAggregate();
  std::vector<unsigned char> bytes = Saved(aggregate);
  aggregate->Release();
  // Each 32-bit field after the values and flags set to its largest value.
  const std::size_t tallies = GetParam().head + 4 + 4 + 8 + 8 * kElements + kElements;
  for (std::size_t at = tallies; at + 4 <= bytes.size(); ++at) {
    std::vector<unsigned char> hostile = bytes;
    for (int k = 0; k < 4; ++k) hostile[at + static_cast<std::size_t>(k)] = 0xff;
    ATDD* restored = Restored(hostile);
    if (restored != nullptr) restored->Release();
  }
}

// The tallies live in the aggregate: one made where a released one was
// starts from nothing, whatever the released one held.
TEST_P(SavedAggregate, AnAggregateAtAReusedAddressStartsFromNothing) {
  std::mt19937 random(3);
  ATDD* before = manager_->CreateAggregate();
  {
    Feed feed(*manager_, 5);
    feed.Follow(before);
    for (int t = 0; t < 12; ++t) feed.Add(RandomItem(random, t));
  }
  before->Release();
  ATDD* after = manager_->CreateAggregate();
  tdd::sets::FactoryManager* fresh = tdd::sets::MakeSetManager(GetParam().name, kElements);
  ATDD* expected = fresh->CreateAggregate();
  {
    Feed feed(*manager_, 5);
    Feed same(*fresh, 5);
    feed.Follow(after);
    same.Follow(expected);
    std::mt19937 again(5);
    std::mt19937 copy(5);
    for (int t = 0; t < 3; ++t) {
      feed.Add(RandomItem(again, t));
      same.Add(RandomItem(copy, t));
      ExpectSameBits(after, expected, "item " + std::to_string(t));
    }
  }
  EXPECT_EQ(Saved(after), Saved(expected));
  after->Release();
  expected->Release();
  delete fresh;
}

// A one-element aggregate takes its own shorter update; each of its
// changes must give what element 0 of a longer aggregate gets from the
// same values: adds, expiries, replacements, gaps and extremes.
TEST_P(SavedAggregate, OneElementGivesWhatElementZeroOfMoreGets) {
  tdd::sets::FactoryManager* single = tdd::sets::MakeSetManager(GetParam().name, 1);
  ATDD* one = single->CreateAggregate();
  ATDD* many = manager_->CreateAggregate();
  {
    Feed narrow(*single, 6);
    Feed wide(*manager_, 6);
    narrow.Follow(one);
    wide.Follow(many);
    std::mt19937 random(11);
    for (int t = 0; t < 200; ++t) {
      ATDD* item = RandomItem(random, t);
      ATDD* first = tdd::tdd_factory.CreateTDD(1, t);
      if (item->IsSet(0)) first->SetValue(0, item->GetValue(0));
      wide.Add(item);
      narrow.Add(first);
      const std::string context = "item " + std::to_string(t);
      ASSERT_EQ(one->IsSet(0), many->IsSet(0)) << context;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one->GetValue(0)),
                std::bit_cast<std::uint64_t>(many->GetValue(0)))
          << context << ": " << one->GetValue(0) << " and " << many->GetValue(0);
    }
  }
  one->Release();
  many->Release();
  delete single;
}

// Windows call the usual update of the mean, the median and the quantiles
// directly rather than through the manager's table, the mean's by one path
// for one element and another for more: a window on a one-element manager
// must give what element 0 of a longer one gets, in a window of one block
// of ordered keys and in one where blocks split and merge.
TEST_P(SavedAggregate, AWindowGivesWhatElementZeroOfMoreGets) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  tdd::sets::FactoryManager* single = tdd::sets::MakeSetManager(GetParam().name, 1);
  for (const int width : {6, 300}) {
    YKTDDWindow* narrow = host.window_factory()->CreateWindow(width, 1, single);
    YKTDDWindow* wide = host.window_factory()->CreateWindow(width, 1, manager_);
    ASSERT_NE(narrow, nullptr);
    ASSERT_NE(wide, nullptr);
    std::mt19937 random(17);
    for (int t = 0; t < 4 * width + 200; ++t) {
      ATDD* item = RandomItem(random, t);
      narrow->Add(static_cast<ATDD*>(item->Clone()));
      wide->Add(item);
      ATDD* one = nullptr;
      ATDD* many = nullptr;
      int held = 0;
      ASSERT_EQ(narrow->GetAggregate(&one, &held), kTddOk);
      ASSERT_EQ(wide->GetAggregate(&many, &held), kTddOk);
      const std::string context = "width " + std::to_string(width) + ", item " + std::to_string(t);
      ASSERT_EQ(one->IsSet(0), many->IsSet(0)) << context;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one->GetValue(0)),
                std::bit_cast<std::uint64_t>(many->GetValue(0)))
          << context << ": " << one->GetValue(0) << " and " << many->GetValue(0);
    }
    narrow->Release();
    wide->Release();
  }
  delete single;
}

// An item of another implementation holding what a module item holds.
class CopiedItem final : public ATDD {
 public:
  explicit CopiedItem(ATDD* from)
      : RefCount("CopiedItem"), time_(from->GetTime()), count_(from->GetCount()) {
    for (int i = 0; i < count_ && i < kMost; ++i) {
      set_[i] = from->IsSet(i);
      values_[i] = from->GetValue(i);
    }
  }
  NotifyData* Clone() override { return nullptr; }
  int Release() override {
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return time_; }
  void SetTime(double t) override { time_ = t; }
  int GetCount() override { return count_; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int i) override { return set_[i]; }
  double GetValue(int i) override { return values_[i]; }
  void SetValue(int i, double v) override {
    values_[i] = v;
    set_[i] = true;
  }
  ATDD& CopyFrom(const ATDD&) override { return *this; }

 private:
  static constexpr int kMost = 8;
  double time_;
  int count_;
  bool set_[kMost] = {};
  double values_[kMost] = {};
};

// Module items take a shorter update than items of another implementation;
// both must give the same doubles after every change.
TEST_P(SavedAggregate, ModuleItemsGiveWhatOtherItemsGive) {
  ATDD* own = manager_->CreateAggregate();
  ATDD* other = manager_->CreateAggregate();
  {
    Feed module_items(*manager_, 6);
    Feed other_items(*manager_, 6);
    module_items.Follow(own);
    other_items.Follow(other);
    std::mt19937 random(13);
    for (int t = 0; t < 200; ++t) {
      ATDD* item = RandomItem(random, t);
      other_items.Add(new CopiedItem(item));
      module_items.Add(item);
      ExpectSameBits(own, other, "item " + std::to_string(t));
    }
  }
  own->Release();
  other->Release();
}

// A window of one element takes its usual update, and its aggregate's
// time, inline for module items and through the manager's and the
// aggregate's tables for other items: both give the same bits after every
// Add, gaps (unset, NaN), infinities and far magnitudes included.
TEST_P(SavedAggregate, AWindowOfModuleItemsGivesWhatOtherItemsGive) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  tdd::sets::FactoryManager* single = tdd::sets::MakeSetManager(GetParam().name, 1);
  for (const int width : {6, 300}) {
    YKTDDWindow* own = host.window_factory()->CreateWindow(width, 1, single);
    YKTDDWindow* other = host.window_factory()->CreateWindow(width, 1, single);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    std::mt19937 random(29);
    for (int t = 0; t < 4 * width + 200; ++t) {
      ATDD* item = RandomItem(random, 0.5 * t);
      other->Add(new CopiedItem(item));
      own->Add(item);
      ATDD* inline_made = nullptr;
      ATDD* table_made = nullptr;
      int held = 0;
      ASSERT_EQ(own->GetAggregate(&inline_made, &held), kTddOk);
      ASSERT_EQ(other->GetAggregate(&table_made, &held), kTddOk);
      ExpectSameBits(inline_made, table_made,
                     "width " + std::to_string(width) + ", item " + std::to_string(t));
      if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    own->Release();
    other->Release();
  }
  delete single;
}

INSTANTIATE_TEST_SUITE_P(All, SavedAggregate, ::testing::ValuesIn(kNamed), NameOf);

// Sums over a sliding run of values, kept in the tally's own band for as
// long as one is enough or in its spill block of every band: the same
// doubles and the same saved bytes wherever the bands live, and a tally
// restored from either goes on bit for bit as the saved one. The tally with
// its own band sums a lone band inline, the one with the spill block never
// does: the two paths must agree, also as bands open and close, infinities
// come and go, and values straddle a boundary.
class SumTallyStorage : public ::testing::Test {
 protected:
  using SumTally = tdd::sets::SumTally;
  static constexpr int kHeld = 6;

  struct Stream {
    const char* name;
    int exponent_spread;  // powers of two, either side of the centre
    int centre;           // a power of two
    int infinity_every;
  };

  static std::vector<double> Values(const Stream& stream) {
    std::mt19937 random(5);
    std::vector<double> values;
    for (int k = 0; k < 200; ++k) {
      const int spread = stream.exponent_spread;
      const int exponent =
          stream.centre +
          (spread == 0 ? 0 : static_cast<int>(random() % (2 * spread + 1)) - spread);
      double v = std::ldexp(1.0 + static_cast<double>(random() % 1000) / 7.0, exponent);
      if (stream.infinity_every != 0 && k % stream.infinity_every == 3) {
        v = std::numeric_limits<double>::infinity();
      }
      values.push_back(k % 17 == 0 ? 0.0 : random() % 2 == 0 ? v : -v);
    }
    return values;
  }

  // Moves the tally's bands into its spill block: values of four bands in
  // and out again leave it holding nothing.
  static void Spill(SumTally& tally) {
    const double spread[] = {1e-200, 1e-50, 1e50, 1e200};
    for (const double v : spread) {
      tally.Reserve(v);
      tally.Put(v);
    }
    for (const double v : spread) tally.Take(v);
  }

  static std::vector<unsigned char> Saved(const SumTally& tally) {
    tdd::StateWriter counting;
    tally.Save(counting);
    std::vector<unsigned char> bytes(counting.size());
    tdd::StateWriter writer(bytes.data(), bytes.size());
    tally.Save(writer);
    return bytes;
  }

  static bool Restore(const std::vector<unsigned char>& bytes, SumTally& tally) {
    tdd::StateReader reader(bytes.data(), bytes.size());
    return tally.Restore(reader) && reader.left() == 0;
  }

  // One step of the run: value k enters and, beyond kHeld, value k - kHeld
  // leaves; tallies after the step.
  static void Step(const std::vector<double>& values, std::size_t k, SumTally& tally) {
    if (k >= kHeld) tally.Take(values[k - kHeld]);
    tally.Reserve(values[k]);
    tally.Put(values[k]);
  }

  static void ExpectSame(const SumTally& a, const SumTally& b, const std::string& context) {
    EXPECT_EQ(a.count(), b.count()) << context;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Sum()), std::bit_cast<std::uint64_t>(b.Sum()))
        << context << ": " << a.Sum() << " and " << b.Sum();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Mean()), std::bit_cast<std::uint64_t>(b.Mean()))
        << context;
    EXPECT_EQ(Saved(a), Saved(b)) << context;
  }

  static constexpr Stream kStreams[] = {
      {"one band", 0, 0, 0},
      {"one band, either side of 1", 20, 0, 0},
      {"across 2^33", 2, 33, 0},
      {"across 2^-31", 2, -31, 0},
      {"one band and infinities", 20, 0, 5},
      {"three bands", 100, 0, 0},
      {"many bands", 900, 0, 0},
      {"many bands and infinities", 900, 0, 9},
      {"the subnormals and above", 40, -1020, 0},
      {"across 2^929", 10, 929, 0},
      {"the largest", 10, 1005, 0},
  };
};

TEST_F(SumTallyStorage, OwnBandAndSpillGiveTheSameSums) {
  for (const Stream& stream : kStreams) {
    const std::vector<double> values = Values(stream);
    SumTally in_own;
    SumTally in_spill;
    Spill(in_spill);
    for (std::size_t k = 0; k < values.size(); ++k) {
      Step(values, k, in_own);
      Step(values, k, in_spill);
      ExpectSame(in_own, in_spill, std::string(stream.name) + ", value " + std::to_string(k));
    }
  }
}

TEST_F(SumTallyStorage, RestoredTalliesGoOnBitForBit) {
  for (const Stream& stream : kStreams) {
    const std::vector<double> values = Values(stream);
    for (std::size_t saved_after = 1; saved_after < 60; saved_after += 7) {
      SumTally in_own;
      SumTally in_spill;
      Spill(in_spill);
      std::size_t k = 0;
      for (; k < saved_after; ++k) {
        Step(values, k, in_own);
        Step(values, k, in_spill);
      }
      SumTally from_own;
      SumTally from_spill;
      const std::string context =
          std::string(stream.name) + ", saved after " + std::to_string(saved_after);
      ASSERT_TRUE(Restore(Saved(in_own), from_own)) << context;
      ASSERT_TRUE(Restore(Saved(in_spill), from_spill)) << context;
      for (; k < saved_after + 40; ++k) {
        for (SumTally* tally : {&in_own, &in_spill, &from_own, &from_spill}) {
          Step(values, k, *tally);
        }
        const std::string at = context + ", value " + std::to_string(k);
        ExpectSame(in_own, from_own, at);
        ExpectSame(in_spill, from_spill, at);
      }
    }
  }
}

// A value that needs the spill block, refused its memory: Reserve and Put
// throw and change nothing, and the values of the band in use still go in
// and out inline, allocating nothing.
TEST_F(SumTallyStorage, RefusedSpillChangesNothing) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  using tdd::testing::AllocationFailure;
  using tdd::testing::FailAllocationsFrom;
  for (const double v : {1e-100, 1e100, kInf, -kInf}) {
    SumTally tally;
    for (const double held : {1.5, -3.25, 0.0}) {
      tally.Reserve(held);
      tally.Put(held);
    }
    const std::vector<unsigned char> before = Saved(tally);
    const double sum = tally.Sum();
    {
      FailAllocationsFrom failing(0, AllocationFailure::kFromThenOn);
      EXPECT_THROW(tally.Reserve(v), std::bad_alloc) << v;
      EXPECT_THROW(tally.Put(v), std::bad_alloc) << v;
      EXPECT_TRUE(tally.Lone()) << v;
      tally.Reserve(2.0);
      tally.Put(2.0);
      tally.Take(1.5);
      tally.Take(-3.25);
    }
    EXPECT_EQ(tally.count(), 2) << v;
    EXPECT_EQ(tally.Sum(), 2.0) << v;
    tally.Reserve(-3.25);
    tally.Put(-3.25);
    tally.Reserve(1.5);
    tally.Put(1.5);
    tally.Take(0.0);
    tally.Take(2.0);
    tally.Reserve(0.0);
    tally.Put(0.0);
    EXPECT_EQ(Saved(tally), before) << v;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(tally.Sum()), std::bit_cast<std::uint64_t>(sum)) << v;
    tally.Reserve(v);
    tally.Put(v);
    EXPECT_EQ(tally.count(), 4) << v;
    EXPECT_FALSE(tally.Lone()) << v;
  }
}

// Zeros are counted beside the tally's own band up to 2^24 - 1; beyond
// that they move to the spill block: restored either way, the tally saves
// what it read, sums the same, and counts zeros in and out.
TEST_F(SumTallyStorage, ManyZerosMoveToTheSpillBlock) {
  SumTally written;
  for (const double v : {1.5, 2.5, 0.0}) {
    written.Reserve(v);
    written.Put(v);
  }
  const std::vector<unsigned char> saved = Saved(written);
  for (const std::int64_t zeros : {(std::int64_t{1} << 24) - 1, std::int64_t{1} << 24}) {
    std::vector<unsigned char> bytes = saved;
    tdd::StateWriter count(bytes.data(), 8);
    count.I64(2 + zeros);
    SumTally tally;
    ASSERT_TRUE(Restore(bytes, tally)) << zeros;
    EXPECT_EQ(tally.count(), 2 + zeros);
    EXPECT_EQ(tally.Lone(), zeros < (std::int64_t{1} << 24)) << zeros;
    EXPECT_EQ(tally.Sum(), 4.0) << zeros;
    EXPECT_EQ(tally.Mean(), 4.0 / static_cast<double>(2 + zeros)) << zeros;
    EXPECT_EQ(Saved(tally), bytes) << zeros;
    // One zero more: the own count is full at 2^24 - 1.
    tally.Reserve(0.0);
    tally.Put(0.0);
    EXPECT_FALSE(tally.Lone()) << zeros;
    EXPECT_EQ(tally.count(), 3 + zeros);
    tally.Take(0.0);
    tally.Take(0.0);
    tally.Take(2.5);
    EXPECT_EQ(tally.count(), zeros);
    EXPECT_EQ(tally.Sum(), 1.5) << zeros;
  }
}

// Counts that do not add up, or more values than a window holds (an int
// counts them), are refused, however many bands there are: more than the
// tally's own, too.
TEST_F(SumTallyStorage, RefusesCountsNoTallyWrites) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  struct Case {
    int bands;
    std::int64_t count;     // every value
    std::int64_t infinite;  // +infinities among them
    std::int64_t per_band;  // each band's count
  };
  const Case cases[] = {
      {1, 0, 0, 1},  // one value fewer than the bands say
      {3, 2, 0, 1},
      {4, 3, 0, 1},
      {32, 31, 0, 1},
      {1, kIntMax + 1, 0, kIntMax + 1},
      {1, kIntMax + 1, 1, kIntMax},
      {2, kIntMax + 1, 0, kIntMax / 2 + 1},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes(8 * 3 + 4 + static_cast<std::size_t>(c.bands) * 24);
    tdd::StateWriter out(bytes.data(), bytes.size());
    out.I64(c.count);
    out.I64(c.infinite);
    out.I64(0);
    out.U32(c.bands == 32 ? ~0u : (1u << c.bands) - 1);
    for (int b = 0; b < c.bands; ++b) {
      out.F64(1.0);
      out.F64(0.0);
      out.I64(c.per_band);
    }
    ASSERT_FALSE(out.failed());
    SumTally tally;
    EXPECT_FALSE(Restore(bytes, tally)) << c.bands << " bands, count " << c.count;
  }
  // As many values as a window holds are taken.
  std::vector<unsigned char> bytes(8 * 3 + 4 + 24);
  tdd::StateWriter out(bytes.data(), bytes.size());
  out.I64(kIntMax);
  out.I64(0);
  out.I64(0);
  out.U32(1u << 16);
  out.F64(1.0);
  out.F64(0.0);
  out.I64(kIntMax);
  SumTally tally;
  ASSERT_TRUE(Restore(bytes, tally));
  EXPECT_EQ(tally.count(), kIntMax);
  EXPECT_EQ(Saved(tally), bytes);
}

// Values more than about 1.3e154 apart: the deviation is finite whenever
// the true one is, the variance an infinity only beyond the double range.
TEST(SetStd, StaysFiniteForValuesFarApart) {
  struct Case {
    std::vector<double> values;
    double std_dev;  // the true deviation, rounded
    double variance;
  };
  const Case cases[] = {
      {{1e300, -1e300}, 1.4142135623730951e300, kInf},
      {{1e300, -1e300, 0.0}, 1e300, kInf},
      {{1e200, -1e200}, 1.4142135623730951e200, kInf},
      {{1e154, -1e154, 1e154}, 1.1547005383792517e154, 1.3333333333333333e308},
      {{1.5e308, -1.5e308}, kInf, kInf},
      {{1.0, 2.0, 3.0}, 1.0, 1.0},
  };
  tdd::sets::FactoryManager* std_manager = tdd::sets::MakeSetManager("std", 1);
  tdd::sets::FactoryManager* var_manager = tdd::sets::MakeSetManager("var", 1);
  for (const Case& c : cases) {
    ATDD* std_aggregate = std_manager->CreateAggregate();
    ATDD* var_aggregate = var_manager->CreateAggregate();
    {
      Feed by_std(*std_manager, 10);
      Feed by_var(*var_manager, 10);
      by_std.Follow(std_aggregate);
      by_var.Follow(var_aggregate);
      for (const double v : c.values) {
        for (Feed* feed : {&by_std, &by_var}) {
          ATDD* item = tdd::tdd_factory.CreateTDD(1, 0.0);
          item->SetValue(0, v);
          feed->Add(item);
        }
      }
    }
    const std::string context = "first value " + std::to_string(c.values[0]);
    EXPECT_DOUBLE_EQ(std_aggregate->GetValue(0), c.std_dev) << context;
    EXPECT_DOUBLE_EQ(var_aggregate->GetValue(0), c.variance) << context;
    std_aggregate->Release();
    var_aggregate->Release();
  }
  delete std_manager;
  delete var_manager;
}

// The quantile tally against a sorted copy of the values, after every
// change of a window that fills, wanders about its size and drains: windows
// of one value, of one block and of many, where blocks split and merge.
TEST(QuantileTally, MatchesTheSortedValuesAfterEveryChange) {
  const double qs[] = {0.0, 0.25, 0.5, 0.95, 0.999, 1.0};
  // Sorted in the tally's order, -0.0 before 0.0, so that the bits agree.
  const auto before = [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  };
  for (const std::size_t size : {1u, 2u, 3u, 7u, 63u, 64u, 65u, 300u, 1500u, 5000u}) {
    std::mt19937 random(static_cast<unsigned>(size));
    tdd::sets::QuantileTally tally;
    std::deque<double> arrivals;
    std::vector<double> sorted;
    const auto value = [&random] {
      switch (random() % 16) {
        case 0:
          return -0.0;
        case 1:
          return 0.0;
        case 2:
          return random() % 2 == 0 ? kInf : -kInf;
        case 3:
          return std::ldexp(1.0, static_cast<int>(random() % 2000) - 1000);
        default:
          return static_cast<double>(random() % 50) - 20.0;  // many repeats
      }
    };
    const std::size_t changes = 6 * size + 400;
    for (std::size_t k = 0; k < changes; ++k) {
      // Fill for the first third, wander, drain in the last sixth.
      const bool fill = k < changes / 3;
      const bool drain = k >= changes - changes / 6;
      const bool put =
          !drain && (fill ? arrivals.size() < size : random() % 2 == 0) && arrivals.size() < size;
      if (put) {
        const double v = value();
        tally.Reserve(v);
        tally.Put(v);
        arrivals.push_back(v);
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v, before), v);
      } else if (!arrivals.empty()) {
        tally.Take(arrivals.front());
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), arrivals.front(), before);
        sorted.erase(at);
        arrivals.pop_front();
      }
      ASSERT_EQ(tally.count(), static_cast<std::int64_t>(sorted.size()));
      if (sorted.empty()) continue;
      for (const double q : qs) {
        const double position = q * static_cast<double>(sorted.size() - 1);
        const auto low = static_cast<std::size_t>(position);
        const double f = position - static_cast<double>(low);
        const double a = sorted[low];
        const double b = f == 0.0 ? a : sorted[low + 1];
        const double got = tally.Quantile(q);
        const std::string context = "window " + std::to_string(size) + ", change " +
                                    std::to_string(k) + ", q " + std::to_string(q);
        if (a == b) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(a)) << context;
        } else if (std::isinf(a) || std::isinf(b)) {
          const double plain = (1.0 - f) * a + f * b;
          ASSERT_TRUE(std::isnan(plain) ? std::isnan(got) : got == plain) << context;
        } else if (f != 0.5) {  // the data frame's arithmetic, to the bit
          ASSERT_EQ(got, std::clamp(a + (b - a) * f, a, b)) << context;
        }
        if (q == 0.5) {
          const double median = sorted.size() % 2 == 1 ? a : (a == b ? a : 0.5 * a + 0.5 * b);
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(median))
              << context;
        }
      }
    }
  }
}

// Managers fed the same stream: p50 and q0.5 give the median's doubles bit
// for bit, and p99.9 those of q0.999.
TEST(QuantileNames, SameQuantilesGiveTheSameBits) {
  const std::pair<const char*, const char*> same[] = {{"median", "p50"},   {"median", "q0.5"},
                                                      {"p99.9", "q0.999"}, {"p0", "min"},
                                                      {"q1", "max"},       {"p050.000", "q0.50"}};
  for (const auto& [first_name, second_name] : same) {
    tdd::sets::FactoryManager* first = tdd::sets::MakeSetManager(first_name, 2);
    tdd::sets::FactoryManager* second = tdd::sets::MakeSetManager(second_name, 2);
    ASSERT_NE(first, nullptr) << first_name;
    ASSERT_NE(second, nullptr) << second_name;
    ATDD* a = first->CreateAggregate();
    ATDD* b = second->CreateAggregate();
    std::mt19937 random(17);
    {
      Feed by_first(*first, 8);
      Feed by_second(*second, 8);
      by_first.Follow(a);
      by_second.Follow(b);
      for (int t = 0; t < 200; ++t) {
        const double v0 = static_cast<double>(random() % 9) * 0.1;
        const double v1 =
            std::ldexp(static_cast<double>(random() % 100), static_cast<int>(random() % 40));
        const bool set1 = random() % 3 != 0;
        for (Feed* feed : {&by_first, &by_second}) {
          ATDD* item = tdd::tdd_factory.CreateTDD(2, t);
          item->SetValue(0, v0);
          if (set1) item->SetValue(1, v1);
          feed->Add(item);
        }
        for (int i = 0; i < 2; ++i) {
          ASSERT_EQ(a->IsSet(i), b->IsSet(i));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(a->GetValue(i)),
                    std::bit_cast<std::uint64_t>(b->GetValue(i)))
              << first_name << " and " << second_name << ", item " << t << ", element " << i;
        }
      }
    }
    a->Release();
    b->Release();
    delete first;
    delete second;
  }
}

// A saved quantile's aggregate restores only into a manager of its q.
TEST(QuantileNames, AnAggregateRestoresOnlyIntoItsOwnQuantile) {
  struct Case {
    const char* saved;
    const char* restoring;
    bool restores;
  };
  const Case cases[] = {
      {"p95", "p95", true},     {"p95", "q0.95", true},   {"p95", "p90", false},
      {"p95", "median", false}, {"median", "p50", false}, {"p50", "q0.5", true},
  };
  for (const Case& c : cases) {
    tdd::sets::FactoryManager* saving = tdd::sets::MakeSetManager(c.saved, 1);
    tdd::sets::FactoryManager* restoring = tdd::sets::MakeSetManager(c.restoring, 1);
    ATDD* aggregate = saving->CreateAggregate();
    {
      Feed feed(*saving, 4);
      feed.Follow(aggregate);
      for (int t = 0; t < 6; ++t) {
        ATDD* item = tdd::tdd_factory.CreateTDD(1, t);
        item->SetValue(0, t * 1.5);
        feed.Add(item);
      }
    }
    tdd::StateWriter counting;
    saving->SaveAggregate(aggregate, counting);
    std::vector<unsigned char> bytes(counting.size());
    tdd::StateWriter writer(bytes.data(), bytes.size());
    saving->SaveAggregate(aggregate, writer);
    tdd::StateReader reader(bytes.data(), bytes.size());
    ATDD* restored = restoring->RestoreAggregate(reader);
    EXPECT_EQ(restored != nullptr, c.restores) << c.saved << " into " << c.restoring;
    if (restored != nullptr) restored->Release();
    aggregate->Release();
    delete saving;
    delete restoring;
  }
}

}  // namespace
}  // namespace tdd::testing::set_manager_test
