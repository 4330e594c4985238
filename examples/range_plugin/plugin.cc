// An example plug-in of the host. Like every module of the host it exports
// LoadApp; the host calls it after the TDD module has registered its
// factories. It obtains both factories through the host by their ids, builds
// a chain of two windows that keep ranges with its own manager, feeds it two
// hours of readings (one a minute), checks every range against the readings,
// and prints the ranges of the last hour, ten minutes each.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "range_man.h"
#include "tdd/tdd.h"

namespace range_example {
namespace {

// The root keeps the last ten minutes of readings, one a minute.
constexpr int kRootWidth = 10;
constexpr int kRootPeriod = 1;
// The child's period equals the root's width, so the root hands it its range
// once every ten minutes; the child keeps an hour of those.
constexpr int kChildWidth = 60;
constexpr int kChildPeriod = kRootWidth;
constexpr int kReadings = 120;
// The sensor dropped out for this minute; the reading is not a number.
constexpr int kDroppedMinute = 37;

struct Range {
  double low;
  double high;
  bool operator==(const Range& other) const { return low == other.low && high == other.high; }
};

struct ReleaseWindow {
  void operator()(YKTDDWindow* window) const { window->Release(); }
};
using WindowHolder = std::unique_ptr<YKTDDWindow, ReleaseWindow>;

// A reproducible temperature in tenths of a degree: a slow rise and fall with
// a little noise from a linear congruential generator, and one dropout.
std::vector<double> MakeReadings() {
  std::vector<double> readings;
  std::uint32_t state = 12345;
  for (int minute = 0; minute < kReadings; ++minute) {
    state = state * 1664525u + 1013904223u;
    const int drift = minute < kReadings / 2 ? minute : kReadings - minute;
    const int noise = static_cast<int>(state >> 24) % 21 - 10;
    readings.push_back(minute == kDroppedMinute ? std::numeric_limits<double>::quiet_NaN()
                                                : (180 + drift + noise) / 10.0);
  }
  return readings;
}

// The range of the readings at minutes in (end - span, end]. A NaN compares
// false and so takes no part, as in the manager.
Range RangeOfReadings(const std::vector<double>& readings, int end, int span) {
  Range range{RangeMan::kEmptyLow, RangeMan::kEmptyHigh};
  for (int minute = end; minute > end - span && minute >= 0; --minute) {
    if (readings[minute] < range.low) range.low = readings[minute];
    if (readings[minute] > range.high) range.high = readings[minute];
  }
  return range;
}

Range RangeOf(ATDD* item) { return {item->GetValue(0), item->GetValue(1)}; }

// The range recomputed from every item the window holds, the oracle for the
// aggregate that the manager keeps one change at a time.
Range WalkedRange(YKTDDWindow* window) {
  ItemPosition first;
  ItemPosition end;
  window->GetConstItemRange(&first, &end);
  Range range{RangeMan::kEmptyLow, RangeMan::kEmptyHigh};
  for (ItemPosition at = first; at != end; ++at) {
    if ((*at)->GetValue(0) < range.low) range.low = (*at)->GetValue(0);
    if ((*at)->GetValue(1) > range.high) range.high = (*at)->GetValue(1);
  }
  return range;
}

bool AggregateMatchesItems(YKTDDWindow* window, const char* name, double time) {
  ATDD* aggregate = nullptr;
  int count = 0;
  if (window->GetAggregate(&aggregate, &count) != kTddOk) {
    std::fprintf(stderr, "range plug-in: the %s window has no aggregate\n", name);
    return false;
  }
  const Range kept = RangeOf(aggregate);
  const Range walked = WalkedRange(window);
  if (kept == walked) return true;
  std::fprintf(stderr, "range plug-in: at %g the %s window keeps [%g, %g] but holds [%g, %g]\n",
               time, name, kept.low, kept.high, walked.low, walked.high);
  return false;
}

// Reads the child as a reader on another thread would: under the chain's
// lock, so that no Add changes it meanwhile. Prints its ranges oldest first
// and checks each against the readings it summarises.
bool ReportChild(YKTDDWindow* child, const std::vector<double>& readings) {
  if (child->Lock() != kTddOk) {
    std::fprintf(stderr, "range plug-in: could not lock the chain\n");
    return false;
  }
  bool ok = true;
  ItemPosition first;
  ItemPosition end;
  child->GetConstItemRange(&first, &end);
  std::printf("ranges of the last hour, ten minutes each (%d):\n", end - first);
  for (ItemPosition at = end; at != first;) {
    ATDD* item = *--at;
    const int minute = static_cast<int>(item->GetTime());
    const Range range = RangeOf(item);
    const Range expected = RangeOfReadings(readings, minute, kRootWidth);
    std::printf("  minutes %3d to %3d: %5.1f to %5.1f\n", minute - kRootWidth + 1, minute,
                range.low, range.high);
    if (!(range == expected)) {
      std::fprintf(stderr, "range plug-in: expected %g to %g at minute %d\n", expected.low,
                   expected.high, minute);
      ok = false;
    }
  }
  ATDD* aggregate = nullptr;
  int count = 0;
  if (child->GetAggregate(&aggregate, &count) == kTddOk && count > 0) {
    std::printf("the hour up to minute %g: %.1f to %.1f\n", aggregate->GetTime(),
                aggregate->GetValue(0), aggregate->GetValue(1));
  } else {
    std::fprintf(stderr, "range plug-in: the child window received nothing\n");
    ok = false;
  }
  child->Unlock();
  return ok;
}

bool Run(YKTDDFactory* items, YKTDDWindowFac* windows) {
  // The manager outlives both windows: they borrow it.
  RangeMan manager(items);
  WindowHolder root(windows->CreateWindow(kRootWidth, kRootPeriod, &manager));
  WindowHolder child(windows->CreateWindow(kChildWidth, kChildPeriod, &manager));
  if (root == nullptr || child == nullptr) {
    std::fprintf(stderr, "range plug-in: the window factory made no window\n");
    return false;
  }
  if (root->AttachChild(child.get()) != kTddOk) {
    std::fprintf(stderr, "range plug-in: the child window was refused\n");
    return false;
  }

  const std::vector<double> readings = MakeReadings();
  bool ok = true;
  for (int minute = 0; minute < kReadings; ++minute) {
    ATDD* reading = items->CreateTDD(2, minute);
    if (reading == nullptr) {
      std::fprintf(stderr, "range plug-in: the TDD factory made no item\n");
      return false;
    }
    reading->SetValue(0, readings[minute]);
    reading->SetValue(1, readings[minute]);
    // The window owns the reading from here on, whatever Add answers.
    if (root->Add(reading) != kTddOk) {
      std::fprintf(stderr, "range plug-in: the root refused the reading at %d\n", minute);
      return false;
    }
    // The first mismatch is reported; later ones would only repeat it.
    ok = ok && AggregateMatchesItems(root.get(), "root", minute) &&
         AggregateMatchesItems(child.get(), "child", minute);
  }

  ok = ReportChild(child.get(), readings) && ok;
  std::printf("%d readings; the manager walked a window's items %d times\n", kReadings,
              manager.walks());
  std::printf(ok ? "range plug-in: every range checked\n" : "range plug-in: FAILED\n");
  return ok;
}

}  // namespace
}  // namespace range_example

// The host calls this once, with its host object, after loading the plug-in.
// Answers kTddOk when the chain was built and every range checked.
extern "C" TDD_EXPORT int LoadApp(YKUnknown* host) {
  if (host == nullptr) return kTddNotDone;
  try {
    // Each holder asks the host by its interface's own id (338 and 339) and
    // releases what it got at the end of the scope.
    YKPtr<YKTDDFactory> items(host);
    YKPtr<YKTDDWindowFac> windows(host);
    if (!items || !windows) {
      std::fprintf(stderr, "range plug-in: the host has no TDD factories; load the module first\n");
      return kTddNotDone;
    }
    const bool ok = range_example::Run(items.get(), windows.get());
    std::fflush(stdout);
    return ok ? kTddOk : kTddNotDone;
  } catch (...) {
    // Nothing may unwind into the host through a C entry.
    std::fprintf(stderr, "range plug-in: stopped by an exception\n");
    return kTddNotDone;
  }
}
