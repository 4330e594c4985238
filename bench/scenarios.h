// The streams the benchmarks and the profile runs feed: the allocation-free
// floor, and items made by the module's factory and fed to windows and
// chains through the public interfaces.
#ifndef TDD_BENCH_SCENARIOS_H_
#define TDD_BENCH_SCENARIOS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench_host.h"
#include "tdd/tdd.h"

namespace tdd::bench {

// Every stream's item at time t carries this value: cheap, and not a
// constant the compiler could fold into the baseline's arithmetic.
inline double ValueAt(double t) { return static_cast<double>(static_cast<std::int64_t>(t) % 97); }

// The floors: the same stream over a ring of (time, value) pairs, expiring
// what lies a full width behind the newest, with no allocation per item.
// Push keeps a running sum only (the true floor); PushWithMean also keeps
// the running mean with the default manager's two divisions per item, in
// its order: one as the item enters, one as the oldest leaves.
class BaselineWindow {
 public:
  // capacity_log2: the ring holds 2^capacity_log2 pairs, which must be more
  // than the stream ever holds at once.
  BaselineWindow(double width, int capacity_log2)
      : ring_(std::size_t{1} << capacity_log2), mask_((1u << capacity_log2) - 1), width_(width) {}

  // n items at start, start + 1, ... through the true floor's loop, its
  // state in registers; answers the running sum. Both loops are compiled
  // on their own, the same code for every caller: inlined into a benchmark
  // case, the same loop ran 40% slower.
  [[gnu::noinline]] double Push(double start, std::int64_t n) {
    Entry* const ring = ring_.data();
    const std::uint32_t mask = mask_;
    const double width = width_;
    std::uint32_t head = head_;
    std::uint32_t size = size_;
    double sum = sum_;
    for (std::int64_t i = 0; i < n; ++i) {
      // Each time from the count, not from the one before: no chain of
      // additions through the loop.
      const double time = start + static_cast<double>(i);
      const double value = ValueAt(time);
      ring[--head & mask] = Entry{time, value};
      ++size;
      // The change is summed apart, so that the running sum takes one
      // dependent addition per item.
      double change = value;
      while (time - ring[(head + size - 1) & mask].time >= width) {
        change -= ring[(head + size - 1) & mask].value;
        --size;
      }
      sum += change;
    }
    head_ = head;
    size_ = size;
    sum_ = sum;
    return sum;
  }

  // The same with the running mean; answers the mean.
  [[gnu::noinline]] double PushWithMean(double start, std::int64_t n) {
    Entry* const ring = ring_.data();
    const std::uint32_t mask = mask_;
    const double width = width_;
    std::uint32_t head = head_;
    std::uint32_t size = size_;
    double mean = mean_;
    for (std::int64_t i = 0; i < n; ++i) {
      const double time = start + static_cast<double>(i);
      const double value = ValueAt(time);
      ring[--head & mask] = Entry{time, value};
      ++size;
      mean = (value + mean * static_cast<double>(size - 1)) / static_cast<double>(size);
      while (time - ring[(head + size - 1) & mask].time >= width) {
        const double old = ring[(head + size - 1) & mask].value;
        mean = (mean * static_cast<double>(size) - old) / static_cast<double>(size - 1);
        --size;
      }
    }
    head_ = head;
    size_ = size;
    mean_ = mean;
    return mean;
  }

  int size() const { return static_cast<int>(size_); }

 private:
  struct Entry {
    double time;
    double value;
  };
  std::vector<Entry> ring_;
  std::uint32_t mask_;
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
  double width_;
  double sum_ = 0;
  double mean_ = 0;
};

// Feeds the floors the same stream the windows get.
class BaselineFeed {
 public:
  BaselineFeed(double width, int capacity_log2) : window_(width, capacity_log2) {}
  // n items through the true floor's loop; answers the running sum.
  double Floor(std::int64_t n) {
    const double sum = window_.Push(time_, n);
    time_ += static_cast<double>(n);
    return sum;
  }
  // n items through the two-division floor's loop; answers the mean.
  double TwoDivisionFloor(std::int64_t n) {
    const double mean = window_.PushWithMean(time_, n);
    time_ += static_cast<double>(n);
    return mean;
  }
  int held() const { return window_.size(); }

 private:
  BaselineWindow window_;
  double time_ = 0;
};

struct ReleaseWindow {
  void operator()(YKTDDWindow* window) const { window->Release(); }
};
using WindowPtr = std::unique_ptr<YKTDDWindow, ReleaseWindow>;

// Windows chained root first, each the child of the one before; released
// together. Empty when the factory or an attachment refused.
class Chain {
 public:
  // levels: (width, period) of each window, the root first; null manager:
  // the module's default.
  Chain(YKTDDWindowFac* factory, const std::vector<std::pair<int, int>>& levels);
  bool ok() const { return !windows_.empty(); }
  // Null when the chain was refused.
  YKTDDWindow* root() const { return windows_.empty() ? nullptr : windows_.front().get(); }

 private:
  std::vector<WindowPtr> windows_;
};

// Makes items through the module's factory, one time unit apart, each with
// its value set: the first half of an item's life as a host lives it.
class ItemSource {
 public:
  explicit ItemSource(YKTDDFactory* factory) : factory_(factory) {}
  ATDD* Next() {
    ATDD* item = factory_->CreateTDD(1, time_);
    if (item != nullptr) item->SetValue(0, ValueAt(time_));
    time_ += 1;
    return item;
  }
  double time() const { return time_; }

 private:
  YKTDDFactory* factory_;
  double time_ = 0;
};

// The whole life of an item: made, filled, added to a root; its expiry and
// release happen inside a later Add.
class WindowFeed {
 public:
  WindowFeed(YKTDDFactory* factory, YKTDDWindow* root) : source_(factory), root_(root) {}
  void Step() { root_->Add(source_.Next()); }
  void Steps(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) Step();
  }
  ItemSource& source() { return source_; }

 private:
  ItemSource source_;
  YKTDDWindow* root_;
};

// A started module with an application object installed for as long as the
// bench lives.
class Bench {
 public:
  explicit Bench(HostApplication* app) : installed_(app) { started_ = host_.Start(); }
  bool started() const { return started_; }
  BenchHost& host() { return host_; }
  YKTDDFactory* tdd_factory() const { return host_.tdd_factory(); }
  YKTDDWindowFac* window_factory() const { return host_.window_factory(); }

 private:
  ScopedApplication installed_;
  BenchHost host_;
  bool started_ = false;
};

// A reader thread that takes and gives back a window's lock in a loop,
// waiting pause_ns between rounds (0: none), until stopped. It counts in
// locals and stores the totals once at the end, and its stop flag has a cache
// line of its own: a flag beside the writer's data on the writer's stack
// (the feed's clock, written every item) moved that line between the two
// threads on every round and every item: 132 ns per writer's item against
// 81 ns with the flag apart.
class LockingReader {
 public:
  LockingReader(YKTDDWindow* window, int pause_ns);
  LockingReader(const LockingReader&) = delete;
  LockingReader& operator=(const LockingReader&) = delete;
  ~LockingReader() { Stop(); }
  void Stop();
  // Valid after Stop(): the join orders the thread's stores before them.
  std::int64_t rounds() const { return rounds_; }
  std::int64_t failures() const { return failures_; }

 private:
  void Run(YKTDDWindow* window, int pause_ns);

  alignas(64) std::atomic<bool> stop_{false};
  alignas(64) std::int64_t rounds_ = 0;
  std::int64_t failures_ = 0;
  std::thread thread_;
};

// The window that the life-of-item figures are taken on: width 1000 and
// period 1, fed one item a time unit, so that it holds 1000 items.
inline constexpr int kHeldItems = 1000;
// The chain that the cascade figures are taken on.
std::vector<std::pair<int, int>> ThreeLevelChain();

}  // namespace tdd::bench

#endif  // TDD_BENCH_SCENARIOS_H_
