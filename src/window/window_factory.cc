#include "window/window_factory.h"

#include <new>

#include "window/ctddwnd.h"

bool CTDDWndFac::Init(YKUnknown* new_host) {
  host = new_host;
  return true;
}

YKUnknown* CTDDWndFac::GetInterface(int id) {
  return host != nullptr ? host->GetInterface(id) : nullptr;
}

YKTDDWindow* CTDDWndFac::CreateWindow(int width, int period, ATDDMan* manager) {
  // A width below 1 could never let an item expire: the expiry compares a
  // difference of 0 with the width.
  if (width < 1 || host == nullptr) return nullptr;
  CTDDWnd* window = nullptr;
  try {
    window = new CTDDWnd(width, period, manager);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the window's own storage; what the manager throws passes
  }
  return CTDDWnd::Started(window, host);
}
