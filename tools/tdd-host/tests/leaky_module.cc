// A module for the host's tests that leaks: it passes everything on to the
// real module, and its LoadApp makes one item that nobody ends. The host
// must report the leak after unloading it (exit 3) and keep its old files.
#include <dlfcn.h>

#include "tdd/tdd.h"

namespace {

void* RealModule() {
  static void* real = ::dlopen(TDD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  return real;
}

template <class Function>
Function* Real(const char* name) {
  return RealModule() == nullptr ? nullptr
                                 : reinterpret_cast<Function*>(::dlsym(RealModule(), name));
}

}  // namespace

extern "C" {

void TDDSetApplication(HostApplication* app) {
  if (auto* set = Real<void(HostApplication*)>("TDDSetApplication")) set(app);
}

HostApplication* TDDGetApplication(void) {
  auto* get = Real<HostApplication*()>("TDDGetApplication");
  return get != nullptr ? get() : nullptr;
}

int LoadApp(YKUnknown* host) {
  auto* load = Real<int(YKUnknown*)>("LoadApp");
  if (load == nullptr) return kTddNotDone;
  const int loaded = load(host);
  if (loaded != kTddOk) return loaded;
  auto* factory = static_cast<YKTDDFactory*>(host->GetInterface(kTDDFactoryId));
  if (factory != nullptr) factory->CreateTDD(1, 0.0);  // never released
  return loaded;
}

}  // extern "C"
