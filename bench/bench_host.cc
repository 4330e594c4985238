/*
 * Start passes the host to LoadApp, then needs both factories to have arrived through the registry
 * that GetInterface hands out.
 */
#include "bench_host.h"

namespace tdd::bench {

bool BenchHost::Start() {
  if (LoadApp(this) != kTddOk) return false;
  return tdd_factory_ != nullptr && window_factory_ != nullptr;
}

YKUnknown* BenchHost::GetInterface(int id) {
  if (id == kHostRegistryId) return &registry_;
  if (id == kNotifyFactoryId) return &source_;
  return nullptr;
}

int BenchHost::Registry::Register(int id, YKUnknown* factory) {
  if (id == kTDDFactoryId) host_.tdd_factory_ = static_cast<YKTDDFactory*>(factory);
  if (id == kTDDWindowFacId) host_.window_factory_ = static_cast<YKTDDWindowFac*>(factory);
  // An id other than these two is ignored, yet still answered with success.
  return kTddOk;
}

}  // namespace tdd::bench
