/*
 * Gives the module a host whose objects log events and note contract breaches instead of stopping
 * the run. GetInterface hands out the registry and the notifier source and counts each reference,
 * and their Release calls count back down. The source creates LogNotifiers, which the host owns
 * until it is destroyed, so a notifier used after its release can still report that. Every
 * notifier appends to the host's one log, which keeps the order across windows.
 */
#include "fuzz_host.h"

namespace tdd::fuzz {

class FuzzHost::LogNotifier final : public Notifier {
 public:
  LogNotifier(FuzzHost& host, int index) : host_(host), index_(index) {}

  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    // The flag is tested before it is set, so the first release passes and each later one adds a
    // breach. The event is logged either way.
    if (released_)
      host_.breaches.push_back("notifier " + std::to_string(index_) + " released twice");
    released_ = true;
    host_.log.push_back({Event::Kind::kNotifierReleased, index_});
    return 0;
  }
  int HostReserved0() override {
    host_.breaches.push_back("HostReserved0 called");
    return 0;
  }
  int HostReserved1() override {
    host_.breaches.push_back("HostReserved1 called");
    return 0;
  }
  int NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) override {
    Check(arg1 == 0 && arg2 == 0);
    host_.log.push_back({Event::Kind::kNotification, index_, code, window});
    return 0;
  }
  int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) override {
    Check(arg == 0 && item != nullptr);
    Event event{Event::Kind::kNotification, index_, code, window, item};
    // A null item has already been noted as a breach by Check; it is still logged, with time and
    // value left at 0.
    if (item != nullptr) {
      event.time = item->GetTime();
      event.value = item->GetCount() > 0 ? item->GetValue(0) : 0.0;
    }
    host_.log.push_back(event);
    return 0;
  }

  bool released() const { return released_; }

 private:
  void Check(bool arguments_ok) {
    if (released_)
      host_.breaches.push_back("notifier " + std::to_string(index_) + " used after release");
    if (!arguments_ok) host_.breaches.push_back("notification with bad arguments");
  }

  FuzzHost& host_;
  const int index_;
  bool released_ = false;
};

class FuzzHost::Registry final : public HostRegistry {
 public:
  explicit Registry(FuzzHost& host) : host_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    // The count drops first, so one release more than was handed out takes it from 0 to -1 and is
    // noted.
    if (--host_.registry_refs_ < 0) host_.breaches.push_back("registry released too often");
    return 0;
  }
  int Register(int id, YKUnknown* factory) override {
    // The id alone decides the cast, so each factory must be registered under its own id. Other
    // ids are accepted and ignored.
    if (id == kTDDFactoryId) host_.tdd_factory = static_cast<YKTDDFactory*>(factory);
    if (id == kTDDWindowFacId) host_.window_factory = static_cast<YKTDDWindowFac*>(factory);
    return 0;
  }

 private:
  FuzzHost& host_;
};

class FuzzHost::NotifierSource final : public YKNotifyFactory {
 public:
  explicit NotifierSource(FuzzHost& host) : host_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    if (--host_.source_refs_ < 0) host_.breaches.push_back("notifier source released too often");
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override {
    if (!host_.makes_notifiers) {
      host_.log.push_back({Event::Kind::kNotifierMade, -1});
      return nullptr;
    }
    // Taken before the push, so the index equals the notifier's place in notifiers_: the first
    // gets 0. A refused request uses up no index.
    const int index = static_cast<int>(host_.notifiers_.size());
    host_.notifiers_.push_back(std::make_unique<LogNotifier>(host_, index));
    host_.log.push_back({Event::Kind::kNotifierMade, index});
    return host_.notifiers_.back().get();
  }

 private:
  FuzzHost& host_;
};

FuzzHost::FuzzHost()
    : registry_(std::make_unique<Registry>(*this)),
      source_(std::make_unique<NotifierSource>(*this)) {}

FuzzHost::~FuzzHost() = default;

YKUnknown* FuzzHost::GetInterface(int id) {
  if (id == kHostRegistryId) {
    ++registry_refs_;
    return registry_.get();
  }
  if (id == kNotifyFactoryId && offers_notifier_source) {
    ++source_refs_;
    return source_.get();
  }
  return nullptr;
}

Notifier* FuzzHost::NotifierAt(int index) const {
  if (index < 0 || index >= NotifiersMade()) return nullptr;
  return notifiers_[index].get();
}

// True when no notifier was made. It tests only that each was released; a second release shows up
// in breaches.
bool FuzzHost::AllNotifiersReleasedOnce() const {
  for (const auto& notifier : notifiers_) {
    if (!notifier->released()) return false;
  }
  return true;
}

}  // namespace tdd::fuzz
