// The module's static objects, built in one translation unit in this order
// and destroyed in reverse when the module is unloaded.
#ifndef TDD_SRC_ENTRY_STATICS_H_
#define TDD_SRC_ENTRY_STATICS_H_

#include "aggregation/ctddman.h"
#include "entry/factories.h"
#include "platform/sync.h"

namespace tdd {

// 1. Births of RefCount and NotifyData, and every death, are reported under it.
extern platform::BinarySemaphore base_counting_lock;
// 2. The TDD factory, registered under kTDDFactoryId.
extern CTDDFac tdd_factory;
// 3. The default aggregation manager.
extern CTDDMan default_manager;
// 4. The window factory, registered under kTDDWindowFacId.
extern CTDDWndFac window_factory;
// 5. Births of the module's items are reported under it.
extern platform::BinarySemaphore item_counting_lock;

}  // namespace tdd

#endif  // TDD_SRC_ENTRY_STATICS_H_
