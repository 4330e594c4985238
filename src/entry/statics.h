// The module's static objects, built in one translation unit (statics.cc) in
// this order and destroyed in reverse when the module is unloaded. The lower
// layers declare the ones they use in their own headers.
#ifndef TDD_SRC_ENTRY_STATICS_H_
#define TDD_SRC_ENTRY_STATICS_H_

#include "aggregation/ctddman.h"
#include "aggregation/manager_factory.h"
#include "base/counting_locks.h"
#include "entry/factories.h"
#include "item/item_blocks.h"
#include "window/window_factory.h"

namespace tdd {

// 0. item_blocks (item/item_blocks.h): constant-initialised, destroyed last.
// 1. base_counting_lock (base/counting_locks.h).
// 2. The TDD factory, registered under kTDDFactoryId.
extern CTDDFac tdd_factory;
// 3. default_manager (aggregation/ctddman.h).
// 4. manager_factory (aggregation/manager_factory.h), answered by windows.
// 5. The window factory, registered under kTDDWindowFacId.
extern CTDDWndFac window_factory;
// 6. item_counting_lock (base/counting_locks.h).

}  // namespace tdd

#endif  // TDD_SRC_ENTRY_STATICS_H_
