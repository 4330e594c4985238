// The two counting locks: static objects of the module, defined in
// entry/statics.cc in their construction order. They are declared here, in
// the layer that uses them, so that nothing below the entry layer reaches up
// for them; a direct reference keeps every report free of an extra call.
#ifndef TDD_SRC_BASE_COUNTING_LOCKS_H_
#define TDD_SRC_BASE_COUNTING_LOCKS_H_

#include "platform/sync.h"

namespace tdd {

// Births of RefCount and NotifyData, and every death, are reported under it.
extern platform::BinarySemaphore base_counting_lock;
// Births of the module's items are reported under it.
extern platform::BinarySemaphore item_counting_lock;

}  // namespace tdd

#endif  // TDD_SRC_BASE_COUNTING_LOCKS_H_
