/*
 * Builds the windows of a chain, one line of levels per aggregation, feeds readings in at the root
 * of each line and turns the module's notifications into rows. Chain::Add marks itself in the
 * shape's feeding_; the notifications reach the ChainShape, which hands them to that chain, where
 * they change counts or go through Record to the row log. Chains sharing a shape also share
 * feeding_ and next_row_, so only one of them may be inside Add at a time. Build must have
 * succeeded before Add, which uses the roots without checking them.
 */
#include "chain.h"

#include <algorithm>
#include <cmath>

namespace tdd::host {
namespace {

std::string Link(std::size_t index, const WindowSpec& window_size) {
  return "window " + std::to_string(index + 1) + " (" + std::to_string(window_size.width) + ":" +
         std::to_string(window_size.period) + ")";
}

}  // namespace

// Only the notifications that make rows or counts are passed on: most runs
// need one kind of the three.
ChainShape::ChainShape(ModuleHost* host, Config config) : host_(host), config_(std::move(config)) {
  // Counting needs both additions and expiries, since a count is kept by adding one and taking one
  // away; item rows need additions alone.
  set_kinds((config_.record_items || counting() ? kItemsAdded : 0u) |
            (counting() ? kItemsExpired : 0u) | (config_.record_aggregates ? kUpdates : 0u));
}

// Only the kSetMean choice makes managers here, one per aggregation plus a second where the choice
// names another for the windows below. On failure the managers made so far go with the shape.
std::unique_ptr<ChainShape> ChainShape::Make(ModuleHost* host, const Config& config,
                                             std::string* error) {
  std::unique_ptr<ChainShape> shape(new ChainShape(host, config));
  if (config.manager != ManagerChoice::kSetMean) return shape;
  shape->managers_.clear();
  shape->below_.clear();
  for (const AggregationChoice& choice : config.aggregations) {
    ManagerPtr manager = MakeManager(host->tdd_factory(), choice.name, config.value_count);
    ManagerPtr below = choice.below.empty()
                           ? nullptr
                           : MakeManager(host->tdd_factory(), choice.below, config.value_count);
    if (manager == nullptr || (!choice.below.empty() && below == nullptr)) {
      *error = "the module's manager factory made no manager for --agg " + choice.name;
      return nullptr;
    }
    // managers_ and below_ hold plain pointers while own_managers_ keeps the objects alive; moving
    // a ManagerPtr leaves the manager at its address.
    shape->managers_.push_back(manager.get());
    shape->below_.push_back(below != nullptr ? below.get() : manager.get());
    shape->own_managers_.push_back(std::move(manager));
    if (below != nullptr) shape->own_managers_.push_back(std::move(below));
  }
  if (shape->managers_.empty()) {
    *error = "no aggregation to make a manager for";
    return nullptr;
  }
  shape->aggregate_count_ = config.value_count * shape->aggregations();
  return shape;
}

// The copy borrows the managers without taking own_managers_, so this shape must outlive it and
// every window built from it.
std::unique_ptr<ChainShape> ChainShape::WithRows(RowLog* rows) const {
  std::unique_ptr<ChainShape> copy(new ChainShape(host_, config_));
  copy->rows_ = rows;
  copy->managers_ = managers_;
  copy->below_ = below_;
  copy->aggregate_count_ = aggregate_count_;
  return copy;
}

// A notification that arrives while no chain is in Add, such as during a release, finds feeding_
// null and is dropped.
void ChainShape::ItemAdded(YKTDDWindow* window, ATDD* item) {
  if (feeding_ != nullptr) feeding_->ItemAdded(window, item);
}

void ChainShape::WindowUpdated(YKTDDWindow* window) {
  if (feeding_ != nullptr) feeding_->WindowUpdated(window);
}

void ChainShape::ItemExpired(YKTDDWindow* window, ATDD* item) {
  if (feeding_ != nullptr) feeding_->ItemExpired(window, item);
}

// Every window slot starts empty, the destructor releasing those made.
Chain::Chain(ChainShape* shape)
    : shape_(shape),
      levels_(static_cast<int>(shape->config_.windows.size())),
      roots_(static_cast<std::uint16_t>(shape->aggregations())) {
  // The trailing parentheses set every slot to null, which ReleaseWindows relies on to find where
  // the made windows end.
  if (window_count() > kInlineWindows)
    more_ = new YKTDDWindow*[static_cast<std::size_t>(window_count())]();
  // Fresh windows hold nothing.
  if (shape->counting()) {
    shape->counts_[this].assign(static_cast<std::size_t>(window_count()) *
                                    static_cast<std::size_t>(shape->config_.value_count),
                                0);
  }
}

bool Chain::Build(std::string* error) {
  const ChainShape::Config& config = shape_->config_;
  ModuleHost* host = shape_->host_;
  // Slots run aggregation by aggregation, level by level: with 3 levels, level 2 of aggregation 1
  // is slot 1 * 3 + 2 = 5. LevelOf and Recount undo this by division and remainder.
  YKTDDWindow** const made = windows();
  for (int a = 0; a < roots_; ++a) {
    ATDDMan* manager = shape_->managers_[static_cast<std::size_t>(a)];
    for (std::size_t i = 0; i < config.windows.size(); ++i) {
      const WindowSpec& window_size = config.windows[i];
      // A window whose period differs from its parent's gets aggregates,
      // and so does every window below it.
      if (i > 0 && window_size.period != config.windows[i - 1].period) {
        // The switch lasts to the end of this line of windows. With 60:10, 300:10 and 3600:60 the
        // first two use the aggregation's own manager and the third the one for below; the next
        // aggregation starts afresh.
        manager = shape_->below_[static_cast<std::size_t>(a)];
      }
      // Both fit: the ticks were chosen so that every width and period does.
      YKTDDWindow* window = host->window_factory()->CreateWindow(
          static_cast<int>(window_size.width * config.ticks_per_unit),
          static_cast<int>(window_size.period * config.ticks_per_unit), manager);
      if (window == nullptr) {
        *error = "the module made no window for " + Link(i, window_size);
        return false;
      }
      // The slot is filled before the checks that follow, so a window that fails one of them is
      // still released with the others.
      YKTDDWindow** const slot = made + a * levels_ + static_cast<int>(i);
      *slot = window;
      // A manager that could not make its aggregate leaves the window
      // without one, and every update of it would go unreported.
      ATDD* aggregate = nullptr;
      int count = 0;
      if (window->GetAggregate(&aggregate, &count) != kTddOk) {
        *error = "the module made " + Link(i, window_size) + " without an aggregate";
        return false;
      }
      if (i == 0) continue;
      if (slot[-1]->AttachChild(window) != kTddOk) {
        const WindowSpec& parent = config.windows[i - 1];
        *error = "the module refused to attach " + Link(i, window_size) + " below " +
                 Link(i - 1, parent);
        if (window_size.period > parent.width) {
          *error += ": a window's period may not exceed the width of the window above it (" +
                    std::to_string(window_size.period) + " > " + std::to_string(parent.width) + ")";
        }
        return false;
      }
    }
  }
  return true;
}

// The windows are released first because their pointers may lie in more_. The counts are keyed by
// this chain's address, so the entry has to go with it.
Chain::~Chain() {
  ReleaseWindows();
  if (window_count() > kInlineWindows) delete[] more_;
  if (shape_->counting()) shape_->counts_.erase(this);
}

// Build fills the slots in order, so the first null ends the list, even after a Build that failed
// midway. Clearing each slot makes a second call harmless, as when the destructor follows a failed
// Rebuild.
void Chain::ReleaseWindows() {
  YKTDDWindow** const made = windows();
  for (int i = 0; i < window_count() && made[i] != nullptr; ++i) {
    made[i]->Release();
    made[i] = nullptr;
  }
}

bool Chain::Rebuild(std::string* error) {
  ReleaseWindows();
  if (!Build(error)) return false;
  Recount();
  return true;
}

// Derives the counts anew from the items the windows now hold, as the running counts describe the
// windows that were released.
void Chain::Recount() {
  if (!shape_->counting()) return;
  std::vector<int>& counts = shape_->counts_[this];
  std::fill(counts.begin(), counts.end(), 0);
  YKTDDWindow* const* const made = windows();
  for (int w = 0; w < window_count(); ++w) {
    ItemPosition first{};
    ItemPosition end{};
    if (made[w] == nullptr || made[w]->GetConstItemRange(&first, &end) != kTddOk) continue;
    for (ItemPosition at = first; at != end; ++at) Count(w % levels_, w / levels_, *at, 1);
  }
}

bool Chain::Add(double time, const double* values, const unsigned char* set) {
  ChainShape& shape = *shape_;
  const int value_count = shape.config_.value_count;
  YKTDDFactory* const factory = shape.host_->tdd_factory();
  // Every root starts from this same row: root 0 appends rows from here on, and each later root
  // resets next_row_ to it and fills its own cells in them.
  const std::size_t first_row = rows().size();
  // The notifications of this add come back on this thread, for this chain
  // alone, while other threads feed theirs.
  const NotificationSink::Scoped routed(&shape);
  bool taken = true;
  for (int a = 0; a < roots_; ++a) {
    ATDD* item = factory->CreateTDD(value_count, time);
    if (item == nullptr) {
      taken = false;
      break;
    }
    for (int i = 0; i < value_count; ++i) {
      // Cells without a value stay unset, and so are left out of the counts too.
      if (set[i] != 0) item->SetValue(i, values[i]);
    }
    YKTDDWindow* const root = this->root(a);
    shape.next_row_ = first_row;
    shape.feeding_ = this;
    // The root's items make no rows, and without --min-count no counts.
    if (!shape.counting()) shape.set_unheard(root);
    // Add stands before taken in the condition, so a root is still fed after an earlier one
    // refused its item; only a failed CreateTDD ends the loop.
    taken = root->Add(item) == kTddOk && taken;
  }
  shape.feeding_ = nullptr;
  shape.set_unheard(nullptr);
  return taken;
}

int Chain::LevelOf(YKTDDWindow* window, int* aggregation) const {
  YKTDDWindow* const* const made = windows();
  for (int i = 0; i < window_count(); ++i) {
    if (made[i] == window) {
      *aggregation = i / levels_;
      return i % levels_;
    }
  }
  // The window is not one of this chain's; aggregation is left as it was, and callers ignore the
  // notification.
  return -1;
}

void Chain::ItemAdded(YKTDDWindow* window, ATDD* item) {
  const bool counting = shape_->counting();
  if (!shape_->config_.record_items && !counting) return;
  int aggregation = 0;
  const int level = LevelOf(window, &aggregation);
  if (level < 0) return;
  if (counting) Count(level, aggregation, item, 1);
  if (level >= 1 && shape_->config_.record_items) {
    Record(RowLog::Kind::kItem, level, aggregation, item->GetTime(), 0, item);
  }
}

void Chain::ItemExpired(YKTDDWindow* window, ATDD* item) {
  if (!shape_->counting()) return;
  int aggregation = 0;
  const int level = LevelOf(window, &aggregation);
  if (level >= 0) Count(level, aggregation, item, -1);
}

// Adding and expiring apply the same test to a cell, so an item takes away exactly what it once
// added. Unset and NaN cells count for nothing.
void Chain::Count(int level, int aggregation, ATDD* item, int change) {
  const int value_count = shape_->config_.value_count;
  int* const counts =
      shape_->counts_[this].data() + static_cast<std::size_t>(aggregation * levels_ + level) *
                                         static_cast<std::size_t>(value_count);
  // The counts have room for value_count cells per window, so further cells of an item must not be
  // reached.
  const int n = std::min(item->GetCount(), value_count);
  for (int i = 0; i < n; ++i) {
    if (item->IsSet(i) && !std::isnan(item->GetValue(i))) counts[i] += change;
  }
}

void Chain::WindowUpdated(YKTDDWindow* window) {
  if (!shape_->config_.record_aggregates) return;
  int aggregation = 0;
  const int level = LevelOf(window, &aggregation);
  if (level < 0) return;
  ATDD* aggregate = nullptr;
  int count = 0;
  if (window->GetAggregate(&aggregate, &count) == kTddOk) {
    Record(RowLog::Kind::kAggregate, level, aggregation, aggregate->GetTime(), count, aggregate);
  } else {
    // A row is missing from here on, which is remembered in lost_rows_ rather than reported at
    // once.
    lost_rows_ = true;
  }
}

// The first aggregation decides which rows exist, and the others find theirs by order alone. If
// root 0 appended rows 10 and 11, root 1 starts with next_row_ at 10 and fills 10, then 11.
void Chain::Record(RowLog::Kind kind, int level, int aggregation, double time, int count,
                   ATDD* item) {
  std::size_t row = 0;
  if (aggregation == 0) {
    row = rows().size();
    rows().Add(kind, level, time, count, item, roots_);
  } else {
    // Moves on even when Fill refuses, so that the next notification still meets its own row.
    row = shape_->next_row_++;
    // Every root's windows make the same rows, values aside.
    if (!rows().Fill(row, kind, level, item, roots_, aggregation)) {
      lost_rows_ = true;
      return;
    }
  }
  if (kind == RowLog::Kind::kAggregate && shape_->counting()) {
    BlankSparse(level, aggregation, row);
  }
}

// The window's items are what it aggregates: the input's items, or its
// parent's aggregates, whose cells are set where the parent had a value.
void Chain::BlankSparse(int level, int aggregation, std::size_t row) {
  const int value_count = shape_->config_.value_count;
  const int* const counts =
      shape_->counts_[this].data() + static_cast<std::size_t>(aggregation * levels_ + level) *
                                         static_cast<std::size_t>(value_count);
  for (int i = 0; i < value_count; ++i) {
    // The cells of a value lie side by side, one per aggregation: value 2 of aggregation 1 among 3
    // is cell 2 * 3 + 1 = 7. With min_count 3, a count of 2 blanks it and a count of 3 keeps it.
    if (counts[i] < shape_->config_.min_count) rows().Blank(row, i * roots_ + aggregation);
  }
}

}  // namespace tdd::host
