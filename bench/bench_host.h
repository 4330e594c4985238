// The smallest host that starts the module for the benchmarks: a registry
// that keeps the two factories, a notifier source whose notifiers do nothing,
// and application objects with and without an instance counter.
#ifndef TDD_BENCH_BENCH_HOST_H_
#define TDD_BENCH_BENCH_HOST_H_

#include <cstdint>

#include "tdd/tdd.h"

namespace tdd::bench {

// Hears every notification and does nothing with it. The host owns it: each
// window it was given to releases it once, which changes nothing.
class SilentNotifier final : public Notifier {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override { return 0; }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  int NotifyWindow(int, YKTDDWindow*, int, int) override { return 0; }
  int NotifyItem(int, ATDD*, YKTDDWindow*, int) override { return 0; }
};

// Counts births and deaths, whatever the name, with plain increments: the
// module serialises its reports, so the counter needs no atomics of its own.
// Read the figures once the threads that made and ended items have joined.
class CountingApplication final : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int, const char*) override {
    ++births_;
    return 0;
  }
  int DecrementCount(int, const char*) override {
    ++deaths_;
    return 0;
  }
  std::int64_t Births() const { return births_; }
  std::int64_t Live() const { return births_ - deaths_; }

 private:
  std::int64_t births_ = 0;
  std::int64_t deaths_ = 0;
};

// An application object that does not count instances.
class PlainApplication final : public HostApplication {};

// Installs an application object (or none) for a scope, then none.
class ScopedApplication {
 public:
  explicit ScopedApplication(HostApplication* app) { TDDSetApplication(app); }
  ScopedApplication(const ScopedApplication&) = delete;
  ScopedApplication& operator=(const ScopedApplication&) = delete;
  ~ScopedApplication() { TDDSetApplication(nullptr); }
};

class BenchHost final : public YKUnknown {
 public:
  BenchHost() : registry_(*this), source_(*this) {}
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Loads the module into this host; false when it refused or registered
  // either factory missing.
  bool Start();

  YKUnknown* GetInterface(int id) override;
  int Release() override { return 0; }

  YKTDDFactory* tdd_factory() const { return tdd_factory_; }
  YKTDDWindowFac* window_factory() const { return window_factory_; }

 private:
  class Registry final : public HostRegistry {
   public:
    explicit Registry(BenchHost& host) : host_(host) {}
    YKUnknown* GetInterface(int) override { return nullptr; }
    int Release() override { return 0; }
    int Register(int id, YKUnknown* factory) override;

   private:
    BenchHost& host_;
  };

  class NotifySource final : public YKNotifyFactory {
   public:
    explicit NotifySource(BenchHost& host) : host_(host) {}
    YKUnknown* GetInterface(int) override { return nullptr; }
    int Release() override { return 0; }
    int HostReserved0() override { return 0; }
    int HostReserved1() override { return 0; }
    Notifier* CreateNotifier() override { return &host_.notifier_; }

   private:
    BenchHost& host_;
  };

  Registry registry_;
  NotifySource source_;
  SilentNotifier notifier_;
  YKTDDFactory* tdd_factory_ = nullptr;
  YKTDDWindowFac* window_factory_ = nullptr;
};

}  // namespace tdd::bench

#endif  // TDD_BENCH_BENCH_HOST_H_
