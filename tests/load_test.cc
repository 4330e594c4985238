// The real shared module, loaded into this process the way a host loads it:
// opened, started with LoadApp, used through the factories it registered,
// and closed again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "tdd/tdd.h"

namespace tdd::testing {
namespace {

using LoadAppFunction = int(YKUnknown*);
using SetApplicationFunction = void(HostApplication*);
using GetApplicationFunction = HostApplication*();

// One dlopen of the module, closed at the latest when the holder ends.
class LoadedModule {
 public:
  LoadedModule() : handle_(dlopen(TDD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() { Close(); }

  bool loaded() const { return handle_ != nullptr; }
  bool Close() {
    if (handle_ == nullptr) return true;
    const bool closed = dlclose(handle_) == 0;
    handle_ = nullptr;
    return closed;
  }
  template <class Function>
  Function* Find(const char* name) {
    void* symbol = dlsym(handle_, name);
    Function* function = nullptr;
    std::memcpy(&function, &symbol, sizeof function);
    return function;
  }

 private:
  void* handle_;
};

// Whether the module is still mapped into the process.
bool ModuleIsMapped() {
  void* handle = dlopen(TDD_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

std::vector<HostCall> StartCalls(const FakeHost& host) {
  return {{"GetInterface", kHostRegistryId, nullptr},
          {"Register", kTDDFactoryId, host.registered.at(kTDDFactoryId)},
          {"Register", kTDDWindowFacId, host.registered.at(kTDDWindowFacId)},
          {"Release registry", 0, host.calls.back().object}};
}

TEST(ModuleLoading, StartsServesAndUnloadsReleasingNothingOfTheHost) {
  ASSERT_FALSE(ModuleIsMapped());
  FakeHost host;
  InstanceCounter counter;
  {
    LoadedModule module;
    ASSERT_TRUE(module.loaded()) << dlerror();
    auto* load_app = module.Find<LoadAppFunction>("LoadApp");
    auto* set_application = module.Find<SetApplicationFunction>("TDDSetApplication");
    ASSERT_NE(load_app, nullptr);
    ASSERT_NE(set_application, nullptr);
    set_application(&counter);

    ASSERT_EQ(load_app(&host), kTddOk);
    EXPECT_EQ(host.calls, StartCalls(host));
    ASSERT_NE(host.tdd_factory(), nullptr);
    ASSERT_NE(host.window_factory(), nullptr);

    ATDD* item = host.tdd_factory()->CreateTDD(2, 1.5);
    ASSERT_NE(item, nullptr);
    item->SetValue(0, 4.0);
    YKTDDWindow* window = host.window_factory()->CreateWindow(10, 1, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Add(static_cast<ATDD*>(item->Clone())), kTddOk);
    ATDD* aggregate = nullptr;
    int count = 0;
    ASSERT_EQ(window->GetAggregate(&aggregate, &count), kTddOk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(aggregate->GetValue(0), 4.0);  // the module's own default manager
    EXPECT_EQ(window->Release(), kTddOk);
    EXPECT_EQ(item->Release(), kTddOk);

    // The loaded module reported through its own application hook; this
    // binary's copy of the module code was never asked.
    EXPECT_EQ(counter.Births("CTDD"), 3);  // the item, its clone, the aggregate
    EXPECT_TRUE(counter.Balanced());
    EXPECT_EQ(TDDGetApplication(), nullptr);

    set_application(nullptr);
    host.calls.clear();
    ASSERT_TRUE(module.Close()) << dlerror();
  }
  // Unmapped: the loader ran the module's static destructors, which it does
  // before it unmaps a module, and nothing pinned the module in memory.
  EXPECT_FALSE(ModuleIsMapped());
  EXPECT_TRUE(host.calls.empty()) << "unloading called into the host";
  EXPECT_EQ(host.host_releases, 0);
  EXPECT_EQ(host.registry_refs, 0);
  EXPECT_EQ(host.notify_factory_refs, 0);
  EXPECT_EQ(host.notifiers.size(), 1u);
  EXPECT_EQ(host.notifiers[0]->releases, 1);
}

TEST(ModuleLoading, ReloadedModuleStartsFromFreshStaticObjects) {
  FakeHost first;
  InstanceCounter counter;
  {
    LoadedModule module;
    ASSERT_TRUE(module.loaded()) << dlerror();
    module.Find<SetApplicationFunction>("TDDSetApplication")(&counter);
    ASSERT_EQ(module.Find<LoadAppFunction>("LoadApp")(&first), kTddOk);
    ASSERT_TRUE(module.Close());
  }
  ASSERT_FALSE(ModuleIsMapped());

  FakeHost second;
  LoadedModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  // A module that had stayed in memory would still hold the counter.
  EXPECT_EQ(module.Find<GetApplicationFunction>("TDDGetApplication")(), nullptr);
  ASSERT_EQ(module.Find<LoadAppFunction>("LoadApp")(&second), kTddOk);
  EXPECT_EQ(second.calls, StartCalls(second));
  ATDD* item = second.tdd_factory()->CreateTDD(1, 0.0);
  ASSERT_NE(item, nullptr);
  item->Release();
  EXPECT_EQ(counter.Births("CTDD"), 0);
  EXPECT_EQ(first.host_releases + second.host_releases, 0);
}

// A thread that runs the tasks it is given, one at a time, and lives for as
// long as the test: across an unload and a reload of the module.
class Worker {
 public:
  Worker() : thread_([this] { Serve(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs task on the worker and waits for it; null ends the worker.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> hold(mutex_);
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return !pending_; });
  }

 private:
  void Serve() {
    for (;;) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [this] { return pending_; });
      const bool stop = !task_;
      if (task_) task_();
      pending_ = false;
      changed_.notify_all();
      if (stop) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool pending_ = false;
  std::thread thread_;
};

// Makes and releases more items than a thread keeps for reuse, of a few
// lengths, and checks what they hold; answers the items that failed.
int ChurnItems(YKTDDFactory* factory) {
  int failed = 0;
  std::vector<ATDD*> items;
  for (int i = 0; i < 1000; ++i) {
    ATDD* item = factory->CreateTDD(1 + i % 4, i);
    if (item == nullptr) {
      ++failed;
      continue;
    }
    if (item->IsSet(0) || item->GetValue(0) != 0.0) ++failed;
    item->SetValue(0, i);
    items.push_back(item);
  }
  for (ATDD* item : items) {
    if (item->GetValue(0) != item->GetTime()) ++failed;
    item->Release();
  }
  return failed;
}

// The module keeps reusable item blocks per thread. A thread that made and
// released items neither keeps the module loaded nor sees the old module's
// blocks once it is loaded again.
TEST(ModuleLoading, AThreadThatOutlivesTheModuleUsesTheReloadedOne) {
  Worker worker;
  InstanceCounter counter;
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    FakeHost host;
    LoadedModule module;
    ASSERT_TRUE(module.loaded()) << dlerror();
    auto* set_application = module.Find<SetApplicationFunction>("TDDSetApplication");
    set_application(&counter);
    ASSERT_EQ(module.Find<LoadAppFunction>("LoadApp")(&host), kTddOk);
    YKTDDFactory* factory = host.tdd_factory();
    int failed = -1;
    worker.Run([&] { failed = ChurnItems(factory); });
    EXPECT_EQ(failed, 0);
    // Items made here and released on the worker.
    std::vector<ATDD*> made;
    for (int i = 0; i < 300; ++i) made.push_back(factory->CreateTDD(1, i));
    worker.Run([&] {
      for (ATDD* item : made) {
        if (item != nullptr) item->Release();
      }
    });
    EXPECT_EQ(ChurnItems(factory), 0);
    EXPECT_EQ(counter.Births("CTDD"), (load + 1) * 2300);
    EXPECT_TRUE(counter.Balanced());
    set_application(nullptr);
    ASSERT_TRUE(module.Close()) << dlerror();
    EXPECT_FALSE(ModuleIsMapped());
  }
}

// ThreadSanitizer cannot start threads in the child of a process with
// threads.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsAfterFork = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif
#else
constexpr bool kThreadsAfterFork = true;
#endif

// Runs body in a forked child and answers its exit status, or -1.
int StatusOfChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The module's fork handlers: a child goes on with the items and reusable
// blocks of the thread that forked, and a fork after the unload finds no
// handler left behind.
TEST(ModuleLoading, ForkedChildKeepsItsItemsAndUnloadingLeavesNoForkHandler) {
  {
    FakeHost host;
    LoadedModule module;
    ASSERT_TRUE(module.loaded()) << dlerror();
    ASSERT_EQ(module.Find<LoadAppFunction>("LoadApp")(&host), kTddOk);
    YKTDDFactory* factory = host.tdd_factory();
    // A thread that ended with blocks on its shelves, before the fork.
    int failed_before = -1;
    std::thread([&] { failed_before = ChurnItems(factory); }).join();
    EXPECT_EQ(failed_before, 0);
    ATDD* held = factory->CreateTDD(1, 5.0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(StatusOfChild([&] {
                int failed = ChurnItems(factory);
                // New threads in the child look for ended ones: the one
                // that ended before the fork is, this thread is not.
                for (int i = 0; kThreadsAfterFork && i < 12; ++i) {
                  std::thread([&] { failed += ChurnItems(factory); }).join();
                }
                failed += ChurnItems(factory);
                if (held->GetTime() != 5.0) ++failed;
                held->Release();
                return failed;
              }),
              0);
    held->Release();
    ASSERT_TRUE(module.Close()) << dlerror();
  }
  ASSERT_FALSE(ModuleIsMapped());
  EXPECT_EQ(StatusOfChild([] { return 7; }), 7);
}

TEST(ModuleLoading, HasNoGnuUniqueSymbols) {
  const std::string command = std::string("readelf -sW '") + TDD_MODULE_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string unique;
  int symbols = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (std::strstr(line, " FUNC ") != nullptr || std::strstr(line, " OBJECT ") != nullptr) {
      ++symbols;
    }
    if (std::strstr(line, " UNIQUE ") != nullptr) unique += line;
  }
  ASSERT_EQ(pclose(pipe), 0) << "readelf failed on " << TDD_MODULE_PATH;
  EXPECT_GT(symbols, 0);
  EXPECT_TRUE(unique.empty()) << "these would keep the module from unloading:\n" << unique;
}

}  // namespace
}  // namespace tdd::testing
