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
#include <utility>
#include <vector>

#include "tdd/tdd.h"

namespace tdd::host {

// Counts live instances by class name, as the module reports them.
// ARefCountMan first: the module's reports then reach it with no adjustment
// of the object's address.
class InstanceCounter final : public ARefCountMan, public HostApplication {
 public:
  struct Count {
    std::string name;
    std::int64_t births = 0;
    std::int64_t deaths = 0;
    std::int64_t live() const { return births - deaths; }
  };

  InstanceCounter();
  ~InstanceCounter() override;
  InstanceCounter(const InstanceCounter&) = delete;
  InstanceCounter& operator=(const InstanceCounter&) = delete;

  int IncrementCount(int reserved, const char* name) override;
  int DecrementCount(int reserved, const char* name) override;

  // Addresses, from the first of a range to before the second.
  using AddressRanges = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;
  // Names at addresses in /*in*/ ranges (read-only memory that stays mapped
  // until the next call) are taken as they stand: a report of one needs no
  // look at its text. Forgets the ranges given before. Call before the
  // first report that may come from such a name.
  void TrustNamesIn(AddressRanges ranges);

  // Every name seen so far, in the order first seen, with the reports of
  // every thread. Exact for the threads whose reports happened before the
  // call (joined ones, the calling one). [any thread]
  std::vector<Count> Counts() const;

 private:
  // A module names a handful of classes.
  static constexpr std::size_t kSlots = 32;
  // One thread's reports, by slot. Only that thread writes them, so a
  // report is a plain add with no bus lock; they are atomic for Counts,
  // which reads them from another thread. On cache lines of their own: a
  // line shared with what another thread writes for every line of input
  // would move between the cores at every report.
  struct alignas(64) ThreadCounts {
    std::atomic<std::int64_t> births[kSlots] = {};
    std::atomic<std::int64_t> deaths[kSlots] = {};
  };

  // Counts one birth or death of name, when the thread's cache cannot.
  void Report(const char* name, bool birth);
  // Adds one to a count of the calling thread's own.
  static void Bump(std::atomic<std::int64_t>* count) {
    count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // The slot of name, given to it on first sight; kSlots once every slot
  // has a name of its own. Throws std::bad_alloc when a new name cannot be
  // kept.
  std::size_t SlotOf(const char* name);
  // The calling thread's counts, made on its first report; shared_ when
  // they cannot be made, as a death report must not throw. [under mutex_]
  ThreadCounts* NewThreadCounts() noexcept;
  // The count of a name beyond the slots. [under mutex_]
  Count& OverflowOf(const char* name);

  bool Trusted(const char* name) const;

  // Never reused in the process: a thread's cached counts and slot belong
  // to the counter with this id alone, whatever lives at its address later.
  // It changes with the trusted ranges, so no cache outlives them.
  std::uint64_t id_;
  AddressRanges trusted_;
  // Given names in order; a name, once published through named_, stays.
  std::string names_[kSlots];
  std::atomic<std::size_t> named_{0};
  mutable std::mutex mutex_;  // naming a slot, the threads' counts, the overflow
  std::vector<std::unique_ptr<ThreadCounts>> threads_;
  ThreadCounts shared_;  // written by many threads, with atomic adds
  std::vector<Count> overflow_;
};

// Where the notifications of the windows go. Calls come on the thread that
// feeds the chain, from inside the module.
class NotificationSink {
 public:
  // The kinds of notification a sink takes; the notifier drops the others
  // before they cost a call.
  enum Kinds : unsigned {
    kItemsAdded = 1,
    kItemsExpired = 2,
    kUpdates = 4,
    kAllKinds = kItemsAdded | kItemsExpired | kUpdates,
  };

  // Sends the notifications that come on the calling thread to /*in*/ sink
  // (borrowed) while it lives, in place of the host's: each thread that
  // feeds chains routes its own, so that many chains can be fed at once.
  class Scoped {
   public:
    explicit Scoped(NotificationSink* sink) : previous_(thread_sink_) { thread_sink_ = sink; }
    ~Scoped() { thread_sink_ = previous_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    NotificationSink* previous_;
  };
  // The sink of the calling thread, or null.
  static NotificationSink* OfThread() { return thread_sink_; }

  virtual void ItemAdded(YKTDDWindow* window, ATDD* item) = 0;
  virtual void WindowUpdated(YKTDDWindow* window) = 0;
  // An item left the window: an old one expired. Nothing by default.
  virtual void ItemExpired(YKTDDWindow*, ATDD*) {}

  bool Takes(Kinds kind) const { return (kinds_ & kind) != 0; }
  // Whether the sink takes the item entering /*in*/ window.
  bool TakesItemOf(const YKTDDWindow* window) const {
    return Takes(kItemsAdded) && window != unheard_;
  }

 protected:
  explicit NotificationSink(unsigned kinds = kAllKinds) : kinds_(kinds) {}
  ~NotificationSink() = default;
  void set_kinds(unsigned kinds) { kinds_ = kinds; }
  // The items entering /*in*/ window (or none, for null) are not passed
  // on: the sink's owner made them itself.
  void set_unheard(const YKTDDWindow* window) { unheard_ = window; }

 private:
  // Inline, as the notifier reads it for every notification; constinit, so
  // that other files read it directly rather than through a call that
  // would first see to its initialisation.
  static constinit thread_local NotificationSink* thread_sink_;
  unsigned kinds_;
  const YKTDDWindow* unheard_ = nullptr;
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
