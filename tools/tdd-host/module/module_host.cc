#include "module_host.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "elf_check.h"

namespace tdd::host {
namespace {

// Whether /*in*/ name reads as /*in*/ kept, for names a few characters long.
bool SameName(const std::string& kept, const char* name) {
  const char* const text = kept.c_str();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (name[i] != text[i]) return false;  // also at the end of a shorter name
  }
  return name[kept.size()] == '\0';
}

std::atomic<std::uint64_t> next_counter_id{1};

// What a thread reports to last: the counter, its counts there, and the
// slot of the name last reported. A name in the module's read-only memory
// is found by its pointer alone; any other by its text, as the module may
// free a name and reuse the memory for another.
struct CounterCache {
  std::uint64_t counter = 0;   // the id of the counter it serves; 0: none
  void* counts = nullptr;      // that counter's ThreadCounts of this thread
  const char* name = nullptr;  // a trusted name, or null
  std::size_t slot = 0;        // its slot
};
thread_local CounterCache counter_cache;

// The read-only segments of the loaded object /*in*/ handle: what the
// module's constant names lie in, unchanged while it is loaded.
InstanceCounter::AddressRanges ReadOnlySegments(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  // Filled by a callback of the C library's, through which nothing may
  // throw: no allocation until it is done. A shared object has a few
  // segments; any beyond these are not trusted.
  struct Search {
    const link_map* map;
    std::pair<std::uintptr_t, std::uintptr_t> ranges[8];
    std::size_t found = 0;
  } search{map, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* const search = static_cast<Search*>(data);
        if (info->dlpi_addr != search->map->l_addr || info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, search->map->l_name) != 0)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          if (search->found == std::size(search->ranges)) break;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          search->ranges[search->found++] = {begin, begin + segment.p_memsz};
        }
        return 1;
      },
      &search);
  return InstanceCounter::AddressRanges(search.ranges, search.ranges + search.found);
}

}  // namespace

InstanceCounter::InstanceCounter() : id_(next_counter_id.fetch_add(1)) {}

InstanceCounter::~InstanceCounter() = default;

void InstanceCounter::TrustNamesIn(AddressRanges ranges) {
  std::lock_guard<std::mutex> lock(mutex_);
  trusted_ = std::move(ranges);
  id_ = next_counter_id.fetch_add(1);
}

bool InstanceCounter::Trusted(const char* name) const {
  const auto address = reinterpret_cast<std::uintptr_t>(name);
  for (const auto& [begin, end] : trusted_) {
    if (begin <= address && address < end) return true;
  }
  return false;
}

// The usual report: a trusted name that this thread reported last, to this
// counter, and counts of the thread's own.
int InstanceCounter::IncrementCount(int, const char* name) {
  const CounterCache& cache = counter_cache;
  if (cache.counter == id_ && name == cache.name && name != nullptr) [[likely]] {
    Bump(&static_cast<ThreadCounts*>(cache.counts)->births[cache.slot]);
    return 0;
  }
  Report(name, true);
  return 0;
}

int InstanceCounter::DecrementCount(int, const char* name) {
  const CounterCache& cache = counter_cache;
  if (cache.counter == id_ && name == cache.name && name != nullptr) [[likely]] {
    Bump(&static_cast<ThreadCounts*>(cache.counts)->deaths[cache.slot]);
    return 0;
  }
  Report(name, false);
  return 0;
}

void InstanceCounter::Report(const char* name, bool birth) {
  CounterCache& cache = counter_cache;
  if (cache.counter != id_) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache.counts = NewThreadCounts();
    cache.counter = id_;
    cache.name = nullptr;
  }
  if (name == nullptr) name = "";
  const std::size_t slot = SlotOf(name);
  if (slot == kSlots) {
    std::lock_guard<std::mutex> lock(mutex_);
    Count& count = OverflowOf(name);
    ++(birth ? count.births : count.deaths);
    return;
  }
  auto* const counts = static_cast<ThreadCounts*>(cache.counts);
  std::atomic<std::int64_t>& n = birth ? counts->births[slot] : counts->deaths[slot];
  if (counts == &shared_) {
    n.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Bump(&n);
  if (Trusted(name)) {
    cache.name = name;
    cache.slot = slot;
  }
}

std::vector<InstanceCounter::Count> InstanceCounter::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Count> counts;
  const std::size_t named = named_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < named; ++i) {
    Count count{names_[i], shared_.births[i].load(std::memory_order_relaxed),
                shared_.deaths[i].load(std::memory_order_relaxed)};
    for (const std::unique_ptr<ThreadCounts>& thread : threads_) {
      count.births += thread->births[i].load(std::memory_order_relaxed);
      count.deaths += thread->deaths[i].load(std::memory_order_relaxed);
    }
    counts.push_back(std::move(count));
  }
  counts.insert(counts.end(), overflow_.begin(), overflow_.end());
  return counts;
}

std::size_t InstanceCounter::SlotOf(const char* name) {
  const std::size_t named = named_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < named; ++i) {
    if (SameName(names_[i], name)) return i;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have named slots since.
  const std::size_t now = named_.load(std::memory_order_relaxed);
  for (std::size_t i = named; i < now; ++i) {
    if (names_[i] == name) return i;
  }
  if (now == kSlots) return kSlots;
  names_[now] = name;  // unseen by reports until published
  named_.store(now + 1, std::memory_order_release);
  return now;
}

InstanceCounter::ThreadCounts* InstanceCounter::NewThreadCounts() noexcept {
  try {
    threads_.push_back(std::make_unique<ThreadCounts>());
    return threads_.back().get();
  } catch (const std::bad_alloc&) {
    return &shared_;
  }
}

InstanceCounter::Count& InstanceCounter::OverflowOf(const char* name) {
  for (Count& count : overflow_) {
    if (count.name == name) return count;
  }
  overflow_.push_back(Count{name});
  return overflow_.back();
}

constinit thread_local NotificationSink* NotificationSink::thread_sink_ = nullptr;

bool UnloadReport::Leaked() const { return !Describe().empty(); }

std::string UnloadReport::Describe() const {
  std::string leaks;
  for (const InstanceCounter::Count& count : counts) {
    if (count.live() != 0) {
      leaks += std::to_string(count.live()) + " " + count.name + " instance(s) still alive (" +
               std::to_string(count.births) + " made, " + std::to_string(count.deaths) +
               " ended)\n";
    }
  }
  if (registry_references != 0) {
    leaks += std::to_string(registry_references) + " reference(s) to the registry not released\n";
  }
  if (notifier_source_references != 0) {
    leaks += std::to_string(notifier_source_references) +
             " reference(s) to the notifier source not released\n";
  }
  if (live_notifiers != 0) {
    leaks += std::to_string(live_notifiers) + " notifier(s) not released\n";
  }
  return leaks;
}

class ModuleHost::Registry final : public HostRegistry {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override { return --references; }
  int Register(int id, YKUnknown* factory) override {
    registered[id] = factory;
    return 0;
  }

  std::atomic<int> references{0};
  std::map<int, YKUnknown*> registered;  // filled while loading, then only read
};

// Holds nothing of its window's: the sink is the thread's or the host's.
// So one serves every window, on any thread, and each window's reference
// is counted to find the windows left alive.
class ModuleHost::WindowNotifier final : public Notifier {
 public:
  explicit WindowNotifier(ModuleHost* host) : host_(host) {}
  Notifier* Take() {
    ++host_->live_notifiers_;
    return this;
  }
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    --host_->live_notifiers_;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  int NotifyWindow(int code, YKTDDWindow* window, int, int) override {
    if (code != kNotifyWindowUpdated) return 0;
    NotificationSink* sink = Sink();
    if (sink != nullptr && sink->Takes(NotificationSink::kUpdates)) sink->WindowUpdated(window);
    return 0;
  }
  int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int) override {
    NotificationSink* sink = Sink();
    if (sink == nullptr) return 0;
    if (code == kNotifyItemAdded) {
      if (sink->TakesItemOf(window)) sink->ItemAdded(window, item);
    } else if (code == kNotifyItemExpired) {
      if (sink->Takes(NotificationSink::kItemsExpired)) sink->ItemExpired(window, item);
    }
    return 0;
  }

 private:
  NotificationSink* Sink() const {
    NotificationSink* own = NotificationSink::OfThread();
    return own != nullptr ? own : host_->sink_;
  }

  ModuleHost* host_;
};

class ModuleHost::NotifyFactory final : public YKNotifyFactory {
 public:
  explicit NotifyFactory(ModuleHost* host) : notifier_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override { return --references; }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override { return notifier_.Take(); }

  std::atomic<int> references{0};

 private:
  WindowNotifier notifier_;
};

ModuleHost::ModuleHost()
    : registry_(std::make_unique<Registry>()),
      notify_factory_(std::make_unique<NotifyFactory>(this)) {}

ModuleHost::~ModuleHost() { Close(); }

std::unique_ptr<ModuleHost> ModuleHost::Load(const std::string& path, std::string* error,
                                             bool count_instances) {
  std::unique_ptr<ModuleHost> host(new ModuleHost());
  host->path_ = path;
  // A name without a slash is looked up by the system loader among the
  // system's libraries; a path is the caller's file, looked at first.
  if (const std::string problem =
          path.find('/') == std::string::npos ? std::string() : CheckSharedObject(path);
      !problem.empty()) {
    *error = "cannot load the module " + path + ": " + problem;
    return nullptr;
  }
  host->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (host->handle_ == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load the module: " + std::string(why != nullptr ? why : path);
    return nullptr;
  }
  auto* load_app = reinterpret_cast<int (*)(YKUnknown*)>(::dlsym(host->handle_, "LoadApp"));
  host->set_application_ =
      reinterpret_cast<void (*)(HostApplication*)>(::dlsym(host->handle_, "TDDSetApplication"));
  if (load_app == nullptr || host->set_application_ == nullptr) {
    *error = path + " is no TDD module: it exports no LoadApp or no TDDSetApplication";
    return nullptr;
  }
  if (count_instances) {
    host->counter_.TrustNamesIn(ReadOnlySegments(host->handle_));
    host->set_application_(&host->counter_);
  }
  if (load_app(host.get()) != kTddOk) {
    *error = "the module's LoadApp failed";
    return nullptr;
  }
  // The factories come from the registry by their ids, as any plug-in gets them.
  host->tdd_factory_ = static_cast<YKTDDFactory*>(host->GetInterface(kTDDFactoryId));
  host->window_factory_ = static_cast<YKTDDWindowFac*>(host->GetInterface(kTDDWindowFacId));
  if (host->tdd_factory_ == nullptr || host->window_factory_ == nullptr) {
    *error = "the module registered no TDD factory (338) or no window factory (339)";
    return nullptr;
  }
  return host;
}

YKUnknown* ModuleHost::GetInterface(int id) {
  if (id == kHostRegistryId) {
    ++registry_->references;
    return registry_.get();
  }
  if (id == kNotifyFactoryId) {
    ++notify_factory_->references;
    return notify_factory_.get();
  }
  const auto found = registry_->registered.find(id);
  return found != registry_->registered.end() ? found->second : nullptr;
}

void ModuleHost::ReleaseFactories() noexcept {
  if (tdd_factory_ != nullptr) tdd_factory_->Release();
  if (window_factory_ != nullptr) window_factory_->Release();
  tdd_factory_ = nullptr;
  window_factory_ = nullptr;
  registry_->registered.clear();
  // Statics that end with the module were never counted at birth: the
  // counter goes before the module does.
  if (set_application_ != nullptr) set_application_(nullptr);
  set_application_ = nullptr;
}

void ModuleHost::Close() noexcept {
  if (handle_ == nullptr) return;
  ReleaseFactories();
  ::dlclose(handle_);
  handle_ = nullptr;
}

UnloadReport ModuleHost::Unload() {
  UnloadReport report;
  if (handle_ == nullptr) return report;
  ReleaseFactories();
  // Copying may fail for want of memory; the destructor then closes.
  report.counts = counter_.Counts();
  report.registry_references = registry_->references;
  report.notifier_source_references = notify_factory_->references;
  report.live_notifiers = live_notifiers_;
  Close();
  void* still_there = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  report.unloaded = still_there == nullptr;
  if (still_there != nullptr) ::dlclose(still_there);
  return report;
}

std::string DefaultModulePath() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return TDD_HOST_MODULE_NAME;
  std::string dir(self, static_cast<std::size_t>(length));
  dir.erase(dir.rfind('/') + 1);
  const std::string candidates[] = {
      dir + TDD_HOST_MODULE_NAME,
      dir + TDD_HOST_MODULE_SONAME,
      dir + TDD_HOST_LIBDIR_FROM_BINDIR "/" TDD_HOST_MODULE_SONAME,
      dir + TDD_HOST_LIBDIR_FROM_BINDIR "/" TDD_HOST_MODULE_NAME,
  };
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return candidates[0];
}

}  // namespace tdd::host
