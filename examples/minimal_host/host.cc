// The smallest complete host of the TDD module: it loads the module with
// dlopen, answers the registry (102) and the notifier source (138) from one
// host object, hands the module's factories (338, 339) to whoever asks,
// feeds a window of three hourly readings and prints its running mean.
//
//   tdd-minimal-host [MODULE]   (default: the SDK's libtdd.so.<major>)
//
// Exit status 0 when the module loaded, every mean was the expected one and
// every reference the module took was given back.
#include <dlfcn.h>

#include <cstdio>
#include <map>

#include "tdd/tdd.h"

namespace {

// One notifier per window; the window ends it with Release when it goes.
class PrintingNotifier final : public Notifier {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    delete this;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  int NotifyWindow(int, YKTDDWindow*, int, int) override { return 0; }
  int NotifyItem(int code, ATDD* item, YKTDDWindow*, int) override {
    std::printf("  %s the reading of hour %g\n",
                code == kNotifyItemAdded ? "added" : "expired", item->GetTime());
    return 0;
  }
};

// The host object. It implements both host interfaces, so it has two
// YKUnknown bases: every conversion to YKUnknown* names the interface whose
// base is meant, and GetInterface answers exactly that base for each id,
// since the module casts the answer to the interface it asked for.
class Host final : public HostRegistry, public YKNotifyFactory {
 public:
  // The pointer for LoadApp: any of the two YKUnknown bases works, as both
  // reach this GetInterface and Release.
  YKUnknown* unknown() { return static_cast<HostRegistry*>(this); }

  YKUnknown* GetInterface(int id) override {
    if (id == kHostRegistryId) {
      ++references_;
      return static_cast<HostRegistry*>(this);
    }
    if (id == kNotifyFactoryId) {
      ++references_;
      return static_cast<YKNotifyFactory*>(this);
    }
    // Anything else is what a module registered under that id. The module's
    // factories are static objects of the module and need no reference.
    auto found = registered_.find(id);
    return found != registered_.end() ? found->second : nullptr;
  }
  // Ends one reference to the registry or the notifier source.
  int Release() override { return --references_; }

  // HostRegistry: the module enters its factories here from LoadApp.
  int Register(int id, YKUnknown* factory) override {
    registered_[id] = factory;
    return 0;
  }

  // YKNotifyFactory.
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override { return new PrintingNotifier; }

  int references() const { return references_; }
  void Forget() { registered_.clear(); }

 private:
  int references_ = 0;
  std::map<int, YKUnknown*> registered_;
};

// Feeds a window three readings wide, one an hour, and checks each mean.
bool Feed(YKUnknown* host) {
  YKPtr<YKTDDFactory> items(host);
  YKPtr<YKTDDWindowFac> windows(host);
  if (!items || !windows) return false;
  YKTDDWindow* window = windows->CreateWindow(/*width=*/3, /*period=*/1, nullptr);
  if (window == nullptr) return false;

  const double readings[] = {10, 20, 30, 40, 50};
  const double means[] = {10, 15, 20, 30, 40};
  bool ok = true;
  for (int hour = 0; hour < 5; ++hour) {
    ATDD* reading = items->CreateTDD(/*count=*/1, /*time=*/hour);
    if (reading == nullptr) break;
    reading->SetValue(0, readings[hour]);
    window->Add(reading);  // the window owns the reading from here on
    ATDD* mean = nullptr;  // the window's own item: read it, never release it
    int held = 0;
    ok = window->GetAggregate(&mean, &held) == kTddOk && mean->GetValue(0) == means[hour] && ok;
    std::printf("hour %d: mean %g of %d readings\n", hour, mean ? mean->GetValue(0) : 0.0, held);
  }
  window->Release();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : TDD_MODULE_FILE;
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "tdd-minimal-host: %s\n", dlerror());
    return 1;
  }
  auto load_app = reinterpret_cast<int (*)(YKUnknown*)>(dlsym(module, "LoadApp"));
  if (load_app == nullptr) {
    std::fprintf(stderr, "tdd-minimal-host: %s exports no LoadApp\n", path);
    return 1;
  }

  Host host;
  bool ok = load_app(host.unknown()) == kTddOk && Feed(host.unknown());
  // The factories end with the module: forget them before closing it.
  host.Forget();
  dlclose(module);
  if (host.references() != 0) {
    std::printf("tdd-minimal-host: %d references to the host were not released\n",
                host.references());
    ok = false;
  }
  std::printf("tdd-minimal-host: %s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
