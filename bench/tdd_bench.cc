// The module's benchmarks. Every case reports ns/item; the summary at the
// end sets each case beside the two floors of the same run (the stream
// through one tight loop, with and without the running mean's divisions) and
// checks the figures against the module's performance goals.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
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
constexpr char kRatio[] = "x_floor";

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

// --- The floors --------------------------------------------------------------

// The whole stream of an iteration goes through one tight loop, so that no
// per-item cost of the benchmark framework is in the floor.
constexpr std::int64_t kFloorItems = 1 << 20;

// The true floor: a ring of (time, value) and a running sum.
void BM_TrueFloor(State& state) {
  BaselineFeed feed(kHeldItems, 10);
  feed.Floor(2 * kHeldItems);
  for (auto _ : state) benchmark::DoNotOptimize(feed.Floor(kFloorItems));
  if (feed.held() != kHeldItems) state.SkipWithError("the floor does not hold 1000 items");
  ReportItems(state, state.iterations() * kFloorItems);
}
BENCHMARK(BM_TrueFloor);

// The same with the running mean's two divisions per item.
void BM_TwoDivisionFloor(State& state) {
  BaselineFeed feed(kHeldItems, 10);
  feed.TwoDivisionFloor(2 * kHeldItems);
  for (auto _ : state) benchmark::DoNotOptimize(feed.TwoDivisionFloor(kFloorItems));
  if (feed.held() != kHeldItems) state.SkipWithError("the floor does not hold 1000 items");
  ReportItems(state, state.iterations() * kFloorItems);
}
BENCHMARK(BM_TwoDivisionFloor);

// --- The whole life of an item -----------------------------------------------

// The module's manager factory, from a window made for the asking.
YKTDDManagerFactory* ManagerFactoryOf(Bench& bench) {
  YKTDDWindow* probe = bench.window_factory()->CreateWindow(1, 1, nullptr);
  if (probe == nullptr) return nullptr;
  auto* factory = static_cast<YKTDDManagerFactory*>(probe->GetInterface(kTDDManagerFactoryId));
  probe->Release();
  return factory;
}

// CreateTDD, SetValue, Add (three notifications, a notifier that does
// nothing), expiry and Release, both counter reports: on a window of width
// 1000 holding 1000 items with the default manager, or with the manager
// factory's set-aware mean (its own aggregate class, its tallies in it).
void BM_ItemLife(State& state, AppKind kind, const char* manager_name = nullptr) {
  CountingApplication counting;
  PlainApplication plain;
  Bench bench(AppOf(kind, counting, plain));
  if (!bench.started()) return state.SkipWithError("the module did not start");
  YKTDDManagerFactory* managers = manager_name != nullptr ? ManagerFactoryOf(bench) : nullptr;
  ATDDMan* manager = managers != nullptr ? managers->CreateManager(manager_name, 1) : nullptr;
  if (manager_name != nullptr && manager == nullptr) return state.SkipWithError("no manager");
  {
    WindowPtr window(bench.window_factory()->CreateWindow(kHeldItems, 1, manager));
    if (!window) return state.SkipWithError("no window");
    WindowFeed feed(bench.tdd_factory(), window.get());
    Warm(feed, 2 * kHeldItems);
    for (auto _ : state) feed.Step();
    ATDD* aggregate = nullptr;
    int held = 0;
    window->GetAggregate(&aggregate, &held);
    if (held != kHeldItems) state.SkipWithError("the window does not hold 1000 items");
  }
  if (manager != nullptr) managers->DestroyManager(manager);
  if (kind == AppKind::kCounting && counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_ItemLife, counting, AppKind::kCounting);
BENCHMARK_CAPTURE(BM_ItemLife, set_mean_counting, AppKind::kCounting, "mean");
BENCHMARK_CAPTURE(BM_ItemLife, set_median_counting, AppKind::kCounting, "median");
BENCHMARK_CAPTURE(BM_ItemLife, set_p95_counting, AppKind::kCounting, "p95");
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

// Items a writer feeds in one iteration, so that the framework's cost per
// iteration vanishes beside them: the same batch as tdd_lock_bench's.
constexpr int kWriterBatch = 4096;

// The writer's life of an item alone, and while a reader on another thread
// locks and unlocks the root in a loop, without pause or once a
// microsecond; the summary compares the looping reader's with no reader's.
void BM_WriterWithReader(State& state, int reader_pause_ns) {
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
    std::unique_ptr<LockingReader> reader;
    if (reader_pause_ns >= 0)
      reader = std::make_unique<LockingReader>(window.get(), reader_pause_ns);
    for (auto _ : state) feed.Steps(kWriterBatch);
    if (reader) {
      reader->Stop();
      rounds = reader->rounds();
      failures = reader->failures();
    }
  }
  if (counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations() * kWriterBatch);
  if (reader_pause_ns >= 0) {
    state.counters["reader_rounds/s"] = Counter(static_cast<double>(rounds), Counter::kIsRate);
    state.counters["lock_failures"] = static_cast<double>(failures);
  }
}
BENCHMARK_CAPTURE(BM_WriterWithReader, no_reader, -1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriterWithReader, looping_reader, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriterWithReader, reader_every_us, 1000)->UseRealTime();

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

// --- Writers -----------------------------------------------------------------

// N writer threads, each feeding a three-level chain of its own for the same
// stretch of time from a common start and timing its own run; the figure is
// their items per second summed. Nothing but the start is shared: a writer
// that the machine holds back costs its own items only, where a barrier at
// the end of every round made all writers wait for the last. Each thread
// makes, feeds and releases its own chain, so that it frees only blocks it
// allocated. Reports of all writers serialise on the module's counting
// locks, as they must. It runs after the single-threaded cases: the first
// thread that ever sleeps on a counting lock switches that lock to its
// contended release for the rest of the process, which would slow every
// case after it.
constexpr auto kWriterRun = std::chrono::milliseconds(50);
// Items between two looks at the clock.
constexpr std::int64_t kWriterStride = 1024;

struct WriterRun {
  std::int64_t items = 0;
  double seconds = 0;
};

// One writer: warms its chain, waits for the others, then feeds for
// kWriterRun. Empty when the chain was refused.
WriterRun RunWriter(Bench& bench, std::barrier<>& start) {
  Chain chain(bench.window_factory(), ThreeLevelChain());
  if (!chain.ok()) {
    start.arrive_and_drop();
    return {};
  }
  WindowFeed feed(bench.tdd_factory(), chain.root());
  // Long enough for every level to hold what it holds from then on.
  Warm(feed, 2 * 86400);
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  auto now = begin;
  std::int64_t items = 0;
  while (now - begin < kWriterRun) {
    feed.Steps(kWriterStride);
    items += kWriterStride;
    now = std::chrono::steady_clock::now();
  }
  return {items, std::chrono::duration<double>(now - begin).count()};
}

void BM_Writers(State& state, AppKind kind) {
  CountingApplication counting;
  PlainApplication plain;
  Bench bench(AppOf(kind, counting, plain));
  if (!bench.started()) return state.SkipWithError("the module did not start");
  const int writers = static_cast<int>(state.range(0));
  double rates = 0;  // the writers' items/s together, summed over iterations
  std::int64_t items = 0;
  bool refused = false;
  for (auto _ : state) {
    std::vector<WriterRun> runs(writers);
    std::barrier<> start(writers);
    std::vector<std::thread> threads;
    for (WriterRun& run : runs) {
      threads.emplace_back([&bench, &start, &run] { run = RunWriter(bench, start); });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds = 0;
    for (const WriterRun& run : runs) {
      if (run.items == 0) {
        refused = true;
        continue;
      }
      rates += static_cast<double>(run.items) / run.seconds;
      seconds += run.seconds;
      items += run.items;
    }
    state.SetIterationTime(seconds / writers);
  }
  if (refused) return state.SkipWithError("a chain was refused");
  if (kind == AppKind::kCounting && counting.Live() != 0) state.SkipWithError("an instance leaked");
  state.SetItemsProcessed(items);
  // Seconds per item of all writers together; the summary compares these.
  state.counters[kTimePerItem] = static_cast<double>(state.iterations()) / rates;
}
BENCHMARK_CAPTURE(BM_Writers, counting, AppKind::kCounting)
    ->ArgName("writers")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Writers, no_application, AppKind::kNone)
    ->ArgName("writers")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->UseManualTime();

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

// --- Checkpoints -------------------------------------------------------------

// A three-level chain whose root holds 1,000 items, resampled into each level
// below: filled by feeding it, or by restoring the state saved from a chain
// so filled. Both report the time per root item of the fill. Making and
// releasing the chains stay outside the time, which the cases take with the
// steady clock: pausing the framework's timers reads the process's CPU
// clock, a system call, four times an iteration.
constexpr int kCheckpointItems = 1000;
const std::vector<std::pair<int, int>> kCheckpointChain = {
    {kCheckpointItems, 1}, {10 * kCheckpointItems, 10}, {100 * kCheckpointItems, 100}};

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_CheckpointFeed(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  for (auto _ : state) {
    Chain chain(bench.window_factory(), kCheckpointChain);
    if (!chain.ok()) return state.SkipWithError("the chain was refused");
    WindowFeed feed(bench.tdd_factory(), chain.root());
    const auto start = SteadyClock::now();
    feed.Steps(kCheckpointItems);
    state.SetIterationTime(SecondsSince(start));
  }
  if (counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations() * kCheckpointItems);
}
BENCHMARK(BM_CheckpointFeed)->UseManualTime();

YKTDDCheckpoint* CheckpointOf(YKTDDWindow* window) {
  return static_cast<YKTDDCheckpoint*>(window->GetInterface(kTDDCheckpointId));
}

// Save from the filled chain, then Restore into a fresh one.
void BM_CheckpointSaveRestore(State& state) {
  CountingApplication counting;
  Bench bench(&counting);
  if (!bench.started()) return state.SkipWithError("the module did not start");
  {
    Chain filled(bench.window_factory(), kCheckpointChain);
    if (!filled.ok()) return state.SkipWithError("the chain was refused");
    WindowFeed(bench.tdd_factory(), filled.root()).Steps(kCheckpointItems);
    std::uint64_t size = 0;
    if (CheckpointOf(filled.root())->GetStateSize(&size) != kTddOk) {
      return state.SkipWithError("no state size");
    }
    std::vector<unsigned char> buffer(size);
    for (auto _ : state) {
      Chain fresh(bench.window_factory(), kCheckpointChain);
      const auto start = SteadyClock::now();
      std::uint64_t written = 0;
      if (CheckpointOf(filled.root())->Save(buffer.data(), buffer.size(), &written) != kTddOk ||
          CheckpointOf(fresh.root())->Restore(buffer.data(), written) != kTddOk) {
        return state.SkipWithError("Save or Restore refused");
      }
      state.SetIterationTime(SecondsSince(start));
    }
    state.counters["state_bytes"] = static_cast<double>(size);
  }
  if (counting.Live() != 0) state.SkipWithError("an instance leaked");
  ReportItems(state, state.iterations() * kCheckpointItems);
}
BENCHMARK(BM_CheckpointSaveRestore)->UseManualTime();

// --- Summary -----------------------------------------------------------------

// Prints what the console reporter prints, with each case's ratio to the
// floor, then a summary table and the goals, each met or not.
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
    const double floor = Find("BM_TrueFloor");
    const double two = Find("BM_TwoDivisionFloor");
    std::printf("\n%-44s %10s %10s %10s\n", "case", "ns/item", "x floor", "x two-div");
    for (const std::string& name : order_) {
      const double ns = ns_per_item_[name];
      std::printf("%-44s %10.2f %10.2f %10.2f\n", name.c_str(), ns, Ratio(ns, floor),
                  Ratio(ns, two));
    }
    for (const auto& [name, bytes] : heap_bytes_) {
      std::printf("%-44s %10.1f heap bytes per held item, its slot included\n", name.c_str(),
                  bytes);
    }
    std::printf("\nwriters, items/s together against one writer:\n");
    for (const char* app : {"counting", "no_application"}) {
      const double one = Find(WritersName(app, 1));
      for (int n : {2, 4, 8}) {
        const double many = Find(WritersName(app, n));
        if (one > 0 && many > 0) {
          std::printf("  %-16s %d writers %8.2f x one writer\n", app, n, one / many);
        }
      }
    }

    std::printf("\ngoals:\n");
    if (floor <= 0) return;
    const double life = Find("BM_ItemLife/counting");
    if (life > 0) AtMost("item life, counting / true floor", life / floor, 20);
    const double set_mean = Find("BM_ItemLife/set_mean_counting");
    if (life > 0 && set_mean > 0) {
      AtMost("item life, set-aware mean / default manager", set_mean / life, 1.2);
    }
    for (const char* order : {"median", "p95"}) {
      const double ordered = Find(std::string("BM_ItemLife/set_") + order + "_counting");
      if (set_mean > 0 && ordered > 0) {
        AtMost((std::string("item life, set-aware ") + order + " / set-aware mean").c_str(),
               ordered / set_mean, 1.5);
      }
    }
    const double bare = Find("BM_ItemLife/no_application");
    if (bare > 0) AtMost("item life, no application / true floor", bare / floor, 13);
    const double chain = Find("BM_Chain/60:1,3600:60,86400:3600");
    const double single = Find("BM_SingleWindow/width:60");
    if (chain > 0 && single > 0) AtMost("three-level chain / its root alone", chain / single, 1.1);
    const double locked = Find("BM_Add/locked_root");
    if (locked > 0) AtMost("Add on a locked root / true floor", locked / floor, 4);
    const double reader = Find("BM_ReaderLockUnlock/writer_running:0/real_time");
    if (reader > 0) AtMost("a reader's Lock+Unlock / true floor", reader / floor, 10);
    const double alone = Find("BM_WriterWithReader/no_reader/real_time");
    const double disturbed = Find("BM_WriterWithReader/looping_reader/real_time");
    if (disturbed > 0 && alone > 0) {
      AtMost("writer with a looping reader / writer alone", disturbed / alone, 2);
    }
    const double find = Find("BM_FindByTime/hint_distance:999");
    if (find > 0) AtMost("FindByTime 999 places from its hint, ns", find, 100);
    for (const char* app : {"counting", "no_application"}) {
      const double one = Find(WritersName(app, 1));
      for (int n : {2, 4, 8}) {
        const double many = Find(WritersName(app, n));
        if (one <= 0 || many <= 0) continue;
        const double together = one / many;
        char what[64];
        if (std::string(app) == "counting") {
          std::snprintf(what, sizeof what, "%d writers, counting / one writer", n);
          AtLeast(what, together, 0.6);
        } else {
          std::snprintf(what, sizeof what, "%d writers, no application / one writer", n);
          AtLeast(what, together, 0.85 * n);
        }
      }
    }
    const double fed = Find("BM_CheckpointFeed/manual_time");
    const double restored = Find("BM_CheckpointSaveRestore/manual_time");
    if (fed > 0 && restored > 0) {
      AtMost("Save+Restore of 1,000 held items / feeding them", restored / fed, 0.2);
    }
    for (const auto& [name, bytes] : heap_bytes_) {
      if (name.starts_with("BM_HeldItemBytes/elements:1/")) {
        AtMost("bytes per held one-element item, slot included", bytes, 64);
      }
    }
  }

 private:
  void Record(Run& run) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
    if (run.run_type == Run::RT_Aggregate && !median && !mean) return;
    const std::string name = run.run_name.str();
    if (auto it = run.counters.find("heap_bytes/item"); it != run.counters.end()) {
      heap_bytes_[name] = it->second.value;
    }
    auto it = run.counters.find(kTimePerItem);
    if (it == run.counters.end() || run.error_occurred) return;
    const double ns = it->second.value * 1e9;
    // A median, once there is one, stands for the case.
    if (!mean) {
      if (ns_per_item_.find(name) == ns_per_item_.end()) order_.push_back(name);
      if (median || !has_median_[name]) ns_per_item_[name] = ns;
      has_median_[name] = has_median_[name] || median;
      if (name == "BM_TrueFloor") floor_ns_ = ns_per_item_[name];
    }
    if (floor_ns_ > 0) run.counters[kRatio] = ns / floor_ns_;
  }

  double Find(const std::string& name) const {
    auto it = ns_per_item_.find(name);
    return it == ns_per_item_.end() ? 0 : it->second;
  }

  static double Ratio(double ns, double floor) { return floor > 0 ? ns / floor : 0; }

  static std::string WritersName(const char* app, int n) {
    return "BM_Writers/" + std::string(app) + "/writers:" + std::to_string(n) + "/manual_time";
  }

  static void AtMost(const char* what, double value, double limit) {
    std::printf("  %-52s %8.2f  %s (at most %g)\n", what, value, value <= limit ? "met" : "NOT met",
                limit);
  }
  static void AtLeast(const char* what, double value, double limit) {
    std::printf("  %-52s %8.2f  %s (at least %g)\n", what, value,
                value >= limit ? "met" : "NOT met", limit);
  }

  std::vector<std::string> order_;
  std::map<std::string, double> ns_per_item_;
  std::map<std::string, bool> has_median_;
  std::map<std::string, double> heap_bytes_;
  double floor_ns_ = 0;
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
