// What the shipped set-aware managers (set_mean_manager.h, set_managers.h)
// share: a manager that passes every call to one made by the module's
// manager factory (manager_factory.h), which keeps the tallies in its
// aggregates. Header-only, written against the public interfaces alone, so
// that a host that loads the module without linking it can use it.
#ifndef TDD_SET_AGGREGATION_H_
#define TDD_SET_AGGREGATION_H_

#include <cmath>
#include <new>

#include "tdd/aggregation.h"
#include "tdd/item.h"
#include "tdd/manager_factory.h"
#include "tdd/position.h"
#include "tdd/window.h"

namespace tdd_set {

// The module's manager factory, from a window that /*in*/ windows makes
// and releases at once; null when it makes none. Exceptions of CreateWindow
// pass. [any thread]
inline YKTDDManagerFactory* FindManagerFactory(YKTDDWindowFac* windows) {
  if (windows == nullptr) return nullptr;
  YKTDDWindow* window = windows->CreateWindow(1, 1, nullptr);
  if (window == nullptr) return nullptr;
  YKUnknown* found = window->GetInterface(kTDDManagerFactoryId);
  window->Release();
  return static_cast<YKTDDManagerFactory*>(found);
}

// The same through /*in*/ factory, which asks its host for the window
// factory (kTDDWindowFacId); null when the host answers none.
inline YKTDDManagerFactory* FindManagerFactory(YKTDDFactory* factory) {
  if (factory == nullptr) return nullptr;
  struct Held {
    YKUnknown* object;
    ~Held() {
      if (object != nullptr) object->Release();
    }
  } windows{factory->GetInterface(kTDDWindowFacId)};
  return FindManagerFactory(static_cast<YKTDDWindowFac*>(windows.object));
}

}  // namespace tdd_set

// A manager of the module's, made by name (manager_factory.h has the names,
// kinds and results) and ended with this object; every call passes to it.
// Without a manager factory to ask (a null TDD factory, a host that answers
// no window factory) it makes no aggregates and every Update answers false.
class CSetAggregationMan : public ATDDMan {
 public:
  // /*in*/ factory (the TDD factory, kTDDFactoryId) is borrowed; aggregates
  // have element_count elements (0 for a negative count), and every item
  // given to a window on this manager has at least that many. Throws
  // std::bad_alloc when the manager cannot be made. [any thread]
  CSetAggregationMan(YKTDDFactory* factory, const char* name, int element_count, int kind)
      : kind_(kind) {
    YKTDDManagerFactory* managers = tdd_set::FindManagerFactory(factory);
    if (managers == nullptr) return;
    manager_ = managers->CreateManager(name, element_count < 0 ? 0 : element_count);
    if (manager_ == nullptr) throw std::bad_alloc();
    managers_ = managers;
  }
  CSetAggregationMan(const CSetAggregationMan&) = delete;
  CSetAggregationMan& operator=(const CSetAggregationMan&) = delete;
  // No window may use the manager any more. [any thread]
  ~CSetAggregationMan() override {
    if (manager_ != nullptr) managers_->DestroyManager(manager_);
  }

  // Whether element i of /*in*/ item has a value to aggregate: set, and
  // not a NaN. [one thread at a time]
  static bool HasValue(ATDD* item, int i) {
    return item != nullptr && item->IsSet(i) && !std::isnan(item->GetValue(i));
  }

  // A new aggregate (all elements unset, time 0.0); null when the memory
  // cannot be obtained or there is no module manager. [any thread]
  ATDD* CreateAggregate() override {
    return manager_ != nullptr ? manager_->CreateAggregate() : nullptr;
  }
  // The module manager's Update; false without one. [the writer thread of
  // the window's chain]
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    return manager_ != nullptr && manager_->Update(aggregate, added, removed, count, first, end);
  }
  int GetKind() override { return kind_; }

  // The module's manager that every call passes to, or null. [any thread]
  ATDDMan* module_manager() const { return manager_; }

 private:
  const int kind_;
  YKTDDManagerFactory* managers_ = nullptr;
  ATDDMan* manager_ = nullptr;
};

#endif  // TDD_SET_AGGREGATION_H_
