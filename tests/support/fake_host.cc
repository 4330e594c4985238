/*
 * Answers the module's GetInterface calls with two objects the host owns: a registry that captures
 * the module's factories and a source of notifiers. A notifier passes both kinds of notification
 * through Hear, which adds the window's state if asked and hands the event to Log. One mutex
 * guards the log, the breaches and the notifier counts. It is not recursive, so Log and Breach are
 * called only while it is free.
 */
#include "support/fake_host.h"

#include <stdexcept>

namespace tdd::testing {

// On a quiet host the notifier ends itself here, so nothing may touch a member after the delete.
// On a recording host the unique_ptr in notifiers owns it, and a delete here would free it twice.
int RecordingNotifier::Release() {
  FakeHost& host = host_;
  {
    // The inner scope gives the lock back before Log takes the same mutex.
    std::lock_guard<std::mutex> lock(host.log_mutex_);
    ++host.notifiers_released_;
  }
  host.Log({HostEvent::Kind::kNotifierReleased, index_, {}});
  if (host.quiet_) {
    delete this;
    return 0;
  }
  if (++releases > 1) host.Breach("notifier " + std::to_string(index_) + " released twice");
  return 0;
}

int RecordingNotifier::HostReserved0() {
  host_.Breach("HostReserved0 called");
  return 0;
}

int RecordingNotifier::HostReserved1() {
  host_.Breach("HostReserved1 called");
  return 0;
}

int RecordingNotifier::NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) {
  Notification heard_now{code, window};
  Hear(heard_now, arg1 == 0 && arg2 == 0);
  return 0;
}

int RecordingNotifier::NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) {
  Notification heard_now{code, window, item};
  // An item without elements is recorded with value 0.0. A null item leaves time and value at 0
  // and counts as bad arguments.
  if (item != nullptr) {
    heard_now.time = item->GetTime();
    heard_now.value0 = item->GetCount() > 0 ? item->GetValue(0) : 0.0;
  }
  Hear(heard_now, arg == 0 && item != nullptr);
  return 0;
}

void RecordingNotifier::Hear(Notification& heard_now, bool arguments_ok) {
  if (releases > 0) host_.Breach("notifier " + std::to_string(index_) + " used after release");
  if (!arguments_ok) {
    ++bad_args;
    host_.Breach("notification with bad arguments");
  }
  if (host_.snapshot_windows && heard_now.window != nullptr) {
    ATDD* aggregate = nullptr;
    // GetAggregate writes its count straight into held; without kTddOk the count comes from the
    // item range instead, as end minus first.
    if (heard_now.window->GetAggregate(&aggregate, &heard_now.held) == kTddOk) {
      heard_now.aggregated = true;
      heard_now.aggregate_time = aggregate->GetTime();
      heard_now.aggregate_value = aggregate->GetValue(0);
    } else {
      ItemPosition first, end;
      heard_now.window->GetItemRange(&first, &end);
      heard_now.held = end - first;
    }
  }
  host_.Log({HostEvent::Kind::kNotification, index_, heard_now});
  if (!host_.quiet_) heard.push_back(heard_now);
  // The handler runs last, so whatever it sets off in turn is logged after this event.
  if (on_notify) on_notify(heard_now);
}

class FakeHost::Registry final : public HostRegistry {
 public:
  explicit Registry(FakeHost& host) : host_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    if (!host_.quiet_) host_.calls.push_back({"Release registry", 0, this});
    if (--host_.registry_refs < 0) host_.Breach("registry released too often");
    return 0;
  }
  int Register(int id, YKUnknown* factory) override {
    if (!host_.quiet_) host_.calls.push_back({"Register", id, factory});
    // Throws before anything is stored, so registered and the two factory pointers stay as they
    // were.
    if (id == host_.registry_throws_on) throw std::runtime_error("registry full");
    host_.registered[id] = factory;
    if (id == kTDDFactoryId) host_.tdd_factory_ = static_cast<YKTDDFactory*>(factory);
    if (id == kTDDWindowFacId) host_.window_factory_ = static_cast<YKTDDWindowFac*>(factory);
    return 0;
  }

 private:
  FakeHost& host_;
};

class FakeHost::NotifyFactory final : public YKNotifyFactory {
 public:
  explicit NotifyFactory(FakeHost& host) : host_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    if (!host_.quiet_) host_.calls.push_back({"Release notify factory", 0, this});
    if (--host_.notify_factory_refs < 0) host_.Breach("notifier source released too often");
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override {
    if (!host_.quiet_) host_.calls.push_back({"CreateNotifier", 0, this});
    if (host_.notifier_source_gives_null) {
      host_.Log({HostEvent::Kind::kNotifierMade, -1, {}});
      return nullptr;
    }
    int index;
    RecordingNotifier* made;
    {
      // Index, allocation and count are one step under the lock, so on a recording host the index
      // is also the position in notifiers: the third one made gets 2 and sits at notifiers[2]. The
      // count goes up after the new, so a refused allocation leaves LiveNotifiers unchanged.
      std::lock_guard<std::mutex> lock(host_.log_mutex_);
      index = static_cast<int>(host_.notifiers_made_);
      // The one allocation a quiet host makes: a refusal throws from here.
      made = new RecordingNotifier(host_, index);
      ++host_.notifiers_made_;
      if (!host_.quiet_) host_.notifiers.emplace_back(made);
    }
    host_.Log({HostEvent::Kind::kNotifierMade, index, {}});
    return made;
  }

 private:
  FakeHost& host_;
};

FakeHost::FakeHost()
    : registry_(std::make_unique<Registry>(*this)),
      notify_factory_(std::make_unique<NotifyFactory>(*this)) {}

FakeHost::FakeHost(QuietTag, std::size_t log_capacity)
    : snapshot_windows(true),
      quiet_(true),
      registry_(std::make_unique<Registry>(*this)),
      notify_factory_(std::make_unique<NotifyFactory>(*this)) {
  log.reserve(log_capacity);
}

// Defaulted here because the unique_ptr members need Registry and NotifyFactory complete to delete
// them, and the header only declares the two.
FakeHost::~FakeHost() = default;

// The host's own services come first, each counted as a reference to be given back. With one
// switched off, its id falls through to the registered objects, which are answered without
// counting.
YKUnknown* FakeHost::GetInterface(int id) {
  if (!quiet_) calls.push_back({"GetInterface", id, nullptr});
  if (id == kHostRegistryId && has_registry) {
    ++registry_refs;
    return registry_.get();
  }
  if (id == kNotifyFactoryId && has_notify_factory) {
    ++notify_factory_refs;
    return notify_factory_.get();
  }
  if (answers_registered) {
    const auto found = registered.find(id);
    if (found != registered.end()) return found->second;
  }
  return nullptr;
}

int FakeHost::Release() {
  ++host_releases;
  return 0;
}

void FakeHost::Log(const HostEvent& event) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // At full capacity push_back would allocate, so the event is dropped and the flag stays set.
  // Clearing the log keeps its capacity, so a reader can empty it and go on.
  if (quiet_ && log.size() == log.capacity()) {
    log_overflowed = true;
    return;
  }
  log.push_back(event);
}

void FakeHost::Breach(std::string what) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  breaches.push_back(std::move(what));
}

// The cast is unchecked: the window's notifier must be one that a FakeHost made.
RecordingNotifier* FakeHost::NotifierOf(YKTDDWindow* window) {
  Notifier* notifier = nullptr;
  if (window->GetNotifier(&notifier) != kTddOk) return nullptr;
  return static_cast<RecordingNotifier*>(notifier);
}

RecordingNotifier* FakeHost::NotifierAt(int index) const {
  if (quiet_ || index < 0 || index >= static_cast<int>(notifiers.size())) return nullptr;
  return notifiers[index].get();
}

bool FakeHost::AllNotifiersReleasedOnce() const {
  // Quiet notifiers are gone once released and cannot be asked one by one, so the totals stand in
  // for them.
  if (quiet_) return LiveNotifiers() == 0;
  for (const auto& notifier : notifiers) {
    if (notifier->releases != 1) return false;
  }
  return true;
}

}  // namespace tdd::testing
