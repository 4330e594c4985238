// The chain's reader lock against the writer's hot path, each case set
// beside the true floor of the same run: the same stream through one tight
// loop over a ring of (time, value) pairs with a running sum, the whole
// stream inside one benchmark iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "scenarios.h"
#include "tdd/window_queue.h"

namespace tdd::bench {
namespace {

using benchmark::Counter;
using benchmark::State;

constexpr char kTimePerItem[] = "time/item";
// Items per benchmark iteration: enough that the framework's own cost per
// iteration vanishes beside them.
constexpr int kBatch = 4096;

void ReportItems(State& state, std::int64_t items) {
  state.SetItemsProcessed(items);
  state.counters[kTimePerItem] =
      Counter(static_cast<double>(items), Counter::kIsRate | Counter::kInvert);
}

// The floor: width 1000, one item a time unit, so that it holds 1000 pairs;
// the true floor's own loop (scenarios.h), a batch an iteration.
void BM_TrueFloor(State& state) {
  BaselineFeed feed(kHeldItems, 10);
  feed.Floor(2 * kHeldItems);
  for (auto _ : state) benchmark::DoNotOptimize(feed.Floor(kBatch));
  if (feed.held() != kHeldItems) state.SkipWithError("the floor does not hold 1000 pairs");
  ReportItems(state, state.iterations() * kBatch);
}
BENCHMARK(BM_TrueFloor);

// A started module and a root of width 1000 that holds 1000 items.
struct Root {
  CountingApplication counting;
  Bench bench{&counting};
  WindowPtr window{bench.started() ? bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr)
                                   : nullptr};
  WindowFeed feed{bench.tdd_factory(), window.get()};
  std::vector<ATDD*> batch = std::vector<ATDD*>(kBatch);

  Root() {
    if (window) feed.Steps(2 * kHeldItems);
  }
  void Fill() {
    for (ATDD*& item : batch) item = feed.source().Next();
  }
  // Times Adds of a batch made beforehand.
  double TimedAdds() {
    const auto start = std::chrono::steady_clock::now();
    for (ATDD* item : batch) window->Add(item);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// Add alone, items made outside the timing: on an open root it applies,
// expires and releases; on a locked root it only queues, and the queue is
// applied (untimed) after each batch.
void BM_Add(State& state, bool locked) {
  Root root;
  if (!root.window) return state.SkipWithError("no window");
  auto* queue = static_cast<YKTDDWindowQueue*>(root.window->GetInterface(kTDDWindowQueueId));
  for (auto _ : state) {
    root.Fill();
    if (locked) root.window->Lock();
    state.SetIterationTime(root.TimedAdds());
    if (locked) {
      root.window->Unlock();
      if (queue->ApplyQueue() != kBatch) state.SkipWithError("the queue was not applied");
    }
  }
  ReportItems(state, state.iterations() * kBatch);
}
BENCHMARK_CAPTURE(BM_Add, open_root, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Add, locked_root, true)->UseManualTime();

// A reader's Lock + Unlock on the root, nobody writing; one round an item.
void BM_ReaderLockUnlock(State& state) {
  Root root;
  if (!root.window) return state.SkipWithError("no window");
  YKTDDWindow* window = root.window.get();
  std::int64_t failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (window->Lock() == kTddOk) {
        window->Unlock();
      } else {
        ++failures;
      }
    }
  }
  if (failures != 0) state.SkipWithError("a lock failed");
  ReportItems(state, state.iterations() * kBatch);
}
BENCHMARK(BM_ReaderLockUnlock);

// The writer's life of an item (made, filled, added, expired, released),
// alone or while a reader on another thread locks and unlocks the root in a
// loop without pause: the same reader as tdd_bench's.
void BM_WriterLife(State& state) {
  Root root;
  if (!root.window) return state.SkipWithError("no window");
  std::unique_ptr<LockingReader> reader;
  if (state.range(0) != 0) reader = std::make_unique<LockingReader>(root.window.get(), 0);
  for (auto _ : state) root.feed.Steps(kBatch);
  ReportItems(state, state.iterations() * kBatch);
  if (reader) {
    reader->Stop();
    state.counters["reader_rounds/s"] =
        Counter(static_cast<double>(reader->rounds()), Counter::kIsRate);
  }
}
BENCHMARK(BM_WriterLife)->ArgName("reader")->Arg(0)->Arg(1)->UseRealTime();

// Prints each case's median time per item beside the floor's of this run.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name != "median" && !(run.repetitions <= 1 && run.aggregate_name.empty())) {
        continue;
      }
      const auto found = run.counters.find(kTimePerItem);
      if (found != run.counters.end()) ns_[run.run_name.str()] = found->second.value * 1e9;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = ns_.find("BM_TrueFloor");
    if (floor != ns_.end()) {
      std::printf("\n%-34s %10s %10s\n", "case", "ns/item", "x floor");
      for (const auto& [name, ns] : ns_) {
        std::printf("%-34s %10.2f %10.2f\n", name.c_str(), ns, ns / floor->second);
      }
    }
    const auto alone = ns_.find("BM_WriterLife/reader:0/real_time");
    const auto with = ns_.find("BM_WriterLife/reader:1/real_time");
    if (alone != ns_.end() && with != ns_.end()) {
      std::printf("writer slowed by a looping reader: %.2fx\n", with->second / alone->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace tdd::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tdd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
