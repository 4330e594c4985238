// The instance counter of the tests, installed as the host's application
// object: counts births and deaths by class name. It never allocates, so
// that it can stay installed while allocations are made to fail, and it is
// safe to call from any thread.
#ifndef TDD_TESTS_SUPPORT_INSTANCE_COUNTER_H_
#define TDD_TESTS_SUPPORT_INSTANCE_COUNTER_H_

#include <array>
#include <mutex>
#include <string_view>

#include "tdd/tdd.h"

namespace tdd::testing {

class InstanceCounter : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int reserved, const char* name) override;
  int DecrementCount(int reserved, const char* name) override;

  int Births(std::string_view name) const;
  int Deaths(std::string_view name) const;
  int Live(std::string_view name) const { return Births(name) - Deaths(name); }
  // Over all names.
  long Births() const;
  long Deaths() const;
  // Every name's births equal its deaths, and no name went uncounted.
  bool Balanced() const;
  int reserved_nonzero() const;
  // IncrementCount throws std::runtime_error once this many more calls came.
  void ThrowOnBirthAfter(int calls);

 private:
  struct Tally {
    std::array<char, 48> name{};
    int births = 0;
    int deaths = 0;
  };
  // The tally of name, made on first sight; null when the table is full or
  // the name too long, which Balanced then reports.
  Tally* Find(std::string_view name, bool make);
  const Tally* Find(std::string_view name) const;

  mutable std::mutex mutex_;
  std::array<Tally, 32> tallies_{};
  int used_ = 0;
  bool uncounted_ = false;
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

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_INSTANCE_COUNTER_H_
