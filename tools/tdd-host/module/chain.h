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
#include "options.h"
#include "row_log.h"
#include "tdd/tdd.h"

namespace tdd::host {

class Chain final : public NotificationSink {
 public:
  struct Config {
    std::vector<WindowSpec> windows;  // the root first
    ManagerChoice manager = ManagerChoice::kSetMean;
    // With kSetMean: the manager of the windows fed with items, and of those
    // fed with aggregates unless make_below is given.
    ManagerMaker make = nullptr;
    ManagerMaker make_below = nullptr;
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
  // to the root; the rows its notifications make go to rows(). Chains may be
  // fed on several threads at once, each by one. Answers false when the
  // module cannot make or refuses it.
  bool Add(double time, const double* values, const unsigned char* set);

  RowLog& rows() { return *rows_; }
  // Sends the rows to /*in*/ rows (borrowed; it outlives the chain) instead
  // of the chain's own log: the chains fed on one thread can share one log,
  // which stays in the cache while each chain's own would go cold.
  void set_rows(RowLog* rows) { rows_ = rows; }
  // Whether an update came without an aggregate to write.
  bool lost_rows() const { return lost_rows_; }
  int levels() const { return static_cast<int>(windows_.size()); }
  // The window that Add feeds, whose checkpoint saves and restores the chain.
  YKTDDWindow* root() const { return windows_.front(); }
  // Elements of an aggregate: every value column, or one for the default manager.
  int aggregate_count() const { return aggregate_count_; }

  void ItemAdded(YKTDDWindow* window, ATDD* item) override;
  void WindowUpdated(YKTDDWindow* window) override;

 private:
  Chain(ModuleHost* host, const Config& config);
  // The window's level (the root is 0), or -1 for a window outside the
  // chain, such as a resampler.
  int LevelOf(YKTDDWindow* window) const;

  // What every Add and notification reads comes first, side by side (a
  // cache line or two, not four): with many keys a chain is cold each time
  // it is fed.
  ModuleHost* host_;
  std::vector<YKTDDWindow*> windows_;
  RowLog* rows_;
  int value_count_;
  bool record_items_;
  bool record_aggregates_;
  bool lost_rows_ = false;
  int aggregate_count_ = 0;
  ManagerPtr manager_;        // null: the module's own
  ManagerPtr below_manager_;  // null: manager_ serves every window
  RowLog own_rows_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_CHAIN_H_
