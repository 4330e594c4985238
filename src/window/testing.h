// Seams for the module's own tests; nothing else includes this header.
#ifndef TDD_SRC_WINDOW_TESTING_H_
#define TDD_SRC_WINDOW_TESTING_H_

#include "window/ctddwnd.h"

namespace tdd::testing {

// How long Lock on window (a root) waits for an update under way.
inline int LockWaitMs(YKTDDWindow* window) {
  return static_cast<CTDDWnd*>(window)->chain_lock().WaitMs();
}

// Shortens (or restores) that wait for window alone.
inline void SetLockWaitMs(YKTDDWindow* window, int ms) {
  static_cast<CTDDWnd*>(window)->chain_lock().SetWaitMsForTesting(ms);
}

// Whether window has made its lock yet (without making it).
inline bool HasLock(YKTDDWindow* window) {
  return static_cast<CTDDWnd*>(window)->made_lock() != nullptr;
}

// Whether the chain lock of window (a root) relies on the kernel's
// expedited barrier.
inline bool LockIsExpedited(YKTDDWindow* window) {
  return static_cast<CTDDWnd*>(window)->chain_lock().Expedited();
}

// While it lives, the chain locks that windows make (on a root's first
// use) are of the kind asked for: fenced ones, as ChainLock(false) makes on
// any machine, or the machine's own kind.
class ScopedChainLockKind {
 public:
  explicit ScopedChainLockKind(bool fenced) { ChainLock::SetFencedForTesting(fenced); }
  ScopedChainLockKind(const ScopedChainLockKind&) = delete;
  ScopedChainLockKind& operator=(const ScopedChainLockKind&) = delete;
  ~ScopedChainLockKind() { ChainLock::SetFencedForTesting(false); }
};

}  // namespace tdd::testing

#endif  // TDD_SRC_WINDOW_TESTING_H_
