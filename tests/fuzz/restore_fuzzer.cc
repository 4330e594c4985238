// Restores bytes into a fresh chain of the module. The first byte picks the
// chain's shape and manager from a fixed table (bit 6: the manager
// factory's 95th percentile, whose record carries its q) and whether the check that
// closes a saved state is made afresh over the rest (bit 7), so that the
// parser behind the check is reached by damaged bytes too; the rest is the
// state. A refused restore must leave the chain fresh (it saves to the bytes
// of a fresh chain); an accepted one must save back to exactly the bytes
// restored. Either way the chain then takes a run of items, with a resampler
// and queued items where the state had them, and at the end every instance
// must have died.
//
// With TDD_FUZZ_WRITE_SEEDS=DIR the fuzzer writes real saved states of every
// shape, part-way through a stream, to DIR and exits: that is how
// tests/fuzz/restore_corpus was made.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "support/sum_manager.h"
#include "tdd/tdd.h"
#include "window/checkpoint.h"

namespace tdd::fuzz {
namespace {

using Bytes = std::vector<unsigned char>;

struct Level {
  int width;
  int period;
};

// Every cascade mode, alone and stacked.
const std::vector<Level> kShapes[] = {
    {{40, 10}},
    {{50, 10}, {200, 10}},
    {{30, 10}, {300, 30}},
    {{60, 10}, {200, 20}},
    {{60, 10}, {200, 25}},
    {{30, 10}, {60, 10}, {300, 20}},
    {{40, 10}, {120, 40}, {1000, 80}},
};
constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];
constexpr unsigned kReseal = 0x80;
constexpr int kQuantile = 0x40;

YKTDDCheckpoint* CheckpointOf(YKTDDWindow* window) {
  return static_cast<YKTDDCheckpoint*>(window->GetInterface(kTDDCheckpointId));
}

class Session {
 public:
  // selector: shape * 2 + manager (0 the default, 1 the sum), or with
  // kQuantile the factory's p95.
  explicit Session(int selector) : shape_(kShapes[((selector & 0x3f) >> 1) % kShapeCount]) {
    FUZZ_CHECK(LoadApp(&host_) == kTddOk, "LoadApp");
    if ((selector & kQuantile) != 0) {
      YKTDDWindow* probe = host_.window_factory()->CreateWindow(1, 1, nullptr);
      FUZZ_CHECK(probe != nullptr, "CreateWindow");
      managers_ = static_cast<YKTDDManagerFactory*>(probe->GetInterface(kTDDManagerFactoryId));
      probe->Release();
      FUZZ_CHECK(managers_ != nullptr, "the manager factory");
      quantile_ = managers_->CreateManager("p95", 2);
      FUZZ_CHECK(quantile_ != nullptr, "CreateManager(p95)");
      manager_ = quantile_;
    } else {
      manager_ = (selector & 1) != 0 ? &sum_ : nullptr;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    for (YKTDDWindow* window : windows_) window->Release();
    windows_.clear();
    if (quantile_ != nullptr) managers_->DestroyManager(quantile_);
    FUZZ_CHECK(counter_.Balanced(), "an instance leaked");
  }

  YKTDDWindow* Chain() {
    YKTDDWindow* above = nullptr;
    YKTDDWindow* root = nullptr;
    for (const Level& level : shape_) {
      YKTDDWindow* window =
          host_.window_factory()->CreateWindow(level.width, level.period, manager_);
      FUZZ_CHECK(window != nullptr, "CreateWindow");
      windows_.push_back(window);
      if (above != nullptr) FUZZ_CHECK(above->AttachChild(window) == kTddOk, "AttachChild");
      if (root == nullptr) root = window;
      above = window;
    }
    return root;
  }

  static Bytes Save(YKTDDWindow* root) {
    std::uint64_t size = 0;
    FUZZ_CHECK(CheckpointOf(root)->GetStateSize(&size) == kTddOk, "GetStateSize");
    Bytes bytes(size);
    std::uint64_t written = 0;
    FUZZ_CHECK(CheckpointOf(root)->Save(bytes.data(), bytes.size(), &written) == kTddOk, "Save");
    FUZZ_CHECK(written == size, "Save wrote the size it gave");
    return bytes;
  }

  // Items on a grid of 10 from start, one in seven out of order.
  void Feed(YKTDDWindow* root, double start, int n) {
    for (int i = 0; i < n; ++i) {
      const double t = start + 10.0 * i - (i % 7 == 3 ? 15 : 0);
      ATDD* item = host_.tdd_factory()->CreateTDD(2, t);
      item->SetValue(0, t * 0.25);
      if (i % 3 == 0) item->SetValue(1, -t);
      root->Add(item);
    }
  }

  void Run(const unsigned char* data, std::size_t size) {
    YKTDDWindow* fresh = Chain();
    const Bytes fresh_state = Save(fresh);
    YKTDDWindow* root = Chain();
    const int answer = CheckpointOf(root)->Restore(data, size);
    FUZZ_CHECK(answer == kTddOk || answer == kTddNotDone,
               "Restore answered " + std::to_string(answer));
    const Bytes now = Save(root);
    if (answer == kTddOk) {
      FUZZ_CHECK(now == Bytes(data, data + size), "the restored chain saves to the bytes restored");
    } else {
      FUZZ_CHECK(now == fresh_state, "a refused restore changed the chain");
    }
    // From wherever the state left the grid.
    double newest = 0;
    root->GetInfo(kInfoNewestTime, &newest);
    Feed(root, newest, 40);
  }

 private:
  // Room for every notification of a run: no run makes more than a few hundred.
  testing::FakeHost host_{testing::FakeHost::QuietTag{}, 4096};
  testing::InstanceCounter counter_;
  testing::ScopedApplication installed_{&counter_};
  testing::SumManager sum_;
  YKTDDManagerFactory* managers_ = nullptr;
  ATDDMan* quantile_ = nullptr;
  ATDDMan* manager_ = nullptr;
  const std::vector<Level>& shape_;
  std::vector<YKTDDWindow*> windows_;
};

void WriteSeeds(const char* dir) {
  std::vector<int> selectors;
  for (int selector = 0; selector < 2 * kShapeCount; ++selector) selectors.push_back(selector);
  for (int shape = 0; shape < kShapeCount; ++shape) selectors.push_back(kQuantile | shape << 1);
  for (const int selector : selectors) {
    for (const int held : {0, 9, 40}) {
      Session session(selector);
      YKTDDWindow* root = session.Chain();
      session.Feed(root, 0, held);
      // A few items queued behind a lock given back.
      root->Lock();
      session.Feed(root, 10.0 * held, held % 4);
      root->Unlock();
      const Bytes state = Session::Save(root);
      const char* const manager = (selector & kQuantile) != 0 ? "-p95-"
                                  : (selector & 1) != 0       ? "-sum-"
                                                              : "-mean-";
      const std::string path = std::string(dir) + "/shape" +
                               std::to_string((selector & 0x3f) >> 1) + manager +
                               std::to_string(held);
      std::FILE* out = std::fopen(path.c_str(), "wb");
      FUZZ_CHECK(out != nullptr, "cannot write " + path);
      const unsigned char head = static_cast<unsigned char>(selector | kReseal);
      std::fwrite(&head, 1, 1, out);
      std::fwrite(state.data(), 1, state.size(), out);
      std::fclose(out);
    }
  }
}

}  // namespace

void RecordStep(std::string) {}
void ClearSteps() {}

void Fail(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace tdd::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDD_FUZZ_WRITE_SEEDS")) {
    tdd::fuzz::WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned head = data[0];
  tdd::fuzz::Bytes state(data + 1, data + size);
  if ((head & tdd::fuzz::kReseal) != 0 && state.size() >= tdd::kStateCheckBytes) {
    const std::size_t body = state.size() - tdd::kStateCheckBytes;
    const std::uint64_t check = tdd::StateCheck(state.data(), body);
    for (std::size_t b = 0; b < tdd::kStateCheckBytes; ++b) {
      state[body + b] = static_cast<unsigned char>(check >> (8 * b));
    }
  }
  tdd::fuzz::Session session(static_cast<int>(head & 0x7f));
  session.Run(state.data(), state.size());
  return 0;
}
