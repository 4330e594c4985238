#include "chain.h"

namespace tdd::host {
namespace {

std::string Link(std::size_t index, const WindowSpec& window_size) {
  return "window " + std::to_string(index + 1) + " (" + std::to_string(window_size.width) + ":" +
         std::to_string(window_size.period) + ")";
}

}  // namespace

Chain::Chain(ModuleHost* host, const Config& config)
    : host_(host),
      rows_(&own_rows_),
      value_count_(config.value_count),
      record_items_(config.record_items),
      record_aggregates_(config.record_aggregates) {}

std::unique_ptr<Chain> Chain::Build(ModuleHost* host, const Config& config, std::string* error) {
  std::unique_ptr<Chain> chain(new Chain(host, config));
  ATDDMan* manager = nullptr;
  ATDDMan* below = nullptr;
  chain->aggregate_count_ = 1;
  if (config.manager == ManagerChoice::kSetMean) {
    chain->manager_ = config.make(host->tdd_factory(), config.value_count);
    manager = below = chain->manager_.get();
    if (config.make_below != nullptr) {
      chain->below_manager_ = config.make_below(host->tdd_factory(), config.value_count);
      below = chain->below_manager_.get();
    }
    if (manager == nullptr || below == nullptr) {
      *error = "the module's manager factory made no manager";
      return nullptr;
    }
    chain->aggregate_count_ = config.value_count;
  }
  for (std::size_t i = 0; i < config.windows.size(); ++i) {
    const WindowSpec& window_size = config.windows[i];
    // A window whose period differs from its parent's gets aggregates, and
    // so does every window below it.
    if (i > 0 && window_size.period != config.windows[i - 1].period) manager = below;
    // Both fit: the ticks were chosen so that every width and period does.
    YKTDDWindow* window = host->window_factory()->CreateWindow(
        static_cast<int>(window_size.width * config.ticks_per_unit),
        static_cast<int>(window_size.period * config.ticks_per_unit), manager);
    if (window == nullptr) {
      *error = "the module made no window for " + Link(i, window_size);
      return nullptr;
    }
    chain->windows_.push_back(window);
    // A manager that could not make its aggregate leaves the window
    // without one, and every update of it would go unreported.
    ATDD* aggregate = nullptr;
    int count = 0;
    if (window->GetAggregate(&aggregate, &count) != kTddOk) {
      *error = "the module made " + Link(i, window_size) + " without an aggregate";
      return nullptr;
    }
    if (i == 0) continue;
    if (chain->windows_[i - 1]->AttachChild(window) != kTddOk) {
      const WindowSpec& parent = config.windows[i - 1];
      *error =
          "the module refused to attach " + Link(i, window_size) + " below " + Link(i - 1, parent);
      if (window_size.period > parent.width) {
        *error += ": a window's period may not exceed the width of the window above it (" +
                  std::to_string(window_size.period) + " > " + std::to_string(parent.width) + ")";
      }
      return nullptr;
    }
  }
  return chain;
}

Chain::~Chain() {
  for (YKTDDWindow* window : windows_) window->Release();
}

bool Chain::Add(double time, const double* values, const unsigned char* set) {
  ATDD* item = host_->tdd_factory()->CreateTDD(value_count_, time);
  if (item == nullptr) return false;
  for (int i = 0; i < value_count_; ++i) {
    if (set[i] != 0) item->SetValue(i, values[i]);
  }
  // The notifications of this add come back on this thread, for this chain
  // alone, while other threads feed theirs.
  const NotificationSink::Scoped routed(this);
  return windows_.front()->Add(item) == kTddOk;
}

int Chain::LevelOf(YKTDDWindow* window) const {
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (windows_[i] == window) return static_cast<int>(i);
  }
  return -1;
}

void Chain::ItemAdded(YKTDDWindow* window, ATDD* item) {
  if (!record_items_) return;
  const int level = LevelOf(window);
  if (level >= 1) rows_->Add(RowLog::Kind::kItem, level, item->GetTime(), 0, item);
}

void Chain::WindowUpdated(YKTDDWindow* window) {
  if (!record_aggregates_) return;
  const int level = LevelOf(window);
  if (level < 0) return;
  ATDD* aggregate = nullptr;
  int count = 0;
  if (window->GetAggregate(&aggregate, &count) == kTddOk) {
    rows_->Add(RowLog::Kind::kAggregate, level, aggregate->GetTime(), count, aggregate);
  } else {
    lost_rows_ = true;
  }
}

}  // namespace tdd::host
