// The current application object: one per process, installed by the host.
//
// Its instance counter is found once, when the object is installed, by a
// run-time type query; every report then reads it with one atomic load. The
// query's answer cannot change while the same object stays installed, and a
// new installation replaces it before TDDSetApplication returns, so the very
// next report goes to the new object.
#include <atomic>
#include <mutex>

#include "platform/sync.h"
#include "tdd/host.h"

namespace {

std::mutex installing;  // serialises installations only; reports never take it
std::atomic<HostApplication*> current_application{nullptr};

}  // namespace

namespace tdd::platform {

// Read by every report, written only by installations: on a line of its
// own, apart from the lock words that every report writes.
alignas(64) constinit std::atomic<ARefCountMan*> current_counter{nullptr};

}  // namespace tdd::platform

extern "C" TDD_EXPORT void TDDSetApplication(HostApplication* app) {
  std::lock_guard<std::mutex> hold(installing);
  tdd::platform::current_counter.store(dynamic_cast<ARefCountMan*>(app), std::memory_order_release);
  current_application.store(app, std::memory_order_release);
}

extern "C" TDD_EXPORT HostApplication* TDDGetApplication() {
  return current_application.load(std::memory_order_acquire);
}
