#include "window/child_feed.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>

#include "item/ctdd.h"
#include "window/ctddwnd.h"

namespace {

// Grid alignment truncates quotients toward zero. Done in double precision it
// is exact for every finite time, so times whose quotients leave the 32-bit
// range still align to the child's grid instead of overflowing.
double AlignDown(double t, double q) { return std::trunc(t / q) * q; }

// Steps c up the grid by q while bound is above it. Gaps wider than a few
// thousand periods are crossed by multiplication first, so that a jump in
// the item times costs a bounded amount of work: one jump, or a few when the
// product was rounded at the size of a huge c. Where q no longer moves c
// (beyond double precision), or the jumps do not close the gap, the grid
// ends at bound.
double StepPast(double c, double bound, double q) {
  constexpr double kMaxSteps = 4096;
  constexpr int kMaxJumps = 64;
  for (int jumps = 0; bound > c; ++jumps) {
    const double steps = (bound - c) / q;
    if (steps <= kMaxSteps) break;
    if (jumps == kMaxJumps) return bound;
    // Leaves about half the allowance to step, so every jump makes progress.
    c += std::floor(steps - kMaxSteps / 2) * q;
  }
  while (bound > c) {
    const double next = c + q;
    if (next == c) return bound;
    c = next;
  }
  return c;
}

bool IsUnaligned(double cascade_time) {
  return std::bit_cast<std::uint64_t>(cascade_time) == std::bit_cast<std::uint64_t>(-1.0);
}

// A copy owned by the caller, or null for an item whose Clone answers
// something that is not an item. A Clone that answers null could not obtain
// the memory: that failure passes to the caller.
ATDD* CopyOf(ATDD* item) {
  NotifyData* copy = item->Clone();
  if (copy == nullptr) throw std::bad_alloc();
  if (auto* as_item = dynamic_cast<ATDD*>(copy)) return as_item;
  copy->Release();
  return nullptr;
}

}  // namespace

namespace tdd {

ChildFeed::~ChildFeed() {
  if (resampler_ != nullptr) resampler_->Release();
}

void ChildFeed::Serve(CTDDWnd& owner, ATDD* item) {
  // The child is the module's own window: its period and the module's own
  // items' times are read directly, on every item that enters the owner.
  const double q = static_cast<double>(child_->period());
  const double t = tdd::TimeOf(item);
  if (IsUnaligned(cascade_time_)) cascade_time_ = AlignDown(t, q);
  const int qi = static_cast<int>(q);  // a window's period, so always in range
  if (qi == owner.period()) {
    if (ATDD* copy = CopyOf(item)) child_->Add(copy);
    cascade_time_ = t;
  } else if (qi == owner.width()) {
    HandOffAggregate(owner, t, q);
  } else {
    Resample(owner, item, t, q, qi);
  }
}

// Once the items have moved a full width past the boundary, the child gets a
// copy of the aggregate, and the boundary moves to the grid point at or past
// the aggregate's time.
void ChildFeed::HandOffAggregate(CTDDWnd& owner, double t, double q) {
  ATDD* aggregate = owner.aggregate();
  if (static_cast<double>(owner.width()) > t - cascade_time_ || aggregate == nullptr) return;
  ATDD* copy = CopyOf(aggregate);
  if (copy == nullptr) return;
  child_->Add(copy);
  const double g = aggregate->GetTime();
  // (G / q) * q on purpose, not a truncated quotient: G itself whenever G is a
  // multiple of q, and rounded otherwise.
  const double whole = std::trunc(g);
  cascade_time_ = StepPast((whole / q) * q, g, q);
}

// A private window of width q collects copies of the items; an item exactly
// one period past the last boundary first hands the child the resampler's
// aggregate, stamped with that item's time.
void ChildFeed::Resample(CTDDWnd& owner, ATDD* item, double t, double q, int qi) {
  if (resampler_ == nullptr) {
    // Null only when the host no longer offers notifiers: try again later.
    // An allocation failure passes.
    resampler_ = CTDDWnd::Create(qi, owner.period(), owner.manager(), owner.host());
    if (resampler_ == nullptr) return;
    if (resampler_->aggregate() == nullptr) {
      resampler_->Release();
      resampler_ = nullptr;
      // A manager that made the owner an aggregate and now makes none could
      // not obtain the memory; one that makes none at all leaves nothing to
      // hand on.
      if (owner.aggregate() != nullptr) throw std::bad_alloc();
      return;
    }
  }
  if (t - cascade_time_ == q) {
    // A resampler made late (its first creation failed) may hold nothing
    // yet: it has no mean to hand on.
    if (resampler_->size() != 0) {
      if (ATDD* copy = CopyOf(resampler_->aggregate())) {
        copy->SetTime(t);
        child_->Add(copy);
      }
    }
    cascade_time_ = AlignDown(t, q);
  }
  cascade_time_ = StepPast(cascade_time_, t - q, q);
  if (ATDD* copy = CopyOf(item)) resampler_->Add(copy);
}

}  // namespace tdd
