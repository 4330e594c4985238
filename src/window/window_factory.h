// The window factory: one static object, defined in entry/statics.cc, that
// lives until the module is unloaded; Release has no effect on it.
#ifndef TDD_SRC_WINDOW_WINDOW_FACTORY_H_
#define TDD_SRC_WINDOW_WINDOW_FACTORY_H_

#include "tdd/window.h"

class CTDDWndFac final : public YKTDDWindowFac {
 public:
  constexpr CTDDWndFac() = default;
  // Stores host (borrowed) for GetInterface and for the windows it makes;
  // answers true. Only LoadApp calls it, before the factory is handed out.
  bool Init(YKUnknown* new_host);
  // Answers what the stored host answers for id, null while none is stored.
  YKUnknown* GetInterface(int id) override;
  int Release() override { return 0; }
  YKTDDWindow* CreateWindow(int width, int period, ATDDMan* manager) override;
  virtual ~CTDDWndFac() = default;

 private:
  YKUnknown* host = nullptr;
};

#endif  // TDD_SRC_WINDOW_WINDOW_FACTORY_H_
