#include "chain.h"

namespace tdd::host {
namespace {

std::string Link(std::size_t index, const WindowSpec& window_size) {
  return "window " + std::to_string(index + 1) + " (" + std::to_string(window_size.width) + ":" +
         std::to_string(window_size.period) + ")";
}

}  // namespace

std::unique_ptr<ChainShape> ChainShape::Make(ModuleHost* host, const Config& config,
                                             std::string* error) {
  std::unique_ptr<ChainShape> shape(new ChainShape(host, config));
  if (config.manager != ManagerChoice::kSetMean) return shape;
  shape->own_manager_ = config.make(host->tdd_factory(), config.value_count);
  shape->manager_ = shape->below_ = shape->own_manager_.get();
  if (config.make_below != nullptr) {
    shape->own_below_ = config.make_below(host->tdd_factory(), config.value_count);
    shape->below_ = shape->own_below_.get();
  }
  if (shape->manager_ == nullptr || shape->below_ == nullptr) {
    *error = "the module's manager factory made no manager";
    return nullptr;
  }
  shape->aggregate_count_ = config.value_count;
  return shape;
}

std::unique_ptr<ChainShape> ChainShape::WithRows(RowLog* rows) const {
  std::unique_ptr<ChainShape> copy(new ChainShape(host_, config_));
  copy->rows_ = rows;
  copy->manager_ = manager_;
  copy->below_ = below_;
  copy->aggregate_count_ = aggregate_count_;
  return copy;
}

void ChainShape::ItemAdded(YKTDDWindow* window, ATDD* item) {
  if (feeding_ != nullptr) feeding_->ItemAdded(window, item);
}

void ChainShape::WindowUpdated(YKTDDWindow* window) {
  if (feeding_ != nullptr) feeding_->WindowUpdated(window);
}

// Every window slot starts empty, the destructor releasing those made.
Chain::Chain(ChainShape* shape)
    : shape_(shape), levels_(static_cast<int>(shape->config_.windows.size())) {
  if (levels() > kInlineWindows) more_ = new YKTDDWindow*[static_cast<std::size_t>(levels())]();
}

bool Chain::Build(std::string* error) {
  const ChainShape::Config& config = shape_->config_;
  ModuleHost* host = shape_->host_;
  ATDDMan* manager = shape_->manager_;
  YKTDDWindow** const made = windows();
  for (std::size_t i = 0; i < config.windows.size(); ++i) {
    const WindowSpec& window_size = config.windows[i];
    // A window whose period differs from its parent's gets aggregates, and
    // so does every window below it.
    if (i > 0 && window_size.period != config.windows[i - 1].period) manager = shape_->below_;
    // Both fit: the ticks were chosen so that every width and period does.
    YKTDDWindow* window = host->window_factory()->CreateWindow(
        static_cast<int>(window_size.width * config.ticks_per_unit),
        static_cast<int>(window_size.period * config.ticks_per_unit), manager);
    if (window == nullptr) {
      *error = "the module made no window for " + Link(i, window_size);
      return false;
    }
    made[i] = window;
    // A manager that could not make its aggregate leaves the window
    // without one, and every update of it would go unreported.
    ATDD* aggregate = nullptr;
    int count = 0;
    if (window->GetAggregate(&aggregate, &count) != kTddOk) {
      *error = "the module made " + Link(i, window_size) + " without an aggregate";
      return false;
    }
    if (i == 0) continue;
    if (made[i - 1]->AttachChild(window) != kTddOk) {
      const WindowSpec& parent = config.windows[i - 1];
      *error =
          "the module refused to attach " + Link(i, window_size) + " below " + Link(i - 1, parent);
      if (window_size.period > parent.width) {
        *error += ": a window's period may not exceed the width of the window above it (" +
                  std::to_string(window_size.period) + " > " + std::to_string(parent.width) + ")";
      }
      return false;
    }
  }
  return true;
}

Chain::~Chain() {
  YKTDDWindow** const made = windows();
  for (int i = 0; i < levels() && made[i] != nullptr; ++i) made[i]->Release();
  if (levels() > kInlineWindows) delete[] more_;
}

bool Chain::Add(double time, const double* values, const unsigned char* set) {
  const int value_count = shape_->config_.value_count;
  ATDD* item = shape_->host_->tdd_factory()->CreateTDD(value_count, time);
  if (item == nullptr) return false;
  for (int i = 0; i < value_count; ++i) {
    if (set[i] != 0) item->SetValue(i, values[i]);
  }
  // The notifications of this add come back on this thread, for this chain
  // alone, while other threads feed theirs.
  shape_->feeding_ = this;
  const NotificationSink::Scoped routed(shape_);
  const bool taken = root()->Add(item) == kTddOk;
  shape_->feeding_ = nullptr;
  return taken;
}

int Chain::LevelOf(YKTDDWindow* window) const {
  YKTDDWindow* const* const made = windows();
  for (int i = 0; i < levels(); ++i) {
    if (made[i] == window) return i;
  }
  return -1;
}

void Chain::ItemAdded(YKTDDWindow* window, ATDD* item) {
  if (!shape_->config_.record_items) return;
  const int level = LevelOf(window);
  if (level >= 1) rows().Add(RowLog::Kind::kItem, level, item->GetTime(), 0, item);
}

void Chain::WindowUpdated(YKTDDWindow* window) {
  if (!shape_->config_.record_aggregates) return;
  const int level = LevelOf(window);
  if (level < 0) return;
  ATDD* aggregate = nullptr;
  int count = 0;
  if (window->GetAggregate(&aggregate, &count) == kTddOk) {
    rows().Add(RowLog::Kind::kAggregate, level, aggregate->GetTime(), count, aggregate);
  } else {
    lost_rows_ = true;
  }
}

}  // namespace tdd::host
