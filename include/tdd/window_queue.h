// An extension of YKTDDWindow: the writer applies the root's queue itself,
// for instance at the end of a stream, when no further Add would.
#ifndef TDD_WINDOW_QUEUE_H_
#define TDD_WINDOW_QUEUE_H_

#include "tdd/host.h"

// Answered by every window of the module for kTDDWindowQueueId. It belongs
// to the window and lives as long as it: Release has no effect, and the
// pointer is not used after the window's Release.
class YKTDDWindowQueue : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDWindowQueueId;
  // Applies the items queued at the root of this window's chain now, in the
  // order of arrival, each with its notifications and cascade as in Add.
  // Answers how many it applied (0 for an empty queue), or -1, applying and
  // notifying nothing, while a reader holds or awaits the chain's lock or
  // while an update is under way (a call from a handler). Exceptions pass
  // as in Add; what was not applied stays queued. [writer thread]
  virtual int ApplyQueue() = 0;

 protected:
  ~YKTDDWindowQueue() = default;
};

#endif  // TDD_WINDOW_QUEUE_H_
