// A small host for the example: it loads the TDD module and then each
// plug-in named on the command line, starting every one through its LoadApp
// with the same host object, the way the host application does. It answers
// the registry and the notifier source, counts the notifications and the
// instances that the module reports, and unloads everything at the end.
//
//   tdd-example-host [MODULE [PLUGIN...]]
//
// Exit status 0 when every LoadApp answered kTddOk, every reference the
// modules took was given back, every counted instance ended and the module
// unloaded.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tdd/tdd.h"

namespace {

using LoadAppFunction = int (*)(YKUnknown*);
using SetApplicationFunction = void (*)(HostApplication*);

// References handed out by GetInterface and not yet released, for the
// host's own interfaces; factories that modules register keep their own.
std::atomic<int> outstanding_references{0};

class Registry final : public HostRegistry {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    --outstanding_references;
    return 0;
  }
  int Register(int id, YKUnknown* factory) override {
    std::lock_guard<std::mutex> hold(mutex_);
    factories_[id] = factory;
    return 0;
  }
  // The factory registered under id, or null. Module factories are static
  // objects of their modules, so the pointer needs no reference of its own.
  YKUnknown* Find(int id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = factories_.find(id);
    return found != factories_.end() ? found->second : nullptr;
  }

 private:
  std::mutex mutex_;
  std::map<int, YKUnknown*> factories_;
};

// Counts what the windows report, over all windows.
struct NotificationCounts {
  std::atomic<int> added{0};
  std::atomic<int> expired{0};
  std::atomic<int> updated{0};
  std::atomic<int> other{0};
  std::atomic<int> live_notifiers{0};
};
NotificationCounts notifications;

class CountingNotifier final : public Notifier {
 public:
  CountingNotifier() { ++notifications.live_notifiers; }
  YKUnknown* GetInterface(int) override { return nullptr; }
  // The window holds the one reference and ends it when it is destroyed.
  int Release() override {
    --notifications.live_notifiers;
    delete this;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  int NotifyWindow(int code, YKTDDWindow*, int, int) override {
    ++(code == kNotifyWindowUpdated ? notifications.updated : notifications.other);
    return 0;
  }
  int NotifyItem(int code, ATDD*, YKTDDWindow*, int) override {
    ++(code == kNotifyItemAdded     ? notifications.added
       : code == kNotifyItemExpired ? notifications.expired
                                    : notifications.other);
    return 0;
  }
};

class NotifyFactory final : public YKNotifyFactory {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    --outstanding_references;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override { return new CountingNotifier; }
};

class Host final : public YKUnknown {
 public:
  // The host's own interfaces by id, then whatever a module registered.
  YKUnknown* GetInterface(int id) override {
    switch (id) {
      case HostRegistry::kInterfaceId:
        ++outstanding_references;
        return &registry_;
      case YKNotifyFactory::kInterfaceId:
        ++outstanding_references;
        return &notify_factory_;
      default:
        return registry_.Find(id);
    }
  }
  // Modules borrow the host object; nobody ends it.
  int Release() override { return 0; }

 private:
  Registry registry_;
  NotifyFactory notify_factory_;
};

// The application object, counting instances by name. The module calls it
// under its counting locks, two of which may report at once.
class Application final : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int, const char* name) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[name].born;
    return 0;
  }
  // Called from destructors: allocates nothing, so it cannot throw.
  int DecrementCount(int, const char* name) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = counts_.find(name);
    if (found != counts_.end()) {
      ++found->second.ended;
    } else {
      ++unmatched_ends_;
    }
    return 0;
  }
  // Prints one line per name; answers whether every instance ended.
  bool Report() {
    std::lock_guard<std::mutex> hold(mutex_);
    bool balanced = true;
    for (const auto& [name, count] : counts_) {
      std::printf("tdd-example-host: instances of %s: %d made, %d ended\n", name.c_str(),
                  count.born, count.ended);
      balanced = balanced && count.born == count.ended;
    }
    if (unmatched_ends_ != 0) {
      std::printf("tdd-example-host: %d instances ended under a name never made\n",
                  unmatched_ends_);
    }
    return balanced && unmatched_ends_ == 0;
  }

 private:
  struct Count {
    int born = 0;
    int ended = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Count, std::less<>> counts_;
  int unmatched_ends_ = 0;
};

void* Open(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::fprintf(stderr, "tdd-example-host: %s\n", dlerror());
  return handle;
}

template <class Function>
Function Find(void* handle, const char* path, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) std::fprintf(stderr, "tdd-example-host: %s has no %s\n", path, name);
  return reinterpret_cast<Function>(symbol);
}

// Whether the library at path is still mapped in the process.
bool StillLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* module_path = argc > 1 ? argv[1] : TDD_EXAMPLE_MODULE;
  std::vector<const char*> plugin_paths(argv + std::min(argc, 2), argv + argc);
  if (argc <= 2) plugin_paths.push_back(TDD_EXAMPLE_PLUGIN);

  void* module = Open(module_path);
  if (module == nullptr) return 1;
  auto set_application = Find<SetApplicationFunction>(module, module_path, "TDDSetApplication");
  auto module_load_app = Find<LoadAppFunction>(module, module_path, "LoadApp");
  if (set_application == nullptr || module_load_app == nullptr) return 1;

  Host host;
  Application application;
  set_application(&application);
  const int loaded = module_load_app(&host);
  std::printf("tdd-example-host: LoadApp of %s answered %d\n", module_path, loaded);
  bool ok = loaded == kTddOk;

  for (const char* path : plugin_paths) {
    if (!ok) break;
    void* plugin = Open(path);
    if (plugin == nullptr) {
      ok = false;
      break;
    }
    if (auto plugin_load_app = Find<LoadAppFunction>(plugin, path, "LoadApp")) {
      const int answer = plugin_load_app(&host);
      std::printf("tdd-example-host: LoadApp of %s answered %d\n", path, answer);
      ok = answer == kTddOk;
    } else {
      ok = false;
    }
    dlclose(plugin);
  }

  std::printf(
      "tdd-example-host: notifications: %d item added, %d item expired, %d window "
      "updated, %d other\n",
      notifications.added.load(), notifications.expired.load(), notifications.updated.load(),
      notifications.other.load());
  if (notifications.other != 0) {
    std::printf("tdd-example-host: notifications with codes no window sends\n");
    ok = false;
  }
  if (notifications.live_notifiers != 0) {
    std::printf("tdd-example-host: %d notifiers were never released\n",
                notifications.live_notifiers.load());
    ok = false;
  }
  if (outstanding_references != 0) {
    std::printf("tdd-example-host: %d references to host interfaces were never released\n",
                outstanding_references.load());
    ok = false;
  }
  ok = application.Report() && ok;

  set_application(nullptr);
  dlclose(module);
  if (StillLoaded(module_path)) {
    std::printf("tdd-example-host: the module stayed loaded after dlclose\n");
    ok = false;
  }
  std::printf("tdd-example-host: %s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
