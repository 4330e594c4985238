// What a window hands its child after every applied Add, chosen by the
// child's period q: a copy of every item (q equal to the window's period), a
// copy of the aggregate each time the items have moved a full width on (q
// equal to its width), or otherwise resampled aggregates from a private
// window of width q.
#ifndef TDD_SRC_WINDOW_CHILD_FEED_H_
#define TDD_SRC_WINDOW_CHILD_FEED_H_

#include "tdd/item.h"

class CTDDWnd;

namespace tdd {

class ChildFeed {
 public:
  ChildFeed() = default;
  ChildFeed(const ChildFeed&) = delete;
  ChildFeed& operator=(const ChildFeed&) = delete;
  // Releases the resampler; the child is not the feed's.
  ~ChildFeed();

  CTDDWnd* child() const { return child_; }
  // Attaches child (borrowed), or detaches it for null.
  void set_child(CTDDWnd* child) { child_ = child; }

  // [writer thread] Serves the child for item, which owner has just applied.
  // A copy or a resampler that cannot be made throws std::bad_alloc; owner
  // and child stay consistent and the child misses that copy.
  void Serve(CTDDWnd& owner, ATDD* item);

 private:
  friend class ChainState;  // saves and restores the fields below

  void HandOffAggregate(CTDDWnd& owner, double t, double q);
  void Resample(CTDDWnd& owner, ATDD* item, double t, double q, int qi);

  // The last boundary of the child's grid, or -1.0 (bit for bit) before the
  // first item aligned it.
  double cascade_time_ = -1.0;
  CTDDWnd* child_ = nullptr;
  CTDDWnd* resampler_ = nullptr;  // owned, made at the first resampled item
};

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_CHILD_FEED_H_
