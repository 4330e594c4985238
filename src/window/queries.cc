// The read-only operations. None takes a lock: a reader that may race with
// the writer holds the chain's lock while it reads.
#include <cmath>
#include <cstdint>

#include "window/ctddwnd.h"
#include "window/time_search.h"

int CTDDWnd::GetInfo(int what, double* out) {
  if (out == nullptr) return kTddNotDone;
  switch (what) {
    case kInfoNewestTime:
      if (items.empty()) return kTddNotDone;
      *out = items.front()->GetTime();
      return kTddOk;
    case kInfoOldestTime:
      if (items.empty()) return kTddNotDone;
      *out = items.back()->GetTime();
      return kTddOk;
    case kInfoWidth:
      *out = static_cast<double>(width_);
      return kTddOk;
    case kInfoPeriod:
      *out = static_cast<double>(period_);
      return kTddOk;
    case kInfoAggregateCount:
      if (aggregate_ == nullptr) return kTddNotDone;
      *out = static_cast<double>(aggregate_->GetCount());
      return kTddOk;
    default:
      return kTddNotOffered;
  }
}

int CTDDWnd::GetAggregate(ATDD** out, int* count) {
  if (aggregate_ == nullptr || out == nullptr || count == nullptr) return kTddNotDone;
  *out = aggregate_;
  *count = items.size();
  return kTddOk;
}

int CTDDWnd::GetItemRange(ItemPosition* first, ItemPosition* end) {
  if (first == nullptr || end == nullptr) return kTddNotDone;
  *first = items.begin();
  *end = items.end();
  return kTddOk;
}

int CTDDWnd::GetConstItemRange(ItemPosition* first, ItemPosition* end) {
  return GetItemRange(first, end);
}

// Compares whole time units: every time is floored, the requested one too.
// The search goes from the hint toward the requested time and stops at the
// first item at or past it, so between two items the answer is the one on
// the far side from the hint. Items in time order are searched by halving,
// with the very answer of the walk.
ATDD* CTDDWnd::FindByTime(double time, int hint, int* index) {
  if (index != nullptr) *index = -1;
  if (items.empty()) return nullptr;
  const int n = items.size();
  if (static_cast<std::uint32_t>(hint) >= static_cast<std::uint32_t>(n)) hint = n - 1;
  const double wanted = std::floor(time);
  const double newest = std::floor(items.front()->GetTime());
  const double oldest = std::floor(items.back()->GetTime());
  // Written so that a requested time that is not a number fails it too.
  if (!(wanted >= oldest && wanted <= newest)) return nullptr;
  const int found = timeOrder.ordered() ? tdd::SearchToTime(items, wanted, hint)
                                        : tdd::WalkToTime(items, wanted, hint);
  if (found < 0) return nullptr;
  if (index != nullptr) *index = found;
  return items[found];
}

int CTDDWnd::GetChild(YKTDDWindow** out) {
  if (out == nullptr) return kTddNotDone;
  *out = feed_.child();
  return kTddOk;
}

int CTDDWnd::GetNotifier(Notifier** out) {
  if (notifier == nullptr || out == nullptr) return kTddNotDone;
  *out = notifier;
  return kTddOk;
}

int CTDDWnd::GetManagerKind(int* out) {
  if (out == nullptr) return kTddNotDone;
  *out = manager_->GetKind();
  return *out == 0 ? kTddNotOffered : kTddOk;
}
