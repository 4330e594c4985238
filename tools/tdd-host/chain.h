// A chain of windows built from the command line, fed one reading at a time,
// with the rows that its notifications produce.
#ifndef TDD_HOST_CHAIN_H_
#define TDD_HOST_CHAIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aggregations.h"
#include "module_host.h"
#include "tdd/tdd.h"

namespace tdd::host {

struct WindowSpec {
  int width = 0;
  int period = 0;
};

enum class ManagerChoice {
  kSetMean,  // CSetMeanMan: each element's mean over the items that set it
  kDefault,  // the module's own running mean of element 0
};

// Rows kept as numbers until they are written: one per item that entered a
// window below the root, and one per completed update of any window.
class RowLog {
 public:
  enum class Kind { kItem, kAggregate };
  struct Row {
    Kind kind;
    int level;
    double time;
    int count;             // items held, for aggregate rows
    const double* values;  // NaN where the element has no value
    int value_count;
  };

  void Add(Kind kind, int level, double time, int count, ATDD* item);
  void Clear() { data_.clear(); }
  bool empty() const { return data_.empty(); }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (std::size_t at = 0; at < data_.size();) {
      const int value_count = static_cast<int>(data_[at + 4]);
      visit(Row{static_cast<Kind>(data_[at]), static_cast<int>(data_[at + 1]), data_[at + 2],
                static_cast<int>(data_[at + 3]), data_.data() + at + kHeader, value_count});
      at += kHeader + static_cast<std::size_t>(value_count);
    }
  }

 private:
  static constexpr std::size_t kHeader = 5;  // kind, level, time, count, value count
  std::vector<double> data_;                 // reused: its capacity stays
};

class Chain final : public NotificationSink {
 public:
  struct Config {
    std::vector<WindowSpec> windows;  // the root first
    ManagerChoice manager = ManagerChoice::kSetMean;
    Aggregation aggregation = Aggregation::kMean;  // with kSetMean; one that has a maker
    // Widths and periods are given in time units; the windows count this
    // many ticks in one.
    std::int64_t ticks_per_unit = 1;
    int value_count = 0;             // elements of every item
    bool record_items = false;       // rows for items entering levels below the root
    bool record_aggregates = false;  // rows for every completed update
  };

  // Makes the windows through /*in*/ host's window factory and attaches each
  // below the one before. Answers null and sets /*out*/ error, naming the
  // link and why, when a window cannot be made or attached. host must
  // outlive the chain.
  static std::unique_ptr<Chain> Build(ModuleHost* host, const Config& config, std::string* error);
  // Releases the windows, the root first, then the manager.
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Makes an item at time from values[i] where set[i] is not 0, and hands it
  // to the root. Answers false when the module cannot make or refuses it.
  bool Add(double time, const double* values, const unsigned char* set);

  RowLog& rows() { return rows_; }
  int levels() const { return static_cast<int>(windows_.size()); }
  // Elements of an aggregate: every value column, or one for the default manager.
  int aggregate_count() const { return aggregate_count_; }

  void ItemAdded(YKTDDWindow* window, ATDD* item) override;
  void WindowUpdated(YKTDDWindow* window) override;

 private:
  Chain(ModuleHost* host, const Config& config);
  // The window's level (the root is 0), or -1 for a window outside the
  // chain, such as a resampler.
  int LevelOf(YKTDDWindow* window) const;

  ModuleHost* host_;
  Config config_;
  std::unique_ptr<ATDDMan> manager_;  // null: the module's own
  std::vector<YKTDDWindow*> windows_;
  int aggregate_count_ = 0;
  RowLog rows_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_CHAIN_H_
