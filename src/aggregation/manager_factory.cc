/*
 * Hands out set managers as ATDDMan pointers and deletes them when they are given back.
 */
#include "aggregation/manager_factory.h"

#include "aggregation/set_manager.h"

YKUnknown* CTDDManFac::GetInterface(int id) { return id == kTDDManagerFactoryId ? this : nullptr; }

ATDDMan* CTDDManFac::CreateManager(const char* name, int element_count) {
  return tdd::sets::MakeSetManager(name, element_count);
}

int CTDDManFac::DestroyManager(ATDDMan* manager) {
  // Null or another implementation's manager casts to null and is left undeleted.
  auto* own = dynamic_cast<tdd::sets::FactoryManager*>(manager);
  if (own == nullptr) return kTddNotDone;
  delete own;
  return kTddOk;
}
