// The host of the tests: answers the registry and the notifier source, hands
// every window a notifier, and records what the module did with them.
//
// Recording (the default): the host keeps its notifiers after the windows
// released them, each notifier keeps what it heard, the host keeps every
// call made to it and one log of notifier events across all windows, in
// order (a child's notifications before its parent's update).
//
// Quiet (FakeHost::Quiet): the host allocates nothing but what a window asks
// of it. Each notifier is a block of its own, freed on its Release, so that
// a refused allocation in CreateNotifier throws through CreateWindow as from
// any host; the log lives in storage reserved up front and records, with
// every notification, the window's aggregate and item count as they stand.
//
// Either can fail as a host may: no registry, no notifier source, a source
// that answers null, a registry that throws on one registration.
#ifndef TDD_TESTS_SUPPORT_FAKE_HOST_H_
#define TDD_TESTS_SUPPORT_FAKE_HOST_H_

#include <cstddef>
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
  // With FakeHost::snapshot_windows: the window as the notification found
  // it, its aggregate if it answered one, and the items it held.
  bool aggregated = false;
  double aggregate_time = 0;
  double aggregate_value = 0;
  int held = 0;
};

// One event of the host's log.
struct HostEvent {
  enum class Kind {
    kNotifierMade,      // CreateNotifier was called; notifier is -1 if it answered null
    kNotifierReleased,  // a window released its notifier
    kNotification,      // NotifyItem or NotifyWindow
  };
  Kind kind = Kind::kNotification;
  int notifier = -1;  // the notifier's index among those made
  Notification heard;
};

class FakeHost;

class RecordingNotifier final : public Notifier {
 public:
  RecordingNotifier(FakeHost& host, int index) : host_(host), index_(index) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override;
  int HostReserved0() override;
  int HostReserved1() override;
  int NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) override;
  int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) override;

  int index() const { return index_; }

  std::vector<Notification> heard;  // kept by a recording host only
  int releases = 0;
  int bad_args = 0;  // calls whose trailing arguments were not 0
  // Runs inside every notification, for tests that act from a handler.
  std::function<void(const Notification&)> on_notify;

 private:
  void Hear(Notification& heard_now, bool arguments_ok);

  FakeHost& host_;
  const int index_;
};

class FakeHost final : public YKUnknown {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // A quiet host whose log holds this many events.
  struct QuietTag {};
  FakeHost(QuietTag, std::size_t log_capacity);
  static constexpr std::size_t kQuietLog = 1 << 16;

  YKUnknown* GetInterface(int id) override;
  int Release() override;

  // What the host answers.
  bool has_registry = true;
  bool has_notify_factory = true;
  bool notifier_source_gives_null = false;
  int registry_throws_on = 0;  // Register of this id throws std::runtime_error
  // GetInterface answers what was registered, as a host does: the SDK's
  // shipped managers find the module's manager factory that way.
  bool answers_registered = true;
  // Each notification records the window's aggregate and item count.
  bool snapshot_windows = false;

  // What the host saw.
  std::vector<HostCall> calls;  // a recording host's only
  std::map<int, YKUnknown*> registered;
  int host_releases = 0;
  int registry_refs = 0;  // references handed out and not yet released
  int notify_factory_refs = 0;
  // Every notifier event, across all windows; cleared by its reader.
  std::vector<HostEvent> log;
  bool log_overflowed = false;  // a quiet host's log was full
  // Breaches of the host contract: notifications to a released notifier,
  // a notifier released twice, a reserved operation called, references
  // given back that were never handed out.
  std::vector<std::string> breaches;

  // A recording host keeps the notifiers it made, in order, alive after
  // the windows released them, so that tests can read what they heard.
  std::vector<std::unique_ptr<RecordingNotifier>> notifiers;
  RecordingNotifier* NotifierOf(YKTDDWindow* window);
  RecordingNotifier* NotifierAt(int index) const;
  long LiveNotifiers() const { return notifiers_made_ - notifiers_released_; }
  bool AllNotifiersReleasedOnce() const;

  YKTDDFactory* tdd_factory() const { return tdd_factory_; }
  YKTDDWindowFac* window_factory() const { return window_factory_; }

  bool quiet() const { return quiet_; }

 private:
  friend class RecordingNotifier;
  class Registry;
  class NotifyFactory;

  void Log(const HostEvent& event);
  void Breach(std::string what);

  const bool quiet_ = false;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<NotifyFactory> notify_factory_;
  YKTDDFactory* tdd_factory_ = nullptr;
  YKTDDWindowFac* window_factory_ = nullptr;
  long notifiers_made_ = 0;
  long notifiers_released_ = 0;
  std::mutex log_mutex_;  // chains fed from several threads share the log
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_FAKE_HOST_H_
