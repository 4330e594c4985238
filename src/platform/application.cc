// The current application object: one per process, installed by the host.
#include <atomic>

#include "platform/sync.h"
#include "tdd/host.h"

namespace {
std::atomic<HostApplication*> current_application{nullptr};
}  // namespace

extern "C" TDD_EXPORT void TDDSetApplication(HostApplication* app) {
  current_application.store(app, std::memory_order_release);
}

extern "C" TDD_EXPORT HostApplication* TDDGetApplication() {
  return current_application.load(std::memory_order_acquire);
}

namespace tdd::platform {

ARefCountMan* CurrentCounter() {
  return dynamic_cast<ARefCountMan*>(TDDGetApplication());
}

}  // namespace tdd::platform
