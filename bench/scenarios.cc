#include "scenarios.h"

namespace tdd::bench {

Chain::Chain(YKTDDWindowFac* factory, const std::vector<std::pair<int, int>>& levels) {
  for (const auto& [width, period] : levels) {
    WindowPtr window(factory->CreateWindow(width, period, nullptr));
    if (!window || (!windows_.empty() && windows_.back()->AttachChild(window.get()) != kTddOk)) {
      windows_.clear();
      return;
    }
    windows_.push_back(std::move(window));
  }
}

std::vector<std::pair<int, int>> ThreeLevelChain() { return {{60, 1}, {3600, 60}, {86400, 3600}}; }

}  // namespace tdd::bench
