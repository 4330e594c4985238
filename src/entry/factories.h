// The module's TDD factory: one static object that lives until the module is
// unloaded; Release has no effect on it.
#ifndef TDD_SRC_ENTRY_FACTORIES_H_
#define TDD_SRC_ENTRY_FACTORIES_H_

#include "tdd/item.h"

class CTDDFac final : public YKTDDFactory {
 public:
  constexpr CTDDFac() = default;
  // Stores host (borrowed) for GetInterface; answers true. Only LoadApp calls
  // it, before the factory is handed out.
  bool Init(YKUnknown* new_host);
  // Answers what the stored host answers for id, null while none is stored.
  YKUnknown* GetInterface(int id) override;
  int Release() override { return 0; }
  ATDD* CreateTDD(int count, double time) override;
  virtual ~CTDDFac() = default;

 private:
  YKUnknown* host = nullptr;
};

#endif  // TDD_SRC_ENTRY_FACTORIES_H_
