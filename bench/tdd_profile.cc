// Runs one benchmark scenario for a fixed number of items, for instruction
// counts and profiles: the items are handled inside Measured, which
// callgrind can be told to collect alone (--toggle-collect). Prints the
// items handled, the time and the heap allocations per item.
//
//   tdd_profile <scenario> [items]     (tdd_profile --list names them)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_host.h"
#include "scenarios.h"
#include "tdd/manager_factory.h"

namespace tdd::bench {

// One case's steady state: Prepare (not measured) builds what Run needs for
// items items, Run handles them, Finish (not measured) settles what Run left.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual bool ok() const { return true; }
  virtual void Prepare(std::int64_t) {}
  virtual void Run(std::int64_t items) = 0;
  virtual void Finish() {}
};

[[gnu::noinline]] void Measured(Scenario& scenario, std::int64_t items) { scenario.Run(items); }

namespace {

// The floors: the whole stream through one tight loop, with or without the
// running mean's two divisions.
class FloorScenario final : public Scenario {
 public:
  explicit FloorScenario(bool divisions) : feed_(kHeldItems, 10), divisions_(divisions) {
    Run(2 * kHeldItems);
  }
  void Run(std::int64_t items) override {
    // Keeps the result from being optimised away.
    volatile double sink = divisions_ ? feed_.TwoDivisionFloor(items) : feed_.Floor(items);
    static_cast<void>(sink);
  }

 private:
  BaselineFeed feed_;
  bool divisions_;
};

// Items fed one at a time to a chain of windows (one window: a chain of one).
class FeedScenario : public Scenario {
 public:
  FeedScenario(Bench& bench, const std::vector<std::pair<int, int>>& levels, std::int64_t warm)
      : chain_(bench.window_factory(), levels), feed_(bench.tdd_factory(), chain_.root()) {
    if (ok()) feed_.Steps(warm);
  }
  bool ok() const override { return chain_.ok(); }
  void Run(std::int64_t items) override { feed_.Steps(items); }

 protected:
  Chain chain_;
  WindowFeed feed_;
};

// The life of an item on a window of the manager factory's set-aware
// mean, whose tallies live in the window's aggregate.
class SetLifeScenario final : public Scenario {
 public:
  // On the manager factory's aggregation /*in*/ name.
  SetLifeScenario(Bench& bench, const char* name) {
    YKTDDWindow* probe = bench.window_factory()->CreateWindow(1, 1, nullptr);
    if (probe == nullptr) return;
    managers_ = static_cast<YKTDDManagerFactory*>(probe->GetInterface(kTDDManagerFactoryId));
    probe->Release();
    if (managers_ == nullptr) return;
    manager_ = managers_->CreateManager(name, 1);
    if (manager_ == nullptr) return;
    window_.reset(bench.window_factory()->CreateWindow(kHeldItems, 1, manager_));
    if (!window_) return;
    feed_ = std::make_unique<WindowFeed>(bench.tdd_factory(), window_.get());
    feed_->Steps(2 * kHeldItems);
  }
  ~SetLifeScenario() override {
    feed_.reset();
    window_.reset();
    if (manager_ != nullptr) managers_->DestroyManager(manager_);
  }
  bool ok() const override { return feed_ != nullptr; }
  void Run(std::int64_t items) override { feed_->Steps(items); }

 private:
  YKTDDManagerFactory* managers_ = nullptr;
  ATDDMan* manager_ = nullptr;
  WindowPtr window_;
  std::unique_ptr<WindowFeed> feed_;
};

// Items made before Run; Run only adds them, to an open or a locked root.
class AddScenario final : public FeedScenario {
 public:
  AddScenario(Bench& bench, bool locked)
      : FeedScenario(bench, {{kHeldItems, 1}}, 2 * kHeldItems), locked_(locked) {}
  void Prepare(std::int64_t items) override {
    batch_.resize(static_cast<std::size_t>(items));
    if (locked_) {
      // A queue as long as the batch once, so that Run finds room in it.
      Fill();
      chain_.root()->Lock();
      for (ATDD* item : batch_) chain_.root()->Add(item);
      Finish();
    }
    Fill();
    if (locked_) chain_.root()->Lock();
  }
  void Run(std::int64_t) override {
    YKTDDWindow* root = chain_.root();
    for (ATDD* item : batch_) root->Add(item);
  }
  void Finish() override {
    if (!locked_) return;
    chain_.root()->Unlock();
    feed_.Step();
  }

 private:
  void Fill() {
    for (ATDD*& item : batch_) item = feed_.source().Next();
  }

  bool locked_;
  std::vector<ATDD*> batch_;
};

class CreateReleaseScenario final : public Scenario {
 public:
  explicit CreateReleaseScenario(Bench& bench) : source_(bench.tdd_factory()) {}
  void Run(std::int64_t items) override {
    for (std::int64_t i = 0; i < items; ++i) {
      if (ATDD* item = source_.Next()) item->Release();
    }
  }

 private:
  ItemSource source_;
};

// A reader's Lock and Unlock of an idle root, each round one item.
class ReaderScenario final : public FeedScenario {
 public:
  explicit ReaderScenario(Bench& bench) : FeedScenario(bench, {{kHeldItems, 1}}, 2 * kHeldItems) {}
  void Run(std::int64_t items) override {
    YKTDDWindow* root = chain_.root();
    for (std::int64_t i = 0; i < items; ++i) {
      if (root->Lock() == kTddOk) root->Unlock();
    }
  }
};

// FindByTime of the item 999 places older than the hint (the oldest item,
// hinted from the newest), each search one item.
class FindScenario final : public FeedScenario {
 public:
  explicit FindScenario(Bench& bench) : FeedScenario(bench, {{kHeldItems, 1}}, 2 * kHeldItems) {}
  void Run(std::int64_t items) override {
    YKTDDWindow* root = chain_.root();
    const double oldest = feed_.source().time() - kHeldItems;
    int index = -1;
    for (std::int64_t i = 0; i < items; ++i) root->FindByTime(oldest, 0, &index);
    volatile int sink = index;
    static_cast<void>(sink);
  }
};

using Maker = std::function<std::unique_ptr<Scenario>(Bench&)>;

const std::map<std::string, Maker>& Scenarios() {
  static const auto* scenarios = new std::map<std::string, Maker>{
      {"true_floor", [](Bench&) { return std::make_unique<FloorScenario>(false); }},
      {"two_division_floor", [](Bench&) { return std::make_unique<FloorScenario>(true); }},
      {"reader", [](Bench& bench) { return std::make_unique<ReaderScenario>(bench); }},
      {"find999", [](Bench& bench) { return std::make_unique<FindScenario>(bench); }},
      {"life",
       [](Bench& bench) {
         return std::make_unique<FeedScenario>(
             bench, std::vector<std::pair<int, int>>{{kHeldItems, 1}}, 2 * kHeldItems);
       }},
      {"life_set_mean",
       [](Bench& bench) { return std::make_unique<SetLifeScenario>(bench, "mean"); }},
      {"life_set_median",
       [](Bench& bench) { return std::make_unique<SetLifeScenario>(bench, "median"); }},
      {"life_set_p95",
       [](Bench& bench) { return std::make_unique<SetLifeScenario>(bench, "p95"); }},
      {"chain",
       [](Bench& bench) {
         return std::make_unique<FeedScenario>(bench, ThreeLevelChain(), 2 * 86400);
       }},
      {"single60",
       [](Bench& bench) {
         return std::make_unique<FeedScenario>(bench, std::vector<std::pair<int, int>>{{60, 1}},
                                               120);
       }},
      {"create_release",
       [](Bench& bench) { return std::make_unique<CreateReleaseScenario>(bench); }},
      {"add_open", [](Bench& bench) { return std::make_unique<AddScenario>(bench, false); }},
      {"add_locked", [](Bench& bench) { return std::make_unique<AddScenario>(bench, true); }},
  };
  return *scenarios;
}

int Main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  const auto& scenarios = Scenarios();
  const auto found = scenarios.find(name);
  if (found == scenarios.end()) {
    std::fprintf(stderr, "usage: tdd_profile <scenario> [items]\nscenarios:");
    for (const auto& [known, maker] : scenarios) std::fprintf(stderr, " %s", known.c_str());
    std::fprintf(stderr, "\n");
    return name == "--list" ? 0 : 2;
  }
  const std::int64_t items = argc > 2 ? std::atoll(argv[2]) : 1000000;
  if (items <= 0) {
    std::fprintf(stderr, "items must be a positive number\n");
    return 2;
  }
  const bool no_app = std::getenv("TDD_PROFILE_NO_APPLICATION") != nullptr;
  CountingApplication counting;
  Bench bench(no_app ? nullptr : &counting);
  if (!bench.started()) {
    std::fprintf(stderr, "the module did not start\n");
    return 1;
  }
  double seconds = 0;
  AllocationCount counted;
  {
    std::unique_ptr<Scenario> scenario = found->second(bench);
    if (!scenario->ok()) {
      std::fprintf(stderr, "the scenario could not be built\n");
      return 1;
    }
    scenario->Prepare(items);
    StartCountingAllocations();
    const auto start = std::chrono::steady_clock::now();
    Measured(*scenario, items);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counted = StopCountingAllocations();
    scenario->Finish();
  }
  if (counting.Live() != 0) {
    std::fprintf(stderr, "%lld instances leaked\n", static_cast<long long>(counting.Live()));
    return 1;
  }
  const double n = static_cast<double>(items);
  std::printf("%s items=%lld ns/item=%.2f allocations/item=%.3f allocated_bytes/item=%.1f\n",
              name.c_str(), static_cast<long long>(items), seconds * 1e9 / n,
              static_cast<double>(counted.calls) / n, static_cast<double>(counted.bytes) / n);
  return 0;
}

}  // namespace
}  // namespace tdd::bench

int main(int argc, char** argv) { return tdd::bench::Main(argc, argv); }
