// Birth and death reports to the host application's instance counter.
#ifndef TDD_SRC_BASE_COUNTING_H_
#define TDD_SRC_BASE_COUNTING_H_

#include "platform/sync.h"
#include "tdd/host.h"

namespace tdd {

// Reports one birth (or death) under name while holding lock: reports under
// the same lock never overlap. Exceptions from the counter pass through with
// the lock given back.
void ReportBirth(platform::BinarySemaphore& lock, const char* name);
void ReportDeath(platform::BinarySemaphore& lock, const char* name);

// Reports n births under name, in order, holding lock once for all of them;
// born(i) runs after the i-th report (and without one when nobody counts).
// The counter is read once under the lock. An exception from the counter
// passes through with the lock given back, born having run for the reports
// before it alone.
template <class Born>
void ReportBirths(platform::BinarySemaphore& lock, const char* name, int n, Born&& born) {
  if (platform::CurrentCounter() == nullptr) {
    for (int i = 0; i < n; ++i) born(i);
    return;
  }
  platform::SemaphoreHold hold(lock);
  ARefCountMan* const counter = platform::CurrentCounter();
  for (int i = 0; i < n; ++i) {
    if (counter != nullptr) counter->IncrementCount(0, name);
    born(i);
  }
}

// The name of the set-aware managers' aggregates. A RefCount made with this
// very pointer keeps it instead of a copy of its own: a keyed run holds an
// aggregate for every window of every key.
extern const char kSetAggregateName[];
// The name of the module's items, kept the same way.
extern const char kItemName[];

}  // namespace tdd

#endif  // TDD_SRC_BASE_COUNTING_H_
