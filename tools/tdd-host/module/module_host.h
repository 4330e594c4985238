// The host side of the module: loading it, the host object with its
// registry and notifier source, one notifier per window, the application
// object with its instance counter, and unloading with a leak check.
#ifndef TDD_HOST_MODULE_HOST_H_
#define TDD_HOST_MODULE_HOST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tdd/tdd.h"

namespace tdd::host {

// Counts live instances by class name, as the module reports them.
class InstanceCounter final : public HostApplication, public ARefCountMan {
 public:
  struct Count {
    std::string name;
    std::int64_t births = 0;
    std::int64_t deaths = 0;
    std::int64_t live() const { return births - deaths; }
  };

  int IncrementCount(int reserved, const char* name) override;
  int DecrementCount(int reserved, const char* name) override;

  // Every name seen so far, in the order first seen. [any thread]
  std::vector<Count> Counts() const;

 private:
  // A name's counts. Slots are given names in order and keep them, so a
  // report finds its slot without a lock and counts with one atomic add.
  struct Slot {
    std::string name;
    std::atomic<std::int64_t> births{0};
    std::atomic<std::int64_t> deaths{0};
  };
  // A module names a handful of classes.
  static constexpr std::size_t kSlots = 32;

  // The slot of name, given to it on first sight; null once every slot has
  // a name of its own. Throws std::bad_alloc when a new name cannot be kept.
  Slot* SlotOf(const char* name);
  // The count of a name beyond the slots. Under mutex_.
  Count& OverflowOf(const char* name);

  Slot slots_[kSlots];
  std::atomic<std::size_t> named_{0};  // slots with a name, published
  std::atomic<std::size_t> last_{0};   // the slot found last, tried first
  mutable std::mutex mutex_;           // naming a slot, and the overflow
  std::vector<Count> overflow_;
};

// Where the notifications of the windows go. Calls come on the thread that
// feeds the chain, from inside the module.
class NotificationSink {
 public:
  // Sends the notifications that come on the calling thread to /*in*/ sink
  // (borrowed) while it lives, in place of the host's: each thread that
  // feeds chains routes its own, so that many chains can be fed at once.
  class Scoped {
   public:
    explicit Scoped(NotificationSink* sink);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    NotificationSink* previous_;
  };
  // The sink of the calling thread, or null.
  static NotificationSink* OfThread();

  virtual void ItemAdded(YKTDDWindow* window, ATDD* item) = 0;
  virtual void WindowUpdated(YKTDDWindow* window) = 0;
  // An item left the window: an old one expired. Nothing by default.
  virtual void ItemExpired(YKTDDWindow*, ATDD*) {}

 protected:
  ~NotificationSink() = default;
};

// What was still held when the module was unloaded.
struct UnloadReport {
  bool unloaded = false;  // the module left the process
  std::vector<InstanceCounter::Count> counts;
  int registry_references = 0;  // not released by the module
  int notifier_source_references = 0;
  int live_notifiers = 0;  // windows not released
  // Whether anything above is left over.
  bool Leaked() const;
  // One line per leak, empty when nothing leaked.
  std::string Describe() const;
};

class ModuleHost final : public YKUnknown {
 public:
  // Loads the module at /*in*/ path (refused before the system loader sees
  // it when it is not a whole shared object), installs the instance counter as the
  // application object, starts the module with LoadApp and fetches both
  // factories from the registry by their ids. Answers null and sets /*out*/
  // error when any step fails (the module is unloaded again). Without
  // count_instances no counter is installed: the module then reports no
  // births and deaths, takes no lock for them, and Unload counts none.
  static std::unique_ptr<ModuleHost> Load(const std::string& path, std::string* error,
                                          bool count_instances = true);
  // Closes the module if Unload has not, without a report.
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // 102 and 138 answer the registry and the notifier source with one
  // reference; any other id answers what the registry holds under it.
  YKUnknown* GetInterface(int id) override;
  // The host object is borrowed by the module and never ended by it.
  int Release() override { return 0; }

  YKTDDFactory* tdd_factory() const { return tdd_factory_; }
  YKTDDWindowFac* window_factory() const { return window_factory_; }
  const InstanceCounter& counter() const { return counter_; }
  // Sends every notification to /*in*/ sink (borrowed), or nowhere for null,
  // but for those of a thread with its own sink (NotificationSink::Scoped).
  void set_sink(NotificationSink* sink) { sink_ = sink; }

  // Gives the factories back, uninstalls the counter and closes the module;
  // answers what was left alive. Every window and item must have been
  // released. The host is of no further use afterwards. Throws
  // std::bad_alloc when the report cannot be made.
  UnloadReport Unload();

 private:
  class Registry;
  class NotifyFactory;
  class WindowNotifier;

  ModuleHost();
  // Both allocate nothing, for the destructor.
  void ReleaseFactories() noexcept;
  void Close() noexcept;

  std::string path_;
  void* handle_ = nullptr;
  void (*set_application_)(HostApplication*) = nullptr;
  InstanceCounter counter_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<NotifyFactory> notify_factory_;
  NotificationSink* sink_ = nullptr;
  std::atomic<int> live_notifiers_{0};  // windows are made and ended on many threads
  YKTDDFactory* tdd_factory_ = nullptr;
  YKTDDWindowFac* window_factory_ = nullptr;
};

// The module beside this program: libtdd.so in its directory, or the
// installed library in the library directory next to the program's.
std::string DefaultModulePath();

}  // namespace tdd::host

#endif  // TDD_HOST_MODULE_HOST_H_
