// A ready host for the module, header-only and built on the public interfaces
// alone: the host object that answers the registry (102) and the notifier
// source (138), a notifier base with empty handlers, and the loader that
// opens the module and calls its LoadApp. Nothing here is part of the
// module's binary interface: it compiles into the host.
//
//   YKHostKit host([] { return new MyNotifier; });  // or YKHostKit host;
//   YKModuleLoader module(host, "libtdd.so.1");
//   if (!module) return std::puts(module.error()), 1;
//   YKPtr<YKTDDFactory> items(host.unknown());
//   YKPtr<YKTDDWindowFac> windows(host.unknown());
//   YKTDDWindow* window = windows->CreateWindow(24, 1, nullptr);
//   ATDD* reading = items->CreateTDD(1, 0.0);
//   reading->SetValue(0, 21.5);
//   window->Add(reading);  // the window owns the reading now
//   window->Release();
//
// Declare the host before the loader, so that the module is unloaded before
// the host ends, and release every window and item before either ends.
//
// Thread tags as in host.h: [any thread]; [host thread], the thread that
// loads and unloads the module.
#ifndef TDD_HOST_KIT_H_
#define TDD_HOST_KIT_H_

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tdd/host.h"
#include "tdd/types.h"

// A notifier whose handlers do nothing: derive from it and override the
// handlers you need. The window that asked for it ends it with Release,
// which deletes it, so make it with new.
class YKKitNotifier : public Notifier {
 public:
  YKKitNotifier() = default;
  YKKitNotifier(const YKKitNotifier&) = delete;
  YKKitNotifier& operator=(const YKKitNotifier&) = delete;

  // Answers null: a notifier offers no other interface. [any thread]
  YKUnknown* GetInterface(int) override { return nullptr; }
  // Deletes the notifier; called once, by its window. [any thread]
  int Release() override {
    delete this;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  // kNotifyWindowUpdated at the end of each applied Add. [writer thread]
  int NotifyWindow(int, YKTDDWindow*, int, int) override { return 0; }
  // kNotifyItemAdded or kNotifyItemExpired; the item stays the window's.
  // [writer thread]
  int NotifyItem(int, ATDD*, YKTDDWindow*, int) override { return 0; }

 protected:
  virtual ~YKKitNotifier() = default;
};

// The host object: the registry the module registers its factories in, and
// the notifier source its windows take their notifiers from.
class YKHostKit final : public HostRegistry, public YKNotifyFactory {
 public:
  // Makes one notifier per window, each owned by its window; called on the
  // thread that creates the window, so it must be safe to call from every
  // thread that does. Null (the default) gives each window a YKKitNotifier.
  using NotifierMaker = std::function<Notifier*()>;

  explicit YKHostKit(NotifierMaker make_notifier = nullptr)
      : make_notifier_(std::move(make_notifier)) {}
  YKHostKit(const YKHostKit&) = delete;
  YKHostKit& operator=(const YKHostKit&) = delete;
  ~YKHostKit() = default;

  // The host pointer for LoadApp and YKPtr. [any thread]
  YKUnknown* unknown() { return static_cast<HostRegistry*>(this); }

  // The registry or the notifier source, each carrying one reference that
  // Release ends; any other id answers what was registered under it (the
  // module's factories, which need no reference), or null. [any thread, once
  // LoadApp has returned]
  YKUnknown* GetInterface(int id) override {
    if (id == kHostRegistryId) {
      references_.fetch_add(1, std::memory_order_relaxed);
      return static_cast<HostRegistry*>(this);
    }
    if (id == kNotifyFactoryId) {
      references_.fetch_add(1, std::memory_order_relaxed);
      return static_cast<YKNotifyFactory*>(this);
    }
    auto found = registered_.find(id);
    return found != registered_.end() ? found->second : nullptr;
  }
  // Ends one reference to the registry or the notifier source; answers the
  // references still held. [any thread]
  int Release() override { return references_.fetch_sub(1, std::memory_order_relaxed) - 1; }

  // Enters /*in*/ factory under id, replacing an earlier entry; the kit
  // borrows it. Answers kTddOk, or kTddNotDone for a null factory. The map is
  // written here only, so call it (through LoadApp) before other threads use
  // the kit. [host thread, inside LoadApp]
  int Register(int id, YKUnknown* factory) override {
    if (factory == nullptr) return kTddNotDone;
    registered_[id] = factory;
    return kTddOk;
  }

  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  // A new notifier from the maker, owned by the calling window. [any thread]
  Notifier* CreateNotifier() override {
    return make_notifier_ ? make_notifier_() : new YKKitNotifier;
  }

  // References to the registry and the notifier source not yet released:
  // 0 once every window has ended. [any thread]
  int references() const { return references_.load(std::memory_order_relaxed); }
  // Drops every registered factory. The module's factories end with the
  // module: call this before unloading it (YKModuleLoader does). [host
  // thread, with no other thread using the kit]
  void Forget() { registered_.clear(); }

 private:
  NotifierMaker make_notifier_;
  std::atomic<int> references_{0};
  std::map<int, YKUnknown*> registered_;
};

// Opens the module with dlopen and calls its LoadApp with the host; closes
// it again when the loader ends. Test it with operator bool; error() says
// what failed. [host thread: make and end it on the thread that loads the
// module, with every window and item of the module released before it ends]
class YKModuleLoader {
 public:
  // /*in*/ host is borrowed and must outlive the loader. path is what dlopen
  // takes: a file name such as "libtdd.so.1" searched on the loader's path,
  // or a path with a slash.
  YKModuleLoader(YKHostKit& host, const char* path) : host_(host) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = why != nullptr ? why : "dlopen failed";
      return;
    }
    auto load_app = reinterpret_cast<int (*)(YKUnknown*)>(dlsym(handle_, "LoadApp"));
    int loaded = kTddNotDone;
    if (load_app == nullptr) {
      error_ = std::string(path) + " exports no LoadApp";
    } else {
      try {
        loaded = load_app(host_.unknown());
      } catch (...) {  // the host's own exceptions pass through LoadApp
        Unload();
        throw;
      }
      if (loaded != kTddOk) error_ = std::string(path) + ": LoadApp refused the host";
    }
    if (loaded != kTddOk) Unload();
  }
  YKModuleLoader(const YKModuleLoader&) = delete;
  YKModuleLoader& operator=(const YKModuleLoader&) = delete;
  // Forgets the module's factories in the host and closes the module.
  ~YKModuleLoader() { Unload(); }

  // True when the module is open and registered its factories.
  explicit operator bool() const { return handle_ != nullptr; }
  // Why loading failed; empty when it did not. The text lives as long as the
  // loader.
  const char* error() const { return error_.c_str(); }

 private:
  void Unload() {
    if (handle_ == nullptr) return;
    host_.Forget();
    dlclose(handle_);
    handle_ = nullptr;
  }

  YKHostKit& host_;
  void* handle_ = nullptr;
  std::string error_;
};

#endif  // TDD_HOST_KIT_H_
