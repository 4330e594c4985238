// The static objects, in the order the rest of the module relies on: C++
// builds them in declaration order within this file and destroys them in
// reverse when the module is unloaded.
#include "entry/statics.h"

namespace tdd {

// Before everything that may hold an item, so that its slabs go last.
constinit ItemBlocks item_blocks;
platform::BinarySemaphore base_counting_lock;
CTDDFac tdd_factory;
CTDDMan default_manager;
CTDDManFac manager_factory;
CTDDWndFac window_factory;
platform::BinarySemaphore item_counting_lock;

}  // namespace tdd
