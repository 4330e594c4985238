/*
 * Plays the host side of the module for tests and records what the module does to it. The module
 * asks FakeHost for an interface by id, registers its factories through the registry and gets a
 * RecordingNotifier from the notifier factory; both helper objects write into the host that owns
 * them. Their Release calls only adjust counters, so tests can still read the records afterwards.
 * InstanceCounter stands apart: it tallies births and deaths by name under one mutex.
 */
#include "fake_host.h"

#include <stdexcept>

namespace tdd::testing {

int RecordingNotifier::Release() {
  ++releases;
  return 0;
}

int RecordingNotifier::NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) {
  if (arg1 != 0 || arg2 != 0) ++bad_args;
  // The record is stored before on_notify runs, so a handler already finds its own notification at
  // the end of heard.
  heard.push_back(Notification{code, window, nullptr, 0, 0});
  if (on_notify) on_notify(heard.back());
  return 0;
}

int RecordingNotifier::NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) {
  if (arg != 0) ++bad_args;
  // The item must not be null. Its time and first value are read now, and an item without elements
  // records 0.0.
  heard.push_back(Notification{code, window, item, item->GetTime(),
                               item->GetCount() > 0 ? item->GetValue(0) : 0.0});
  if (on_notify) on_notify(heard.back());
  return 0;
}

int InstanceCounter::IncrementCount(int reserved, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved != 0) ++reserved_nonzero_;
  // At 0 the call disarms itself and throws before the birth is counted. After
  // ThrowOnBirthAfter(2), two births succeed, the third call throws and the fourth succeeds again.
  if (throw_after_ == 0) {
    throw_after_ = -1;
    throw std::runtime_error("counter refuses");
  }
  if (throw_after_ > 0) --throw_after_;
  ++births_[name];
  return 0;
}

int InstanceCounter::DecrementCount(int reserved, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved != 0) ++reserved_nonzero_;
  ++deaths_[name];
  return 0;
}

int InstanceCounter::Births(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = births_.find(name);
  return it == births_.end() ? 0 : it->second;
}

int InstanceCounter::Deaths(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = deaths_.find(name);
  return it == deaths_.end() ? 0 : it->second;
}

// Reads both maps under one lock instead of calling Births and Deaths, which would lock the
// non-recursive mutex again.
bool InstanceCounter::Balanced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, born] : births_) {
    auto it = deaths_.find(name);
    if (it == deaths_.end() ? born != 0 : it->second != born) return false;
  }
  // The first loop sees only names that were born, so this one catches deaths under a name with no
  // birth.
  for (const auto& [name, died] : deaths_) {
    if (births_.find(name) == births_.end() && died != 0) return false;
  }
  return true;
}

int InstanceCounter::reserved_nonzero() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_nonzero_;
}

void InstanceCounter::ThrowOnBirthAfter(int calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_after_ = calls;
}

class FakeHost::Registry final : public HostRegistry {
 public:
  explicit Registry(FakeHost& host) : host_(host) {}
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override {
    host_.calls.push_back({"Release registry", 0, this});
    --host_.registry_refs;
    return 0;
  }
  int Register(int id, YKUnknown* factory) override {
    host_.calls.push_back({"Register", id, factory});
    // A second registration under the same id replaces the first here, while calls keeps both.
    host_.registered[id] = factory;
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
    host_.calls.push_back({"Release notify factory", 0, this});
    --host_.notify_factory_refs;
    return 0;
  }
  int HostReserved0() override { return 0; }
  int HostReserved1() override { return 0; }
  Notifier* CreateNotifier() override {
    host_.calls.push_back({"CreateNotifier", 0, this});
    if (host_.notifier_source_gives_null) return nullptr;
    host_.notifiers.push_back(std::make_unique<RecordingNotifier>());
    return host_.notifiers.back().get();
  }

 private:
  FakeHost& host_;
};

FakeHost::FakeHost()
    : registry_(std::make_unique<Registry>(*this)),
      notify_factory_(std::make_unique<NotifyFactory>(*this)) {}

// Defined here because the unique_ptr members need the complete Registry and NotifyFactory types.
FakeHost::~FakeHost() = default;

YKUnknown* FakeHost::GetInterface(int id) {
  // Logged before the answer is chosen, so refused requests appear too; only granted ones raise a
  // reference count.
  calls.push_back({"GetInterface", id, nullptr});
  if (id == kHostRegistryId && has_registry) {
    ++registry_refs;
    return registry_.get();
  }
  if (id == kNotifyFactoryId && has_notify_factory) {
    ++notify_factory_refs;
    return notify_factory_.get();
  }
  return nullptr;
}

int FakeHost::Release() {
  ++host_releases;
  return 0;
}

RecordingNotifier* FakeHost::NotifierOf(YKTDDWindow* window) {
  Notifier* notifier = nullptr;
  if (window->GetNotifier(&notifier) != kTddOk) return nullptr;
  // The cast relies on the window's notifier having come from this host's factory.
  return static_cast<RecordingNotifier*>(notifier);
}

}  // namespace tdd::testing
