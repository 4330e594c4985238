/*
 * Builds chains of windows and runs the thread that contends for a window's lock. Chain's
 * constructor attaches each window to the one before it. LockingReader locks and unlocks from its
 * construction until Stop joins the thread.
 */
#include "scenarios.h"

#include <chrono>

namespace tdd::bench {

Chain::Chain(YKTDDWindowFac* factory, const std::vector<std::pair<int, int>>& levels) {
  for (const auto& [width, period] : levels) {
    WindowPtr window(factory->CreateWindow(width, period, nullptr));
    if (!window || (!windows_.empty() && windows_.back()->AttachChild(window.get()) != kTddOk)) {
      // Dropping what was built leaves ok() false and root() null, so no partly linked chain is
      // handed out.
      windows_.clear();
      return;
    }
    windows_.push_back(std::move(window));
  }
}

namespace {

// Waits about ns nanoseconds without giving up the processor.
void Pace(int ns) {
  if (ns <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

// The thread starts here; thread_ is declared last, so the flag and totals Run uses are already
// initialized.
LockingReader::LockingReader(YKTDDWindow* window, int pause_ns)
    : thread_([this, window, pause_ns] { Run(window, pause_ns); }) {}

void LockingReader::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void LockingReader::Run(YKTDDWindow* window, int pause_ns) {
  std::int64_t rounds = 0;
  std::int64_t failures = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    if (window->Lock() == kTddOk) {
      window->Unlock();
      ++rounds;
    } else {
      ++failures;
    }
    Pace(pause_ns);
  }
  rounds_ = rounds;
  failures_ = failures;
}

std::vector<std::pair<int, int>> ThreeLevelChain() { return {{60, 1}, {3600, 60}, {86400, 3600}}; }

}  // namespace tdd::bench
