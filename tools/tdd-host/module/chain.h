// A chain of windows built from the command line, fed one reading at a time,
// with the rows that its notifications produce.
#ifndef TDD_HOST_CHAIN_H_
#define TDD_HOST_CHAIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aggregations.h"
#include "module_host.h"
#include "options.h"
#include "row_log.h"
#include "tdd/tdd.h"

namespace tdd::host {

class Chain;

// What every chain of a run shares: the windows' sizes, the managers and
// where the rows go. A manager of the module's holds no state that changes,
// so one serves the windows of every chain, on every thread. The shape
// passes each notification on to the chain it is feeding: the chains of one
// shape are fed on one thread at a time.
class ChainShape final : public NotificationSink {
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

  // Makes the managers that config asks for through /*in*/ host's manager
  // factory. Answers null and sets /*out*/ error when the module makes none.
  // host must outlive the shape, and the shape every chain of it.
  static std::unique_ptr<ChainShape> Make(ModuleHost* host, const Config& config,
                                          std::string* error);
  ChainShape(const ChainShape&) = delete;
  ChainShape& operator=(const ChainShape&) = delete;

  // The same shape and managers with the rows sent to /*in*/ rows (borrowed;
  // it outlives every chain of the copy), for the chains of one thread: they
  // share one log, which stays in the cache while each chain's own would go
  // cold. The copy owns no manager and must not outlive this shape.
  std::unique_ptr<ChainShape> WithRows(RowLog* rows) const;

  RowLog& rows() const { return *rows_; }
  // Elements of an aggregate: every value column, or one for the default manager.
  int aggregate_count() const { return aggregate_count_; }

  void ItemAdded(YKTDDWindow* window, ATDD* item) override;
  void WindowUpdated(YKTDDWindow* window) override;

 private:
  friend class Chain;
  ChainShape(ModuleHost* host, Config config) : host_(host), config_(std::move(config)) {}

  ModuleHost* host_;
  Chain* feeding_ = nullptr;  // during a chain's Add
  Config config_;
  RowLog* rows_ = &own_rows_;
  ATDDMan* manager_ = nullptr;  // null: the module's own
  ATDDMan* below_ = nullptr;
  int aggregate_count_ = 1;
  ManagerPtr own_manager_;
  ManagerPtr own_below_;
  RowLog own_rows_;
};

class Chain final {
 public:
  using Config = ChainShape::Config;

  // A chain of /*in*/ shape's (borrowed; it outlives the chain) without
  // windows yet: Build makes them.
  explicit Chain(ChainShape* shape);
  // Releases the windows, the root first.
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Makes the windows through the host's window factory and attaches each
  // below the one before. Answers false and sets /*out*/ error, naming the
  // link and why, when a window cannot be made or attached; the windows
  // made are released when the chain goes.
  bool Build(std::string* error);

  // Makes an item at time from values[i] where set[i] is not 0, and hands it
  // to the root; the rows its notifications make go to rows(). Chains of
  // different shapes may be fed on several threads at once. Answers false
  // when the module cannot make or refuses it.
  bool Add(double time, const double* values, const unsigned char* set);

  RowLog& rows() const { return shape_->rows(); }
  // Whether an update came without an aggregate to write.
  bool lost_rows() const { return lost_rows_; }
  int levels() const { return levels_; }
  // The window that Add feeds, whose checkpoint saves and restores the chain.
  YKTDDWindow* root() const { return windows()[0]; }

 private:
  friend class ChainShape;
  // Chains of this many windows or fewer keep them inline, with no
  // allocation of their own.
  static constexpr int kInlineWindows = 2;

  YKTDDWindow* const* windows() const { return levels() <= kInlineWindows ? inline_ : more_; }
  YKTDDWindow** windows() { return levels() <= kInlineWindows ? inline_ : more_; }
  // The window's level (the root is 0), or -1 for a window outside the
  // chain, such as a resampler.
  int LevelOf(YKTDDWindow* window) const;
  void ItemAdded(YKTDDWindow* window, ATDD* item);
  void WindowUpdated(YKTDDWindow* window);

  // One per key: what does not differ between keys lives in the shape.
  ChainShape* shape_;
  // The windows in place, or for a longer chain an array of its own: a
  // keyed run keeps a chain for every key.
  union {
    YKTDDWindow* inline_[kInlineWindows] = {};
    YKTDDWindow** more_;
  };
  int levels_;  // the shape's, kept beside the windows
  bool lost_rows_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_CHAIN_H_
