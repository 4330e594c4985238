// Chain checkpoints: a chain saved part-way and restored into a fresh chain
// goes on exactly as the original, in every cascade mode and with every kind
// of manager; bad bytes and bad moments are refused with the chain unchanged.
#include "window/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "aggregation/item_codec.h"
#include "aggregation/manager_factory.h"
#include "aggregation/saved_state.h"
#include "support/alloc_failure.h"
#include "support/chain_sweep.h"
#include "support/sum_manager.h"
#include "support/test_items.h"
#include "support/window_fixture.h"

namespace tdd::testing {
namespace {

using Bytes = std::vector<unsigned char>;

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

YKTDDCheckpoint* CheckpointOf(YKTDDWindow* window) {
  return static_cast<YKTDDCheckpoint*>(window->GetInterface(kTDDCheckpointId));
}

// One notification as a chain-independent record: which window heard it
// (its level, or for a window outside the chain such as a resampler the
// order in which it was first heard from), and every number bit for bit.
struct Heard {
  int window;
  int code;
  std::uint64_t time, value0, aggregate_time, aggregate_value;
  int held;
  bool aggregated;
  bool operator==(const Heard&) const = default;
};

class Checkpoint : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    host.snapshot_windows = true;
  }

  std::vector<YKTDDWindow*> Chain(const std::vector<Level>& levels, ATDDMan* manager) {
    std::vector<YKTDDWindow*> chain;
    for (const Level& level : levels) {
      chain.push_back(Window(level.width, level.period, manager));
      if (chain.size() > 1) {
        EXPECT_EQ(chain[chain.size() - 2]->AttachChild(chain.back()), kTddOk);
      }
    }
    chains_.push_back(chain);
    return chain;
  }

  // Two elements; element 1 is set on every third item only, and holds a
  // value it was never set to on others (copied by CopyFrom).
  ATDD* Item(double time, double value) {
    ATDD* item = host.tdd_factory()->CreateTDD(2, time);
    item->SetValue(0, value);
    if (static_cast<long>(time) % 3 == 0) item->SetValue(1, -value);
    return item;
  }

  Bytes Save(YKTDDWindow* root) {
    std::uint64_t size = 0;
    EXPECT_EQ(CheckpointOf(root)->GetStateSize(&size), kTddOk);
    Bytes bytes(size);
    std::uint64_t written = 0;
    EXPECT_EQ(CheckpointOf(root)->Save(bytes.data(), bytes.size(), &written), kTddOk);
    EXPECT_EQ(written, size);
    return bytes;
  }

  // What the chain's windows heard since the log was last taken.
  std::vector<Heard> TakeLog(const std::vector<YKTDDWindow*>& chain) {
    std::map<YKTDDWindow*, int> roles;
    for (std::size_t i = 0; i < chain.size(); ++i) roles[chain[i]] = static_cast<int>(i);
    std::vector<Heard> heard;
    for (const HostEvent& event : host.log) {
      if (event.kind != HostEvent::Kind::kNotification) continue;
      const Notification& n = event.heard;
      auto [role, added] = roles.try_emplace(n.window, 100 + static_cast<int>(roles.size()));
      heard.push_back({role->second, n.code, Bits(n.time), Bits(n.value0), Bits(n.aggregate_time),
                       Bits(n.aggregate_value), n.held, n.aggregated});
    }
    host.log.clear();
    return heard;
  }

  void TearDown() override {
    for (const auto& chain : chains_) {
      for (YKTDDWindow* window : chain) window->Release();
    }
    WindowFixture::TearDown();
  }

  std::vector<std::vector<YKTDDWindow*>> chains_;
};

// Item times on a grid of 10 with gaps and, now and then, one out of order;
// values from a fixed seed.
std::vector<std::pair<double, double>> Stream(int n) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::vector<std::pair<double, double>> stream;
  double t = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned roll = random() % 10;
    t += roll == 0 ? 30 : 10;
    stream.emplace_back(roll == 1 ? t - 15 : t, value(random));
  }
  return stream;
}

struct ChainCase {
  const char* name;
  std::vector<Level> levels;
};

void PrintTo(const ChainCase& chain_case, std::ostream* out) { *out << chain_case.name; }

const ChainCase kChains[] = {
    {"one window", {{40, 10}}},
    {"pass-through", {{50, 10}, {200, 10}}},
    {"aggregate hand-off", {{30, 10}, {300, 30}}},
    {"resampling", {{60, 10}, {200, 20}}},
    {"resampling off a multiple", {{60, 10}, {200, 25}}},
    {"pass-through then hand-off", {{30, 10}, {60, 10}, {600, 60}}},
    {"hand-off then resampling", {{40, 10}, {120, 40}, {1000, 80}}},
    {"resampling twice", {{60, 10}, {100, 20}, {1000, 50}}},
};

enum class ManagerKind { kDefault, kSum };

// The managers a round trip runs on: the default, the test's own tally, and
// every manager the module's factory makes.
const char* const kRoundTripManagers[] = {"default", "test-sum", "mean",  "sum",
                                          "count",   "min",      "max",   "var",
                                          "std",     "median",   "p99.9", "q0.25"};

// The manager named, owned by the test; null for the default.
class RoundTripManager {
 public:
  explicit RoundTripManager(const std::string& name) {
    if (name == "test-sum") {
      manager_ = &sum_;
    } else if (name != "default") {
      manager_ = made_ = tdd::manager_factory.CreateManager(name.c_str(), 1);
    }
  }
  RoundTripManager(const RoundTripManager&) = delete;
  RoundTripManager& operator=(const RoundTripManager&) = delete;
  ~RoundTripManager() {
    if (made_ != nullptr) tdd::manager_factory.DestroyManager(made_);
  }
  ATDDMan* get() const { return manager_; }

 private:
  SumManager sum_;
  ATDDMan* made_ = nullptr;
  ATDDMan* manager_ = nullptr;
};

class CheckpointRoundTrip
    : public Checkpoint,
      public ::testing::WithParamInterface<std::tuple<ChainCase, const char*>> {};

// Feeds part of a stream, with some items queued behind a lock at the save
// point, saves, restores into a fresh chain, and feeds the rest to both.
TEST_P(CheckpointRoundTrip, RestoredChainGoesOnExactlyAsTheOriginal) {
  const auto& [chain_case, manager_name] = GetParam();
  const RoundTripManager made(manager_name);
  ATDDMan* manager = made.get();
  if (std::string(manager_name) != "default") {
    ASSERT_NE(manager, nullptr);
  }
  const auto stream = Stream(120);
  for (const int split : {0, 1, 17, 64}) {
    for (const int queued : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "split " << split << ", queued " << queued);
      const std::vector<YKTDDWindow*> original = Chain(chain_case.levels, manager);
      const std::vector<YKTDDWindow*> restored = Chain(chain_case.levels, manager);
      for (int i = 0; i < split; ++i) original[0]->Add(Item(stream[i].first, stream[i].second));
      ASSERT_EQ(original[0]->Lock(), kTddOk);
      for (int i = split; i < split + queued; ++i) {
        original[0]->Add(Item(stream[i].first, stream[i].second));
      }
      ASSERT_EQ(original[0]->Unlock(), kTddOk);
      TakeLog(original);

      const Bytes saved = Save(original[0]);
      ASSERT_EQ(CheckpointOf(restored[0])->Restore(saved.data(), saved.size()), kTddOk);
      EXPECT_EQ(TakeLog(restored), std::vector<Heard>{}) << "a restore announces nothing";
      EXPECT_EQ(Save(restored[0]), saved) << "the state saved again is the state restored";

      for (int i = split + queued; i < static_cast<int>(stream.size()); ++i) {
        original[0]->Add(Item(stream[i].first, stream[i].second));
      }
      const std::vector<Heard> went_on = TakeLog(original);
      for (int i = split + queued; i < static_cast<int>(stream.size()); ++i) {
        restored[0]->Add(Item(stream[i].first, stream[i].second));
      }
      EXPECT_EQ(TakeLog(restored), went_on);
      // Items, aggregates with their tallies, grids and resamplers alike.
      EXPECT_EQ(Save(restored[0]), Save(original[0]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, CheckpointRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kChains),
                                            ::testing::ValuesIn(kRoundTripManagers)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           name += '_';
                           name += std::get<1>(info.param);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(Checkpoint, ItemsOfAnotherImplementationComeBackAsTheModulesOwn) {
  const auto original = Chain({{100, 10}}, nullptr);
  const auto restored = Chain({{100, 10}}, nullptr);
  original[0]->Add(new TestItem(10, 2.5, nullptr));
  original[0]->Add(Item(20, 4));
  const Bytes saved = Save(original[0]);
  ASSERT_EQ(CheckpointOf(restored[0])->Restore(saved.data(), saved.size()), kTddOk);
  EXPECT_EQ(Times(restored[0]), (std::vector<double>{20, 10}));
  int index = -1;
  ATDD* item = restored[0]->FindByTime(10, 0, &index);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetValue(0), 2.5);
  EXPECT_TRUE(item->IsSet(0));
  EXPECT_EQ(Save(restored[0]), saved);
}

// One-element items are read in runs; items of one, two and nine
// elements, set and unset, mixed in a window and its queue, come back as
// they were saved and go on as the originals.
TEST_F(Checkpoint, ItemsOfMixedLengthsComeBackInTheirOrder) {
  const std::vector<Level> levels = {{60, 10}, {120, 20}};
  const auto original = Chain(levels, nullptr);
  const auto restored = Chain(levels, nullptr);
  const auto mixed = [&](double t) {
    const int lengths[] = {1, 1, 2, 1, 9, 1, 1, 1};
    const int length = lengths[static_cast<long>(t) % 8];
    ATDD* item = host.tdd_factory()->CreateTDD(length, t);
    // Values copied without their flags: elements that hold a value they
    // were never set to.
    ATDD* copied = host.tdd_factory()->CreateTDD(length, t);
    for (int i = 0; i < length; ++i) copied->SetValue(i, -t - i);
    item->CopyFrom(*copied);
    copied->Release();
    for (int i = 0; i < length; ++i) {
      if ((static_cast<long>(t) + i) % 5 != 0) item->SetValue(i, t * 0.25 + i);
    }
    return item;
  };
  for (int t = 0; t < 50; ++t) original[0]->Add(mixed(t));
  ASSERT_EQ(original[0]->Lock(), kTddOk);
  for (int t = 50; t < 54; ++t) original[0]->Add(mixed(t));
  ASSERT_EQ(original[0]->Unlock(), kTddOk);
  const Bytes saved = Save(original[0]);
  ASSERT_EQ(CheckpointOf(restored[0])->Restore(saved.data(), saved.size()), kTddOk);
  EXPECT_EQ(Save(restored[0]), saved);
  EXPECT_EQ(Times(restored[0]), Times(original[0]));
  for (int t = 54; t < 120; ++t) {
    original[0]->Add(mixed(t));
    restored[0]->Add(mixed(t));
  }
  EXPECT_EQ(Save(restored[0]), Save(original[0]));
}

TEST_F(Checkpoint, RefusedWhereTheChainCannotBeTakenAsAWhole) {
  const auto chain = Chain({{30, 10}, {300, 30}}, nullptr);
  chain[0]->Add(Item(10, 1));
  const Bytes saved = Save(chain[0]);
  Bytes buffer(saved.size());
  std::uint64_t size = 0;
  std::uint64_t written = 0;

  // Below the root.
  YKTDDCheckpoint* child = CheckpointOf(chain[1]);
  EXPECT_EQ(child->GetStateSize(&size), kTddNotDone);
  EXPECT_EQ(child->Save(buffer.data(), buffer.size(), &written), kTddNotDone);
  EXPECT_EQ(child->Restore(saved.data(), saved.size()), kTddNotDone);

  // Locked, through the root or the child.
  for (YKTDDWindow* locked_through : chain) {
    ASSERT_EQ(locked_through->Lock(), kTddOk);
    YKTDDCheckpoint* root = CheckpointOf(chain[0]);
    EXPECT_EQ(root->GetStateSize(&size), kTddNotDone);
    EXPECT_EQ(root->Save(buffer.data(), buffer.size(), &written), kTddNotDone);
    EXPECT_EQ(root->Restore(saved.data(), saved.size()), kTddNotDone);
    ASSERT_EQ(locked_through->Unlock(), kTddOk);
  }

  // A fresh chain that a reader holds takes no state until it lets go.
  const auto fresh = Chain({{30, 10}, {300, 30}}, nullptr);
  ASSERT_EQ(fresh[1]->Lock(), kTddOk);
  EXPECT_EQ(CheckpointOf(fresh[0])->Restore(saved.data(), saved.size()), kTddNotDone);
  ASSERT_EQ(fresh[1]->Unlock(), kTddOk);
  EXPECT_EQ(CheckpointOf(fresh[0])->Restore(saved.data(), saved.size()), kTddOk);

  // From a handler, inside an update.
  int answered = 0;
  host.NotifierOf(chain[1])->on_notify = [&](const Notification&) {
    answered = CheckpointOf(chain[0])->GetStateSize(&size);
  };
  chain[0]->Add(Item(40, 2));
  host.NotifierOf(chain[1])->on_notify = nullptr;
  EXPECT_EQ(answered, kTddNotDone);

  // Null outputs, and a buffer one byte short.
  YKTDDCheckpoint* root = CheckpointOf(chain[0]);
  EXPECT_EQ(root->GetStateSize(nullptr), kTddNotDone);
  EXPECT_EQ(root->Save(nullptr, 100, &written), kTddNotDone);
  EXPECT_EQ(root->Save(buffer.data(), buffer.size(), nullptr), kTddNotDone);
  EXPECT_EQ(root->Restore(nullptr, 10), kTddNotDone);
  ASSERT_EQ(root->GetStateSize(&size), kTddOk);
  buffer.resize(size);
  EXPECT_EQ(root->Save(buffer.data(), size - 1, &written), kTddNotDone);
  EXPECT_EQ(written, size) << "the size needed";
  EXPECT_EQ(root->Save(buffer.data(), size, &written), kTddOk);
}

// Every capacity short of the state, wherever it ends within a run of
// one-element items or the record that breaks the run: nothing is written
// past it, and the size needed is answered.
TEST_F(Checkpoint, ShortBufferIsNotWrittenPastItsEnd) {
  const auto chain = Chain({{30, 10}, {300, 30}}, nullptr);
  for (int t = 1; t <= 12; ++t) {
    ATDD* item = t == 6 ? Item(t, t) : host.tdd_factory()->CreateTDD(1, t);
    if (t != 6) item->SetValue(0, 0.5 * t);
    chain[0]->Add(item);
  }
  const Bytes saved = Save(chain[0]);
  constexpr unsigned char kUntouched = 0xa5;
  for (std::size_t capacity = 0; capacity < saved.size(); ++capacity) {
    Bytes buffer(saved.size(), kUntouched);
    std::uint64_t written = 0;
    ASSERT_EQ(CheckpointOf(chain[0])->Save(buffer.data(), capacity, &written), kTddNotDone)
        << capacity;
    EXPECT_EQ(written, saved.size()) << capacity;
    for (std::size_t b = capacity; b < buffer.size(); ++b) {
      ASSERT_EQ(buffer[b], kUntouched) << "capacity " << capacity << ", byte " << b;
    }
  }
}

TEST_F(Checkpoint, ChainsWithAManagerTheModuleDidNotMakeAreNotOffered) {
  RecordingManager foreign;
  for (const bool foreign_at_root : {true, false}) {
    YKTDDWindow* root = Window(30, 10, foreign_at_root ? &foreign : nullptr);
    YKTDDWindow* child = Window(300, 30, foreign_at_root ? nullptr : &foreign);
    chains_.push_back({root, child});
    ASSERT_EQ(root->AttachChild(child), kTddOk);
    root->Add(Item(10, 1));
    Bytes buffer(4096);
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    EXPECT_EQ(CheckpointOf(root)->GetStateSize(&size), kTddNotOffered);
    EXPECT_EQ(CheckpointOf(root)->Save(buffer.data(), buffer.size(), &written), kTddNotOffered);
    EXPECT_EQ(CheckpointOf(root)->Restore(buffer.data(), buffer.size()), kTddNotOffered);
  }
}

// A chain the bytes do not fit, or one that is no longer fresh, refuses and
// stays as it was: the bytes then still restore it.
TEST_F(Checkpoint, OtherShapesAndChainsInUseAreRefused) {
  SumManager sum;
  const auto original = Chain({{60, 10}, {200, 20}}, nullptr);
  for (int t = 0; t <= 100; t += 10) original[0]->Add(Item(t, t));
  const Bytes saved = Save(original[0]);
  struct Other {
    const char* name;
    std::vector<Level> levels;
    ATDDMan* manager;
  };
  const Other others[] = {
      {"another width", {{50, 10}, {200, 20}}, nullptr},
      {"another period", {{60, 5}, {200, 20}}, nullptr},
      {"another child period", {{60, 10}, {200, 30}}, nullptr},
      {"another child width", {{60, 10}, {100, 20}}, nullptr},
      {"one window fewer", {{60, 10}}, nullptr},
      {"one window more", {{60, 10}, {200, 20}, {400, 20}}, nullptr},
      {"another manager kind", {{60, 10}, {200, 20}}, &sum},
  };
  for (const Other& other : others) {
    const auto chain = Chain(other.levels, other.manager);
    const Bytes fresh = Save(chain[0]);
    EXPECT_EQ(CheckpointOf(chain[0])->Restore(saved.data(), saved.size()), kTddNotDone)
        << other.name;
    EXPECT_EQ(Save(chain[0]), fresh) << other.name;
  }
  const auto used = Chain({{60, 10}, {200, 20}}, nullptr);
  used[0]->Add(Item(500, 1));
  const Bytes before = Save(used[0]);
  EXPECT_EQ(CheckpointOf(used[0])->Restore(saved.data(), saved.size()), kTddNotDone);
  EXPECT_EQ(Save(used[0]), before);
  // Only queued items, behind a lock since given back, count as use too.
  const auto queued = Chain({{60, 10}, {200, 20}}, nullptr);
  ASSERT_EQ(queued[0]->Lock(), kTddOk);
  queued[0]->Add(Item(500, 1));
  ASSERT_EQ(queued[0]->Unlock(), kTddOk);
  EXPECT_EQ(CheckpointOf(queued[0])->Restore(saved.data(), saved.size()), kTddNotDone);
}

// Quantiles share a kind: the q in their aggregates' records keeps a state
// to chains of its own q, whichever name spells it.
TEST_F(Checkpoint, AQuantilesStateRestoresOnlyIntoTheSameQuantile) {
  const RoundTripManager p95("p95");
  const auto original = Chain({{60, 10}, {200, 20}}, p95.get());
  for (int t = 0; t <= 100; t += 10) original[0]->Add(Item(t, t));
  const Bytes saved = Save(original[0]);
  struct Other {
    const char* name;
    int answer;
  };
  const Other others[] = {{"q0.95", kTddOk},    {"p95.0", kTddOk},       {"p90", kTddNotDone},
                          {"p50", kTddNotDone}, {"median", kTddNotDone}, {"max", kTddNotDone}};
  std::vector<std::unique_ptr<RoundTripManager>> made;
  for (const Other& other : others) {
    made.push_back(std::make_unique<RoundTripManager>(other.name));
    const auto chain = Chain({{60, 10}, {200, 20}}, made.back()->get());
    const Bytes fresh = Save(chain[0]);
    EXPECT_EQ(CheckpointOf(chain[0])->Restore(saved.data(), saved.size()), other.answer)
        << other.name;
    EXPECT_EQ(Save(chain[0]), other.answer == kTddOk ? saved : fresh) << other.name;
  }
}

// A reader that locks the chain while it is restored sees it fresh or whole.
TEST_F(Checkpoint, ReadersSeeTheChainFreshOrWholeNeverHalfRestored) {
  const auto original = Chain({{1000, 1}, {1000, 1}}, nullptr);
  for (int t = 0; t < 500; ++t) original[0]->Add(Item(t, t));
  const Bytes saved = Save(original[0]);
  for (int round = 0; round < 20; ++round) {
    const auto chain = Chain({{1000, 1}, {1000, 1}}, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> seen_partial{0};
    std::atomic<bool> reading{false};
    std::thread reader([&] {
      reading = true;
      while (!done) {
        if (chain[1]->Lock() != kTddOk) continue;
        const std::size_t root_items = Times(chain[0]).size();
        const std::size_t child_items = Times(chain[1]).size();
        if (root_items != child_items || (root_items != 0 && root_items != 500)) ++seen_partial;
        chain[1]->Unlock();
      }
    });
    while (!reading) std::this_thread::yield();
    // Refused while the reader holds the lock; it lets go between reads.
    while (CheckpointOf(chain[0])->Restore(saved.data(), saved.size()) != kTddOk) {
      std::this_thread::yield();
    }
    done = true;
    reader.join();
    EXPECT_EQ(seen_partial, 0);
    EXPECT_EQ(Times(chain[0]).size(), 500u);
  }
}

// A state of every mode, with a resampler, tallies and a queue.
class CheckpointBytes : public Checkpoint {
 protected:
  void SetUp() override {
    Checkpoint::SetUp();
    const auto original = Chain(kLevels, &sum_);
    for (int t = 0; t <= 150; t += 10) original[0]->Add(Item(t, t * 0.5));
    ASSERT_EQ(original[0]->Lock(), kTddOk);
    original[0]->Add(Item(160, 1));
    ASSERT_EQ(original[0]->Unlock(), kTddOk);
    saved_ = Save(original[0]);
    target_ = Chain(kLevels, &sum_)[0];
    fresh_ = Save(target_);
  }

  // Restores bytes into the target; on a refusal the target must still be
  // fresh, on success it is made fresh again for the next attempt.
  int RestoreTarget(const Bytes& bytes) {
    const int answer = CheckpointOf(target_)->Restore(bytes.data(), bytes.size());
    if (answer == kTddOk) {
      target_ = Chain(kLevels, &sum_)[0];
    } else {
      EXPECT_EQ(Save(target_), fresh_) << "a refused restore changed the chain";
    }
    return answer;
  }

  static Bytes Sealed(Bytes bytes) {
    const std::size_t body = bytes.size() - kStateCheckBytes;
    std::uint64_t check = StateCheck(bytes.data(), body);
    for (std::size_t b = 0; b < kStateCheckBytes; ++b) bytes[body + b] = (check >> (8 * b)) & 0xff;
    return bytes;
  }

  const std::vector<Level> kLevels = {{30, 10}, {60, 10}, {300, 20}};
  SumManager sum_;
  Bytes saved_;
  Bytes fresh_;
  YKTDDWindow* target_ = nullptr;
};

// A sealed state whose one-element item, amid a run of them, has a time
// that Add would not take is refused, the chain left fresh. (The newest
// item's time is the aggregate's too, which comes first.)
TEST_F(CheckpointBytes, AnItemTimeAddWouldRefuseIsRefusedAmidARun) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const auto original = Chain({{100, 10}}, nullptr);
  for (int t = 0; t < 8; ++t) {
    ATDD* item = host.tdd_factory()->CreateTDD(1, 1000.5 + t);
    item->SetValue(0, t);
    original[0]->Add(item);
  }
  const Bytes saved = Save(original[0]);
  const auto target = Chain({{100, 10}}, nullptr);
  const Bytes fresh = Save(target[0]);
  for (const double time : {std::nan(""), kInfinity, -kInfinity}) {
    for (const double wanted : {1000.5, 1003.5, 1006.5}) {
      Bytes bytes = saved;
      unsigned char pattern[8];
      StoreF64(pattern, wanted);
      const auto at = std::search(bytes.begin(), bytes.end(), pattern, pattern + 8);
      ASSERT_NE(at, bytes.end()) << wanted;
      StoreF64(&*at, time);
      EXPECT_EQ(CheckpointOf(target[0])->Restore(Sealed(bytes).data(), bytes.size()), kTddNotDone)
          << time << " for " << wanted;
      EXPECT_EQ(Save(target[0]), fresh) << time << " for " << wanted;
    }
  }
}

TEST_F(CheckpointBytes, TruncatedAtEveryByteIsRefused) {
  for (std::size_t n = 0; n < saved_.size(); ++n) {
    const Bytes cut(saved_.begin(), saved_.begin() + static_cast<long>(n));
    ASSERT_EQ(RestoreTarget(cut), kTddNotDone) << n << " bytes";
    // Cut and sealed again: the parser itself must find the end.
    if (n > kStateCheckBytes && n + kStateCheckBytes < saved_.size()) {
      Bytes resealed = cut;
      resealed.resize(n + kStateCheckBytes);
      ASSERT_EQ(RestoreTarget(Sealed(resealed)), kTddNotDone) << n << " bytes, sealed";
    }
  }
  Bytes longer = saved_;
  longer.insert(longer.end() - kStateCheckBytes, 0);
  EXPECT_EQ(RestoreTarget(Sealed(longer)), kTddNotDone) << "a byte too many";
  EXPECT_EQ(RestoreTarget(saved_), kTddOk);
}

TEST_F(CheckpointBytes, FlippedBytesAreRefusedOrMakeAWholeChain) {
  int sealed_refusals = 0;
  for (std::size_t i = 0; i < saved_.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x80, 0xff}) {
      Bytes damaged = saved_;
      damaged[i] ^= flip;
      ASSERT_EQ(RestoreTarget(damaged), kTddNotDone) << "byte " << i << " flipped by " << +flip;
      // Sealed again, a flip may leave a valid state (a value changed): it
      // is then restored whole, or else refused with nothing changed.
      if (i < saved_.size() - kStateCheckBytes) {
        if (RestoreTarget(Sealed(damaged)) == kTddNotDone) ++sealed_refusals;
      }
    }
  }
  EXPECT_GT(sealed_refusals, 0);
  // The header, whatever the check says.
  for (std::size_t i = 0; i < 12; ++i) {
    Bytes damaged = saved_;
    damaged[i] ^= 0x10;
    EXPECT_EQ(RestoreTarget(Sealed(damaged)), kTddNotDone) << "header byte " << i;
  }
}

// Counts far beyond what the bytes hold, written by hand and sealed, are
// refused before anything is reserved for them.
TEST_F(CheckpointBytes, HostileCountsAreRefusedWithoutReservingForThem) {
  const auto state = [&](auto&& window_body, std::uint32_t windows = 3) {
    StateWriter counter;
    Bytes bytes;
    for (int pass = 0; pass < 2; ++pass) {
      StateWriter writer(bytes.data(), bytes.size());
      StateWriter& out = pass == 0 ? counter : writer;
      out.Bytes(kStateMagic, sizeof kStateMagic);
      out.U32(kStateVersion);
      out.U32(windows);
      window_body(out);
      out.U64(0);
      if (pass == 0) bytes.resize(counter.size());
    }
    return Sealed(bytes);
  };
  const auto root_head = [](StateWriter& out) {
    out.U32(30);
    out.U32(10);
    out.U32(SumManager::kKind);
    out.F64(-1.0);
    out.U8(1);
    out.U32(33);  // the tally: time, mean, set, sum, count
    for (int i = 0; i < 33; ++i) out.U8(0);
  };
  const struct {
    const char* name;
    std::function<void(StateWriter&)> body;
    std::uint32_t windows = 3;
  } cases[] = {
      {"windows", [](StateWriter&) {}, 0xffffffff},
      {"aggregate bytes",
       [](StateWriter& out) {
         out.U32(30);
         out.U32(10);
         out.U32(SumManager::kKind);
         out.F64(-1.0);
         out.U8(1);
         out.U32(0xfffffff0);
       }},
      {"items",
       [&](StateWriter& out) {
         root_head(out);
         out.U32(0x7fffffff);
       }},
      {"queued items",
       [&](StateWriter& out) {
         root_head(out);
         out.U32(0);
         out.U32(0xffffffff);
       }},
      {"elements",
       [&](StateWriter& out) {
         root_head(out);
         out.U32(1);
         out.F64(10);
         out.U32(0x7fffffff);
       }},
      {"elements past the 32-bit range",
       [&](StateWriter& out) {
         root_head(out);
         out.U32(1);
         out.F64(10);
         out.U32(0xffffffff);
       }},
  };
  // The target root's lock, made by its first Restore (or Lock), lives as
  // long as the window: made here, it is not counted against a case.
  ASSERT_EQ(target_->Lock(), kTddOk);
  ASSERT_EQ(target_->Unlock(), kTddOk);
  for (const auto& c : cases) {
    const Bytes bytes = state(c.body, c.windows);
    const long blocks = LiveBlocks();
    EXPECT_EQ(RestoreTarget(bytes), kTddNotDone) << c.name;
    EXPECT_EQ(LiveBlocks(), blocks) << c.name;
  }
  // And the values a restored window must not take in.
  const auto with_item = [&](double time, int elements) {
    return state([&](StateWriter& out) {
      root_head(out);
      out.U32(1);
      out.F64(time);
      out.U32(static_cast<std::uint32_t>(elements));
      for (int i = 0; i < (elements + 7) / 8; ++i) out.U8(0);
      for (int i = 0; i < elements; ++i) out.F64(1);
      out.U32(0);
      out.U8(0);
    });
  };
  EXPECT_EQ(RestoreTarget(with_item(std::nan(""), 1)), kTddNotDone) << "a time not a number";
  EXPECT_EQ(RestoreTarget(with_item(INFINITY, 1)), kTddNotDone) << "an infinite time";
  EXPECT_EQ(RestoreTarget(with_item(10, 0)), kTddNotDone) << "fewer elements than the aggregate";
}

// On a quiet host, which allocates only what a window asks of it.
class CheckpointAllocation : public AllocationSweep, public ::testing::TestWithParam<ManagerKind> {
 protected:
  void SetUp() override {
    TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
    Start();
  }
  ATDDMan* Manager() { return GetParam() == ManagerKind::kSum ? &sum_ : nullptr; }
  std::vector<YKTDDWindow*> Chain() {
    std::vector<YKTDDWindow*> chain;
    for (const Level& level : kLevels) {
      chain.push_back(host.window_factory()->CreateWindow(level.width, level.period, Manager()));
      if (chain.size() > 1) chain[chain.size() - 2]->AttachChild(chain.back());
    }
    return chain;
  }
  static void Release(const std::vector<YKTDDWindow*>& chain) {
    for (YKTDDWindow* window : chain) window->Release();
  }
  static Bytes Save(YKTDDWindow* root) {
    std::uint64_t size = 0;
    CheckpointOf(root)->GetStateSize(&size);
    Bytes bytes(size);
    std::uint64_t written = 0;
    EXPECT_EQ(CheckpointOf(root)->Save(bytes.data(), bytes.size(), &written), kTddOk);
    return bytes;
  }

  // Every mode below the root: pass-through, then resampling.
  const std::vector<Level> kLevels = {{30, 10}, {60, 10}, {300, 20}};
  SumManager sum_;
};

TEST_P(CheckpointAllocation, AFailurePassesAndLeavesTheChainFreshAndNothingHeld) {
  const std::vector<YKTDDWindow*> original = Chain();
  for (int t = 0; t <= 150; t += 10) {
    ATDD* item = host.tdd_factory()->CreateTDD(1, t);
    item->SetValue(0, t);
    original[0]->Add(item);
  }
  const Bytes saved = Save(original[0]);
  Release(original);
  // One restore with allocation n refused; false when it reached none.
  const auto attempt = [&](long n) {
    const std::vector<YKTDDWindow*> target = Chain();
    const Bytes fresh = Save(target[0]);
    bool refused = false;
    bool threw = false;
    int answer = kTddNotDone;
    {
      FailAllocationsFrom failing(n);
      try {
        answer = CheckpointOf(target[0])->Restore(saved.data(), saved.size());
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      refused = failing.Refused();
    }
    if (refused) {
      EXPECT_TRUE(threw) << "allocation " << n;
      EXPECT_EQ(Save(target[0]), fresh) << "allocation " << n;
    } else {
      EXPECT_EQ(answer, kTddOk);
      EXPECT_EQ(Save(target[0]), saved);
    }
    Release(target);
    return refused;
  };
  long n = 0;
  for (;; ++n) {
    TakeBaseline();
    if (!attempt(n)) break;
    ExpectAllReleased("restore", n);
  }
  EXPECT_GT(n, 16) << "every item restored is an allocation";
}

INSTANTIATE_TEST_SUITE_P(, CheckpointAllocation,
                         ::testing::Values(ManagerKind::kDefault, ManagerKind::kSum),
                         [](const auto& info) {
                           return std::string(info.param == ManagerKind::kSum ? "Sum" : "Mean");
                         });

}  // namespace
}  // namespace tdd::testing
