// The module's benchmarks. Every case reports ns/item; the summary at the
// end sets each case beside the allocation-free baseline of the same run and
// checks the figures against the module's performance targets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "scenarios.h"

namespace tdd::bench {
namespace {

using benchmark::Counter;
using benchmark::State;

// The counter every case sets: the time per item, in seconds, from the run's
// own time (the console prints it with its unit, as in "31.2ns").
constexpr char kTimePerItem[] = "time/item";
constexpr char kRatio[] = "x_baseline";

void ReportItems(State& state, std::int64_t items) {
  state.SetItemsProcessed(items);
  state.counters[kTimePerItem] =
      Counter(static_cast<double>(items), Counter::kIsRate | Counter::kInvert);
}

// Fills a window until it holds what the case wants before timing starts.
void Warm(WindowFeed& feed, std::int64_t items) { feed.Steps(items); }

enum class AppKind { kCounting, kNone, kNotCounting };

HostApplication* AppOf(AppKind kind, CountingApplication& counting, PlainApplication& plain) {
  switch (kind) {
    case AppKind::kCounting:
      return &counting;
    case AppKind::kNotCounting:
      return &plain;
    case AppKind::kNone:
      break;
  }
  return nullptr;
}

// --- The floor ---------------------------------------------------------------

void BM_Baseline(State& state) {
  BaselineFeed feed(kHeldItems, 10);
  for (int i = 0; i < 2 * kHeldItems; ++i) feed.Step();
  for (auto _ : state) benchmark::DoNotOptimize(feed.Step());
  if (feed.held() != kHeldItems) state.SkipWithError("the baseline does not hold 1000 items");
  ReportItems(state, state.iterations());
}
BENCHMARK(BM_Baseline);

// --- The whole life of an item -----------------------------------------------

// CreateTDD, SetValue, Add (three notifications, a notifier that does
// nothing), expiry and Release, both counter reports: on a window of width
// 1000 holding 1000 items with the default manager.
void BM_ItemLife(State& state, AppKind kind) {
  CountingApplication counting;
  PlainApplication plain;
  Bench bench(AppOf(kind, counting, plain));
  if (!bench.started()) return state.SkipWithError("the module did not start");
  {
    WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr));
    if (!window) return state.SkipWithError("no window");
    WindowFeed feed(bench.tdd_factory(), window.get());
    Warm(feed, 2 * kHeldItems);
    for (auto _ : state) feed.Step();
    ATDD* aggregate = nullptr;
    int held = 0;
    window->GetAggregate(&aggregate, &held);
    if (held != kHeldItems) state.SkipWithError("the window does not hold 1000 items");
  }
  if (kind == AppKind::kCounting && counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_ItemLife, counting, AppKind::kCounting);
BENCHMARK_CAPTURE(BM_ItemLife, no_application, AppKind::kNone);
BENCHMARK_CAPTURE(BM_ItemLife, not_counting, AppKind::kNotCounting);

// The item's share of a life: CreateTDD, SetValue and Release, no window.
void BM_ItemCreateRelease(State& state, AppKind kind) {
  CountingApplication counting;
  PlainApplication plain;
  Bench bench(AppOf(kind, counting, plain));
  if (!bench.started()) return state.SkipWithError("the module did not start");
  ItemSource source(bench.tdd_factory());
  for (auto _ : state) {
    ATDD* item = source.Next();
    benchmark::DoNotOptimize(item);
    if (item != nullptr) item->Release();
  }
  ReportItems(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_ItemCreateRelease, counting, AppKind::kCounting);
BENCHMARK_CAPTURE(BM_ItemCreateRelease, no_application, AppKind::kNone);

// --- Cascade -----------------------------------------------------------------

// Per root item, on a chain whose root holds 60 items.
void BM_Chain(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  {
    Chain chain(bench.window_factory(), ThreeLevelChain());
    if (!chain.ok()) return state.SkipWithError("the chain was refused");
    WindowFeed feed(bench.tdd_factory(), chain.root());
    // Long enough for every level to hold what it holds from then on.
    Warm(feed, 2 * 86400);
    for (auto _ : state) feed.Step();
  }
  if (counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations());
}
BENCHMARK(BM_Chain)->Name("BM_Chain/60:1,3600:60,86400:3600");

// The chain's root alone: the single window the chain is compared with.
void BM_SingleWindow(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  {
    WindowPtr window(
        bench.window_factory()->CreateWindow(static_cast<int>(state.range(0)), 1, nullptr));
    if (!window) return state.SkipWithError("no window");
    WindowFeed feed(bench.tdd_factory(), window.get());
    Warm(feed, 2 * state.range(0));
    for (auto _ : state) feed.Step();
  }
  ReportItems(state, state.iterations());
}
BENCHMARK(BM_SingleWindow)->ArgName("width")->Arg(60);

// --- Locking -----------------------------------------------------------------

// Items are made outside the timing, a batch at a time, so that only Add is
// timed: on an open root it applies, expires and releases; on a locked root
// it only queues, and the queue is applied (untimed) after each batch.
constexpr int kAddBatch = 4096;

void BM_Add(State& state, bool locked) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  {
    WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr));
    if (!window) return state.SkipWithError("no window");
    WindowFeed feed(bench.tdd_factory(), window.get());
    Warm(feed, 2 * kHeldItems);
    std::vector<ATDD*> batch(kAddBatch);
    for (auto _ : state) {
      state.PauseTiming();
      for (ATDD*& item : batch) item = feed.source().Next();
      if (locked) window->Lock();
      state.ResumeTiming();
      for (ATDD* item : batch) window->Add(item);
      if (locked) {
        state.PauseTiming();
        window->Unlock();
        feed.Step();  // applies the queue
        state.ResumeTiming();
      }
    }
  }
  if (counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations() * kAddBatch);
}
BENCHMARK_CAPTURE(BM_Add, open_root, false);
BENCHMARK_CAPTURE(BM_Add, locked_root, true);

// Waits about ns nanoseconds without giving up the processor.
void Pace(int ns) {
  if (ns <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A reader thread that takes and gives back the lock in a loop, pausing
// pause_ns between rounds, until stopped.
class LockingReader {
 public:
  LockingReader(YKTDDWindow* window, int pause_ns)
      : thread_([this, window, pause_ns] {
          while (!stop_.load(std::memory_order_relaxed)) {
            if (window->Lock() == kTddOk) {
              window->Unlock();
              rounds_.fetch_add(1, std::memory_order_relaxed);
            } else {
              failures_.fetch_add(1, std::memory_order_relaxed);
            }
            Pace(pause_ns);
          }
        }) {}
  LockingReader(const LockingReader&) = delete;
  LockingReader& operator=(const LockingReader&) = delete;
  ~LockingReader() { Stop(); }
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }
  std::int64_t failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> rounds_{0};
  std::atomic<std::int64_t> failures_{0};
  std::thread thread_;
};

// The writer's life of an item while a reader locks and unlocks the root.
void BM_WriterWithReader(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  std::int64_t rounds = 0;
  std::int64_t failures = 0;
  {
    WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr));
    if (!window) return state.SkipWithError("no window");
    WindowFeed feed(bench.tdd_factory(), window.get());
    Warm(feed, 2 * kHeldItems);
    LockingReader reader(window.get(), static_cast<int>(state.range(0)));
    for (auto _ : state) feed.Step();
    reader.Stop();
    rounds = reader.rounds();
    failures = reader.failures();
  }
  ReportItems(state, state.iterations());
  state.counters["reader_rounds/s"] = Counter(static_cast<double>(rounds), Counter::kIsRate);
  state.counters["lock_failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_WriterWithReader)->ArgName("reader_pause_ns")->Arg(0)->Arg(1000)->UseRealTime();

// A reader's Lock+Unlock on the root, without and with a writer feeding it
// on another thread. Each round counts as one item.
void BM_ReaderLockUnlock(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr));
  if (!window) return state.SkipWithError("no window");
  WindowFeed feed(bench.tdd_factory(), window.get());
  Warm(feed, 2 * kHeldItems);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> written{0};
  std::thread writer;
  if (state.range(0) != 0) {
    writer = std::thread([&] {
      std::int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        feed.Step();
        ++n;
      }
      written.store(n, std::memory_order_relaxed);
    });
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (window->Lock() == kTddOk) {
      window->Unlock();
    } else {
      ++failures;
    }
  }
  stop.store(true, std::memory_order_relaxed);
  if (writer.joinable()) writer.join();
  ReportItems(state, state.iterations());
  if (state.range(0) != 0) {
    state.counters["writer_items/s"] =
        Counter(static_cast<double>(written.load()), Counter::kIsRate);
  }
  state.counters["lock_failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ReaderLockUnlock)->ArgName("writer_running")->Arg(0)->Arg(1)->UseRealTime();

// --- Queries -----------------------------------------------------------------

// FindByTime on a window of 1000 items, for an item hint_distance places
// older than the hint.
void BM_FindByTime(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, nullptr));
  if (!window) return state.SkipWithError("no window");
  WindowFeed feed(bench.tdd_factory(), window.get());
  Warm(feed, 2 * kHeldItems);
  const int distance = static_cast<int>(state.range(0));
  const double newest = feed.source().time() - 1;
  // Targets spread over the window, so that no branch pattern repeats.
  std::vector<int> targets(1024);
  std::uint32_t seed = 12345;
  for (int& target : targets) {
    seed = seed * 1664525u + 1013904223u;
    target = static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(kHeldItems - distance));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const int target = targets[next++ & 1023];
    int index = -1;
    benchmark::DoNotOptimize(window->FindByTime(newest - target, target + distance, &index));
    if (index != target) {
      state.SkipWithError("FindByTime found another item");
      break;
    }
  }
  ReportItems(state, state.iterations());
}
BENCHMARK(BM_FindByTime)->ArgName("hint_distance")->Arg(0)->Arg(1)->Arg(16)->Arg(kHeldItems - 1);

// --- Memory ------------------------------------------------------------------

std::int64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// What one held item costs: the heap in use (allocator headers included) and
// the resident growth, over a window that holds 1 M items of the given
// element count, beyond the item's own values (8 bytes) and flags (1 byte).
constexpr int kMemoryItems = 1 << 20;

void BM_HeldItemBytes(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  const int elements = static_cast<int>(state.range(0));
  for (auto _ : state) {
    WindowPtr window(bench.window_factory()->CreateWindow(1 << 30, 1, nullptr));
    if (!window) return state.SkipWithError("no window");
    // Gives what earlier cases freed back to the system, so that the
    // resident growth is this window's.
    malloc_trim(0);
    const std::int64_t heap_before = HeapInUse();
    const std::int64_t resident_before = ResidentBytes();
    for (int i = 0; i < kMemoryItems; ++i) {
      ATDD* item = bench.tdd_factory()->CreateTDD(elements, i);
      if (item == nullptr) return state.SkipWithError("no memory for the items");
      for (int e = 0; e < elements; ++e) item->SetValue(e, i);
      window->Add(item);
    }
    const double heap = static_cast<double>(HeapInUse() - heap_before) / kMemoryItems;
    const double resident = static_cast<double>(ResidentBytes() - resident_before) / kMemoryItems;
    const double own = elements * (sizeof(double) + 1.0);
    state.counters["heap_bytes/item"] = heap;
    state.counters["rss_bytes/item"] = resident;
    state.counters["overhead_bytes/item"] = heap - own;
  }
}
// Once: the figures do not vary, and the resident growth is only seen the
// first time the heap grows that far.
BENCHMARK(BM_HeldItemBytes)->ArgName("elements")->Arg(1)->Arg(8)->Iterations(1)->Repetitions(1);

// --- Summary -----------------------------------------------------------------

// Prints what the console reporter prints, with each case's ratio to the
// baseline, then a summary table and the targets.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& run : shown) Record(run);
    ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %10s %10s\n", "case", "ns/item", "x baseline");
    for (const std::string& name : order_) {
      const double ns = ns_per_item_[name];
      if (baseline_ns_ > 0) {
        std::printf("%-44s %10.2f %10.2f\n", name.c_str(), ns, ns / baseline_ns_);
      } else {
        std::printf("%-44s %10.2f %10s\n", name.c_str(), ns, "-");
      }
    }
    for (const auto& [name, bytes] : overhead_) {
      std::printf("%-44s %10.1f bytes per held item beyond its values and flags\n", name.c_str(),
                  bytes);
    }
    std::printf("\ntargets:\n");
    const double life = Find("BM_ItemLife/counting");
    const double chain = Find("BM_Chain/60:1,3600:60,86400:3600");
    const double single = Find("BM_SingleWindow/width:60");
    const double open = Find("BM_Add/open_root");
    const double locked = Find("BM_Add/locked_root");
    if (life > 0) {
      AtMost("item life, ns", life, 40);
      if (baseline_ns_ > 0) AtMost("item life / baseline", life / baseline_ns_, 15);
      if (chain > 0) AtMost("chain / single window (1000 held)", chain / life, 1.2);
    }
    if (chain > 0 && single > 0) AtMost("chain / its root alone (60 held)", chain / single, 1.2);
    if (open > 0 && locked > 0) {
      std::printf("  %-48s %8.2f  %s\n", "Add on a locked root / Add on an open root (< 1)",
                  locked / open, locked < open ? "met" : "NOT met");
    }
    for (const auto& [name, bytes] : overhead_) {
      if (name.starts_with("BM_HeldItemBytes/elements:1/")) {
        AtMost("bytes per held item beyond values and flags", bytes, 64);
      }
    }
  }

 private:
  void Record(Run& run) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
    if (run.run_type == Run::RT_Aggregate && !median && !mean) return;
    const std::string name = run.run_name.str();
    if (auto it = run.counters.find("overhead_bytes/item"); it != run.counters.end()) {
      overhead_[name] = it->second.value;
    }
    auto it = run.counters.find(kTimePerItem);
    if (it == run.counters.end() || run.error_occurred) return;
    const double ns = it->second.value * 1e9;
    // A median, once there is one, stands for the case.
    if (!mean) {
      if (ns_per_item_.find(name) == ns_per_item_.end()) order_.push_back(name);
      if (median || !has_median_[name]) ns_per_item_[name] = ns;
      has_median_[name] = has_median_[name] || median;
      if (name == "BM_Baseline") baseline_ns_ = ns_per_item_[name];
    }
    if (baseline_ns_ > 0) run.counters[kRatio] = ns / baseline_ns_;
  }

  double Find(const std::string& name) const {
    auto it = ns_per_item_.find(name);
    return it == ns_per_item_.end() ? 0 : it->second;
  }

  static void AtMost(const char* what, double value, double limit) {
    std::printf("  %-48s %8.2f  %s (at most %g)\n", what, value, value <= limit ? "met" : "NOT met",
                limit);
  }

  std::vector<std::string> order_;
  std::map<std::string, double> ns_per_item_;
  std::map<std::string, bool> has_median_;
  std::map<std::string, double> overhead_;
  double baseline_ns_ = 0;
};

}  // namespace
}  // namespace tdd::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tdd::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
