// Birth and death reports to the host application's instance counter.
#ifndef TDD_SRC_BASE_COUNTING_H_
#define TDD_SRC_BASE_COUNTING_H_

#include "platform/sync.h"

namespace tdd {

// Reports one birth (or death) under name while holding lock: reports under
// the same lock never overlap. Exceptions from the counter pass through with
// the lock given back.
void ReportBirth(platform::BinarySemaphore& lock, const char* name);
void ReportDeath(platform::BinarySemaphore& lock, const char* name);

// The name of the set-aware managers' aggregates. A RefCount made with this
// very pointer keeps it instead of a copy of its own: a keyed run holds an
// aggregate for every window of every key.
extern const char kSetAggregateName[];

}  // namespace tdd

#endif  // TDD_SRC_BASE_COUNTING_H_
