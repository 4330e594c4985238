// Everything a host or plug-in needs to use the TDD module: the host
// interfaces and entry, the counting base, items, aggregation managers, the
// manager factory and windows, with their ids and result codes.
#ifndef TDD_TDD_H_
#define TDD_TDD_H_

#include "tdd/aggregation.h"
#include "tdd/base.h"
#include "tdd/checkpoint.h"
#include "tdd/host.h"
#include "tdd/item.h"
#include "tdd/manager_factory.h"
#include "tdd/position.h"
#include "tdd/types.h"
#include "tdd/window.h"
#include "tdd/window_queue.h"

#endif  // TDD_TDD_H_
