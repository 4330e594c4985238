// The module's manager factory: one static object that lives until the
// module is unloaded; every window answers it for kTDDManagerFactoryId.
#ifndef TDD_SRC_AGGREGATION_MANAGER_FACTORY_H_
#define TDD_SRC_AGGREGATION_MANAGER_FACTORY_H_

#include "tdd/manager_factory.h"

class CTDDManFac final : public YKTDDManagerFactory {
 public:
  constexpr CTDDManFac() = default;
  // This factory for kTDDManagerFactoryId, null for every other id.
  YKUnknown* GetInterface(int id) override;
  int Release() override { return kTddOk; }
  ATDDMan* CreateManager(const char* name, int element_count) override;
  int DestroyManager(ATDDMan* manager) override;
  virtual ~CTDDManFac() = default;
};

namespace tdd {

// A static object defined in entry/statics.cc in its construction order.
extern CTDDManFac manager_factory;

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_MANAGER_FACTORY_H_
