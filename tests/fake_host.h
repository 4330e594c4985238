// A recording host for tests: answers the registry and the notifier source,
// gives every window a notifier that records what it hears, and can act as
// the application object with an instance counter.
#ifndef TDD_TESTS_FAKE_HOST_H_
#define TDD_TESTS_FAKE_HOST_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tdd/tdd.h"

namespace tdd::testing {

// One call into the host, in the order the module made it.
struct HostCall {
  std::string what;  // "GetInterface", "Register", "Release registry", ...
  int id = 0;
  YKUnknown* object = nullptr;
  bool operator==(const HostCall&) const = default;
};

// What a notifier heard. For item notifications the item's time and element
// 0 are copied during the call, since an expired item is gone after it.
struct Notification {
  int code = 0;
  YKTDDWindow* window = nullptr;
  ATDD* item = nullptr;
  double time = 0;
  double value0 = 0;
};

class RecordingNotifier final : public Notifier {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override;
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  int NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) override;
  int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) override;

  std::vector<Notification> heard;
  int releases = 0;
  int bad_args = 0;  // calls whose trailing arguments were not 0
  // Runs inside every notification, for tests that act from a handler.
  std::function<void(const Notification&)> on_notify;
};

// Instance counting by name, safe to call from any thread.
class InstanceCounter : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int reserved, const char* name) override;
  int DecrementCount(int reserved, const char* name) override;

  int Births(const std::string& name) const;
  int Deaths(const std::string& name) const;
  int Live(const std::string& name) const { return Births(name) - Deaths(name); }
  // Every name's births equal its deaths.
  bool Balanced() const;
  int reserved_nonzero() const;
  // IncrementCount throws std::runtime_error once this many more calls came.
  void ThrowOnBirthAfter(int calls);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> births_;
  std::map<std::string, int> deaths_;
  int reserved_nonzero_ = 0;
  int throw_after_ = -1;
};

// Installs an application object for the scope of a test and restores none.
class ScopedApplication {
 public:
  explicit ScopedApplication(HostApplication* app) { TDDSetApplication(app); }
  ScopedApplication(const ScopedApplication&) = delete;
  ScopedApplication& operator=(const ScopedApplication&) = delete;
  ~ScopedApplication() { TDDSetApplication(nullptr); }
};

class FakeHost final : public YKUnknown {
 public:
  FakeHost();
  ~FakeHost();
  YKUnknown* GetInterface(int id) override;
  int Release() override;

  // What the host answers.
  bool has_registry = true;
  bool has_notify_factory = true;
  bool notifier_source_gives_null = false;

  // What the host saw.
  std::vector<HostCall> calls;
  std::map<int, YKUnknown*> registered;
  int host_releases = 0;
  int registry_refs = 0;        // references handed out and not yet released
  int notify_factory_refs = 0;

  // The notifiers handed out, in order; the host keeps them alive after the
  // window released them so that tests can read what they heard.
  std::vector<std::unique_ptr<RecordingNotifier>> notifiers;
  RecordingNotifier* NotifierOf(YKTDDWindow* window);

  YKTDDFactory* tdd_factory() { return static_cast<YKTDDFactory*>(registered[kTDDFactoryId]); }
  YKTDDWindowFac* window_factory() {
    return static_cast<YKTDDWindowFac*>(registered[kTDDWindowFacId]);
  }

 private:
  class Registry;
  class NotifyFactory;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<NotifyFactory> notify_factory_;
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_FAKE_HOST_H_
