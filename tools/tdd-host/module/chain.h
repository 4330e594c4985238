// A chain of windows built from the command line, fed one reading at a time,
// with the rows that its notifications produce.
#ifndef TDD_HOST_CHAIN_H_
#define TDD_HOST_CHAIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
// shape are fed on one thread at a time. On cache lines of its own, as the
// thread that feeds its chains writes it for every item, while the threads
// beside it write what lies around it.
class alignas(64) ChainShape final : public NotificationSink {
 public:
  struct Config {
    std::vector<WindowSpec> windows;  // the root first
    ManagerChoice manager = ManagerChoice::kSetMean;
    // With kSetMean: each aggregation's managers, for a chain of windows of
    // its own; a row holds every aggregation's value of a column side by
    // side, the columns in order.
    std::vector<AggregationChoice> aggregations = {{"mean", ""}};
    // With more than 1: a cell whose window holds fewer values of its
    // column is no value.
    int min_count = 1;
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
  // Cells of an aggregate row: every value column times the aggregations,
  // or one for the default manager.
  int aggregate_count() const { return aggregate_count_; }
  // The chains of windows each chain has: one an aggregation.
  int aggregations() const { return static_cast<int>(managers_.size()); }
  // Whether chains keep per-window value counts (--min-count above 1).
  bool counting() const { return config_.min_count > 1; }

  void ItemAdded(YKTDDWindow* window, ATDD* item) override;
  void WindowUpdated(YKTDDWindow* window) override;
  void ItemExpired(YKTDDWindow* window, ATDD* item) override;

 private:
  friend class Chain;
  ChainShape(ModuleHost* host, Config config);

  ModuleHost* host_;
  Chain* feeding_ = nullptr;  // during a chain's Add
  // During a chain's Add to a root other than the first: the row that the
  // next notification fills in.
  std::size_t next_row_ = 0;
  // With min_count above 1, for each chain of the shape: the values each
  // of its windows holds of each column, window by window, kept from the
  // items that enter and expire. Apart from the chains, so that a chain
  // costs no more memory without --min-count.
  std::unordered_map<const Chain*, std::vector<int>> counts_;
  Config config_;
  RowLog* rows_ = &own_rows_;
  // An aggregation's managers for windows fed with items and with
  // aggregates; one null pair: the module's own.
  std::vector<ATDDMan*> managers_ = {nullptr};
  std::vector<ATDDMan*> below_ = {nullptr};
  int aggregate_count_ = 1;
  std::vector<ManagerPtr> own_managers_;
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
  // Releases the windows, the root first, and builds them anew: the chain
  // then holds nothing, as one just built. Answers as Build.
  bool Rebuild(std::string* error);

  // Makes an item at time from values[i] where set[i] is not 0, and hands it
  // to every root, one an aggregation; the rows its notifications make go
  // to rows(), each made by the first root's windows and filled in by the
  // others', whose windows give the same rows in the same order. Chains of
  // different shapes may be fed on several threads at once. Answers false
  // when the module cannot make or refuses it.
  bool Add(double time, const double* values, const unsigned char* set);

  RowLog& rows() const { return shape_->rows(); }
  // With min_count above 1: counts every window's values afresh from its
  // items, as after a restore.
  void Recount();
  // Whether an update came without an aggregate to write.
  bool lost_rows() const { return lost_rows_; }
  int levels() const { return levels_; }
  int roots() const { return roots_; }
  // The windows that Add feeds, one an aggregation, whose checkpoints save
  // and restore the chain.
  YKTDDWindow* root(int aggregation = 0) const { return windows()[aggregation * levels_]; }

 private:
  friend class ChainShape;
  // Chains of this many windows or fewer keep them inline, with no
  // allocation of their own.
  static constexpr int kInlineWindows = 2;

  int window_count() const { return levels_ * roots_; }
  YKTDDWindow* const* windows() const { return window_count() <= kInlineWindows ? inline_ : more_; }
  YKTDDWindow** windows() { return window_count() <= kInlineWindows ? inline_ : more_; }
  // The window's level (the root is 0) and its aggregation, or -1 for a
  // window outside the chain, such as a resampler.
  int LevelOf(YKTDDWindow* window, int* aggregation) const;
  // Writes the row of an item or update of the window at level, of
  // aggregation, or fills in that aggregation's cells.
  void Record(RowLog::Kind kind, int level, int aggregation, double time, int count, ATDD* item);
  void ItemExpired(YKTDDWindow* window, ATDD* item);
  void ReleaseWindows();
  // Adds change to the counts of window (at level, of aggregation) of each
  // column that item has a value of.
  void Count(int level, int aggregation, ATDD* item, int change);
  // Blanks the cells of aggregation in row whose column window (at level)
  // holds fewer than min_count values of.
  void BlankSparse(int level, int aggregation, std::size_t row);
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
  int levels_;           // the shape's, kept beside the windows
  std::uint16_t roots_;  // the shape's aggregations, kMaxAggregations at most
  bool lost_rows_ = false;
};

}  // namespace tdd::host

#endif  // TDD_HOST_CHAIN_H_
