// The host the fuzzer loads the module into: it answers the registry and the
// notifier source, and every notifier it hands out writes what it hears into
// one log shared by all windows, so that the order of notifications across a
// chain (a child's before its parent's update) can be checked.
#ifndef TDD_TESTS_FUZZ_FUZZ_HOST_H_
#define TDD_TESTS_FUZZ_FUZZ_HOST_H_

#include <memory>
#include <string>
#include <vector>

#include "tdd/tdd.h"

namespace tdd::fuzz {

// One thing the host saw, in the order it happened.
struct Event {
  enum class Kind {
    kNotifierMade,      // CreateNotifier was called; notifier is -1 if it answered null
    kNotifierReleased,  // a window released its notifier
    kNotification,      // NotifyItem or NotifyWindow
  };
  Kind kind;
  int notifier = -1;  // index of the notifier among those made
  int code = 0;
  YKTDDWindow* window = nullptr;
  // For item notifications, read during the call: an expired item is gone after it.
  ATDD* item = nullptr;
  double time = 0;
  double value = 0;
};

class FuzzHost final : public YKUnknown {
 public:
  FuzzHost();
  ~FuzzHost();
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  YKUnknown* GetInterface(int id) override;
  int Release() override { return 0; }

  // What the host answers.
  bool offers_notifier_source = true;
  bool makes_notifiers = true;

  // The module's factories, as registered by LoadApp.
  YKTDDFactory* tdd_factory = nullptr;
  YKTDDWindowFac* window_factory = nullptr;

  std::vector<Event> log;
  // Breaches of the host contract seen by the host's objects: notifications
  // with non-zero trailing arguments or to a released notifier, a notifier
  // released twice, references given back that were never handed out.
  std::vector<std::string> breaches;

  Notifier* NotifierAt(int index) const;
  int NotifiersMade() const { return static_cast<int>(notifiers_.size()); }
  bool AllNotifiersReleasedOnce() const;
  // References to the registry and the notifier source not yet released.
  int OutstandingReferences() const { return registry_refs_ + source_refs_; }

 private:
  class Registry;
  class NotifierSource;
  class LogNotifier;
  friend class LogNotifier;
  friend class NotifierSource;
  friend class Registry;

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<NotifierSource> source_;
  std::vector<std::unique_ptr<LogNotifier>> notifiers_;
  int registry_refs_ = 0;
  int source_refs_ = 0;
};

}  // namespace tdd::fuzz

#endif  // TDD_TESTS_FUZZ_FUZZ_HOST_H_
