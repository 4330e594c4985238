#include "module_host.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tdd::host {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<ModuleHost> LoadModule() {
  std::string error;
  std::unique_ptr<ModuleHost> host = ModuleHost::Load(TDD_MODULE_PATH, &error);
  EXPECT_NE(host, nullptr) << error;
  return host;
}

std::int64_t Live(const UnloadReport& report, const std::string& name) {
  for (const InstanceCounter::Count& count : report.counts) {
    if (count.name == name) return count.live();
  }
  return 0;
}

// Reports from several threads under more names than the counter has slots
// for, each name passed in a fresh copy: every name is listed once, in the
// order first seen, with every birth and death it had.
TEST(InstanceCounter, CountsEveryReportOfEveryThreadUnderItsName) {
  constexpr int kNames = 40;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  InstanceCounter counter;
  counter.IncrementCount(0, "C0");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kNames; ++n) {
          const std::string name = "C" + std::to_string((n + t) % kNames);
          counter.IncrementCount(0, name.c_str());
          if (round % 2 == 0) counter.DecrementCount(0, name.c_str());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<InstanceCounter::Count> counts = counter.Counts();
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(counts[0].name, "C0");
  std::vector<bool> seen(kNames, false);
  for (const InstanceCounter::Count& count : counts) {
    const int n = std::stoi(count.name.substr(1));
    ASSERT_FALSE(seen[static_cast<std::size_t>(n)]) << count.name;
    seen[static_cast<std::size_t>(n)] = true;
    EXPECT_EQ(count.births, kThreads * kRounds + (n == 0 ? 1 : 0)) << count.name;
    EXPECT_EQ(count.deaths, kThreads * kRounds / 2) << count.name;
  }
}

// A name is counted by its text wherever it lies: memory that held one name
// may hold another at the next report. Only names in the ranges given as
// read-only are known by their address, each under its own text.
TEST(InstanceCounter, CountsANamesTextNotItsAddress) {
  static const char kConstant[] = "CA\0CB";
  InstanceCounter counter;
  const auto constant = reinterpret_cast<std::uintptr_t>(kConstant);
  counter.TrustNamesIn({{constant, constant + sizeof kConstant}});
  char reused[] = "CX";
  const struct {
    const char* name;
    const char* rewrite;  // written over reused before the report, or null
    bool birth;
  } kReports[] = {
      {kConstant, nullptr, true},     {kConstant + 3, nullptr, true}, {reused, nullptr, true},
      {reused, "CY", true},           {kConstant, nullptr, false},    {reused, "CX", false},
      {kConstant + 3, nullptr, true}, {reused, "CY", true},           {nullptr, nullptr, true},
  };
  std::thread reporter([&] {
    for (const auto& report : kReports) {
      if (report.rewrite != nullptr) std::strcpy(reused, report.rewrite);
      if (report.birth) {
        counter.IncrementCount(0, report.name);
      } else {
        counter.DecrementCount(0, report.name);
      }
    }
  });
  reporter.join();
  std::vector<std::string> listed;
  for (const InstanceCounter::Count& count : counter.Counts())
    listed.push_back(count.name + " " + std::to_string(count.births) + "/" +
                     std::to_string(count.deaths));
  EXPECT_THAT(listed, ::testing::ElementsAre("CA 1/1", "CB 2/0", "CX 1/1", "CY 2/0", " 1/0"));
}

// A window with a child and items through its whole life: every instance,
// reference and notifier the module took is given back.
TEST(ModuleHost, EverythingTheModuleTookIsGivenBack) {
  std::unique_ptr<ModuleHost> host = LoadModule();
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->tdd_factory(), nullptr);
  ASSERT_NE(host->window_factory(), nullptr);
  YKTDDWindow* root = host->window_factory()->CreateWindow(4, 1, nullptr);
  YKTDDWindow* child = host->window_factory()->CreateWindow(8, 3, nullptr);
  ASSERT_EQ(root->AttachChild(child), kTddOk);
  for (int t = 0; t < 50; ++t) {
    ATDD* item = host->tdd_factory()->CreateTDD(2, t);
    item->SetValue(0, t);
    root->Add(item);
  }
  root->Release();
  child->Release();
  const UnloadReport report = host->Unload();
  EXPECT_FALSE(report.Leaked()) << report.Describe();
  EXPECT_EQ(report.Describe(), "");
  EXPECT_TRUE(report.unloaded);
  ASSERT_FALSE(report.counts.empty());
  EXPECT_EQ(report.counts[0].name, "CTDD");
  EXPECT_GT(report.counts[0].births, 50);
}

// An item or a window left alive is reported as a leak, by class name. A
// second reference keeps the module mapped after Unload, so that the test
// can end what it left alive.
TEST(ModuleHost, ReportsWhatWasLeftAlive) {
  void* keep = ::dlopen(TDD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr);

  std::unique_ptr<ModuleHost> host = LoadModule();
  ASSERT_NE(host, nullptr);
  ATDD* item = host->tdd_factory()->CreateTDD(1, 0.0);
  const UnloadReport item_left = host->Unload();
  EXPECT_TRUE(item_left.Leaked());
  EXPECT_FALSE(item_left.unloaded);
  EXPECT_EQ(Live(item_left, "CTDD"), 1);
  EXPECT_THAT(item_left.Describe(), HasSubstr("1 CTDD instance(s) still alive (1 made, 0 ended)"));
  item->Release();

  host = LoadModule();
  ASSERT_NE(host, nullptr);
  YKTDDWindow* window = host->window_factory()->CreateWindow(4, 1, nullptr);
  const UnloadReport window_left = host->Unload();
  EXPECT_EQ(Live(window_left, "CTDD"), 1);  // its aggregate
  EXPECT_THAT(window_left.Describe(), HasSubstr("1 notifier(s) not released"));
  window->Release();

  ::dlclose(keep);
}

TEST(ModuleHost, SaysWhyAModuleCannotBeLoaded) {
  std::string error;
  EXPECT_EQ(ModuleHost::Load("/nonexistent/libtdd.so", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("cannot load the module"));
  // A shared library that is not the module.
  EXPECT_EQ(ModuleHost::Load("libm.so.6", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("is no TDD module: it exports no LoadApp"));
}

// The sink hears items entering and windows updated, from every window that
// has a notifier from this host, in the order the module sends them.
TEST(ModuleHost, PassesNotificationsToTheSink) {
  struct Recorder final : NotificationSink {
    void ItemAdded(YKTDDWindow* window, ATDD* item) override {
      heard += (window == root ? "root+" : "other+") +
               std::to_string(static_cast<int>(item->GetTime())) + " ";
    }
    void WindowUpdated(YKTDDWindow* window) override {
      heard += window == root ? "root! " : "other! ";
    }
    YKTDDWindow* root = nullptr;
    std::string heard;
  } recorder;
  std::unique_ptr<ModuleHost> host = LoadModule();
  ASSERT_NE(host, nullptr);
  host->set_sink(&recorder);
  recorder.root = host->window_factory()->CreateWindow(2, 1, nullptr);
  for (int t = 0; t < 3; ++t) recorder.root->Add(host->tdd_factory()->CreateTDD(1, t));
  recorder.root->Release();
  host->set_sink(nullptr);
  EXPECT_EQ(recorder.heard, "root+0 root! root+1 root! root+2 root! ");
  EXPECT_FALSE(host->Unload().Leaked());
}

// A sink that takes only some kinds of notification, or not the items
// entering one window, is not called for the others.
TEST(ModuleHost, PassesASinkOnlyTheNotificationsItTakes) {
  struct Recorder final : NotificationSink {
    explicit Recorder(unsigned kinds) : NotificationSink(kinds) {}
    void Unhear(const YKTDDWindow* window) { set_unheard(window); }
    void ItemAdded(YKTDDWindow*, ATDD*) override { heard += "+"; }
    void WindowUpdated(YKTDDWindow*) override { heard += "!"; }
    void ItemExpired(YKTDDWindow*, ATDD*) override { heard += "-"; }
    std::string heard;
  };
  const struct {
    unsigned kinds;
    bool unhear_root;
    const char* heard;
  } kCases[] = {
      {NotificationSink::kAllKinds, false, "+!+!+-!"},
      {NotificationSink::kItemsAdded, false, "+++"},
      {NotificationSink::kItemsExpired | NotificationSink::kUpdates, false, "!!-!"},
      {0, false, ""},
      {NotificationSink::kAllKinds, true, "!!-!"},
  };
  std::unique_ptr<ModuleHost> host = LoadModule();
  ASSERT_NE(host, nullptr);
  for (const auto& c : kCases) {
    Recorder recorder(c.kinds);
    YKTDDWindow* root = host->window_factory()->CreateWindow(2, 1, nullptr);
    if (c.unhear_root) recorder.Unhear(root);
    {
      const NotificationSink::Scoped routed(&recorder);
      for (int t = 0; t < 3; ++t) root->Add(host->tdd_factory()->CreateTDD(1, t));
    }
    root->Release();
    EXPECT_EQ(recorder.heard, c.heard) << c.kinds << " " << c.unhear_root;
  }
  EXPECT_FALSE(host->Unload().Leaked());
}

// Windows fed on several threads at once: each thread's notifications go
// to the sink it set, never to another thread's, nor to the host's.
TEST(ModuleHost, RoutesEachThreadsNotificationsToItsOwnSink) {
  struct Counter final : NotificationSink {
    void ItemAdded(YKTDDWindow* window, ATDD*) override { heard_other += window != root; }
    void WindowUpdated(YKTDDWindow* window) override {
      ++updates;
      heard_other += window != root;
    }
    YKTDDWindow* root = nullptr;
    int updates = 0;
    int heard_other = 0;
  };
  std::unique_ptr<ModuleHost> host = LoadModule();
  ASSERT_NE(host, nullptr);
  Counter host_wide;
  host->set_sink(&host_wide);
  constexpr int kThreads = 4, kItems = 2000;
  std::vector<Counter> counters(kThreads);
  std::vector<std::thread> threads;
  for (Counter& counter : counters) {
    threads.emplace_back([&host, &counter] {
      const NotificationSink::Scoped routed(&counter);
      counter.root = host->window_factory()->CreateWindow(8, 1, nullptr);
      for (int t = 0; t < kItems; ++t) counter.root->Add(host->tdd_factory()->CreateTDD(1, t));
      counter.root->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  host->set_sink(nullptr);
  for (const Counter& counter : counters) {
    EXPECT_EQ(counter.updates, kItems);
    EXPECT_EQ(counter.heard_other, 0);
  }
  EXPECT_EQ(host_wide.updates, 0);
  EXPECT_FALSE(host->Unload().Leaked());
}

}  // namespace
}  // namespace tdd::host
