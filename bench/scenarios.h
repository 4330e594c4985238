// The streams the benchmarks and the profile runs feed: the allocation-free
// floor, and items made by the module's factory and fed to windows and
// chains through the public interfaces.
#ifndef TDD_BENCH_SCENARIOS_H_
#define TDD_BENCH_SCENARIOS_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bench_host.h"
#include "tdd/tdd.h"

namespace tdd::bench {

// Every stream's item at time t carries this value: cheap, and not a
// constant the compiler could fold into the baseline's arithmetic.
inline double ValueAt(double t) { return static_cast<double>(static_cast<std::int64_t>(t) % 97); }

// The floor: the same running mean over a ring of (time, value) pairs with a
// running sum, expiring what lies a full width behind the newest, with no
// allocation per item.
class BaselineWindow {
 public:
  // capacity_log2: the ring holds 2^capacity_log2 pairs, more than the
  // stream ever holds; were it full, the oldest pair would leave early.
  BaselineWindow(double width, int capacity_log2)
      : ring_(std::size_t{1} << capacity_log2), mask_((1u << capacity_log2) - 1), width_(width) {}

  // One item's whole life: it enters, older ones expire. Answers the mean.
  double Add(double time, double value) {
    if (size_ == mask_ + 1) PopOldest();
    --head_;
    ring_[head_ & mask_] = Entry{time, value};
    ++size_;
    sum_ += value;
    while (time - Oldest().time >= width_) PopOldest();
    return sum_ / static_cast<double>(size_);
  }
  int size() const { return static_cast<int>(size_); }

 private:
  struct Entry {
    double time;
    double value;
  };
  const Entry& Oldest() const { return ring_[(head_ + size_ - 1) & mask_]; }
  void PopOldest() {
    sum_ -= Oldest().value;
    --size_;
  }

  std::vector<Entry> ring_;
  std::uint32_t mask_;
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
  double width_;
  double sum_ = 0;
};

// Feeds the baseline the same stream the windows get.
class BaselineFeed {
 public:
  BaselineFeed(double width, int capacity_log2) : window_(width, capacity_log2) {}
  double Step() {
    const double mean = window_.Add(time_, ValueAt(time_));
    time_ += 1;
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

// The window that the life-of-item figures are taken on: width 1000 and
// period 1, fed one item a time unit, so that it holds 1000 items.
inline constexpr int kHeldItems = 1000;
// The chain that the cascade figures are taken on.
std::vector<std::pair<int, int>> ThreeLevelChain();

}  // namespace tdd::bench

#endif  // TDD_BENCH_SCENARIOS_H_
