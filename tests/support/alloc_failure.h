// Allocation failure injection for tests. The test binary replaces the global
// operator new and delete (every form: plain, array, nothrow, aligned, sized)
// with versions that count the live blocks and, on request, refuse chosen
// allocations: the throwing forms throw std::bad_alloc, the nothrow forms
// answer null, exactly as an exhausted allocator would.
#ifndef TDD_TESTS_SUPPORT_ALLOC_FAILURE_H_
#define TDD_TESTS_SUPPORT_ALLOC_FAILURE_H_

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>

// ThreadSanitizer brings a global operator new of its own that cannot be
// replaced: under it there is no injection, LiveBlocks answers 0, and the
// tests that need refused allocations skip themselves.
#if defined(__SANITIZE_THREAD__)
#define TDD_ALLOCATION_INJECTION 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TDD_ALLOCATION_INJECTION 0
#endif
#endif
#ifndef TDD_ALLOCATION_INJECTION
#define TDD_ALLOCATION_INJECTION 1
#endif

#define TDD_SKIP_WITHOUT_ALLOCATION_INJECTION() \
  if (!TDD_ALLOCATION_INJECTION) GTEST_SKIP() << "no allocation injection under ThreadSanitizer"

namespace tdd::testing {

// Blocks obtained through the global operator new and not yet given back,
// over all threads.
long LiveBlocks();

enum class AllocationFailure {
  kOnce,        // only the chosen allocation fails; later ones succeed again
  kFromThenOn,  // the chosen allocation and every later one fail
};

// Names a test instantiated with each mode: ".../Once", ".../FromThenOn".
inline std::string AllocationFailureName(const ::testing::TestParamInfo<AllocationFailure>& info) {
  return info.param == AllocationFailure::kOnce ? "Once" : "FromThenOn";
}

inline void PrintTo(AllocationFailure mode, std::ostream* out) {
  *out << (mode == AllocationFailure::kOnce ? "once" : "from then on");
}

// While it lives, the allocations made on the thread that built it are
// numbered from 0, and allocation n fails (with kFromThenOn, every one from n
// on). Other threads allocate normally. One at a time per thread.
class FailAllocationsFrom {
 public:
  explicit FailAllocationsFrom(long n, AllocationFailure mode = AllocationFailure::kOnce);
  FailAllocationsFrom(const FailAllocationsFrom&) = delete;
  FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
  ~FailAllocationsFrom();

  // Allocations this thread asked for so far, refused ones included.
  long Attempts() const;
  // Whether at least one allocation was refused.
  bool Refused() const;
};

// What one attempt of a sweep saw.
struct SweepStep {
  long n = 0;                    // the allocation that was made to fail
  bool refused = false;          // it was reached and refused
  bool threw_bad_alloc = false;  // std::bad_alloc left the attempt
};

// Runs attempt() with allocation n failing, for n = 0, 1, 2 ... until an
// attempt reaches no refused allocation, and calls check(step) after each
// attempt with injection off (so check may allocate and assert). A
// std::bad_alloc leaving attempt() is caught and reported in the step; other
// exceptions pass. Answers the number of allocations of the clean attempt, or
// -1 (with a test failure) when no attempt came through within max_attempts.
template <class Attempt, class Check>
long SweepAllocationFailures(AllocationFailure mode, Attempt&& attempt, Check&& check,
                             long max_attempts = 10000) {
  for (long n = 0; n < max_attempts; ++n) {
    SweepStep step;
    step.n = n;
    long attempts = 0;
    {
      FailAllocationsFrom failing(n, mode);
      try {
        attempt();
      } catch (const std::bad_alloc&) {
        step.threw_bad_alloc = true;
      }
      step.refused = failing.Refused();
      attempts = failing.Attempts();
    }
    check(step);
    if (!step.refused) return attempts;
  }
  ADD_FAILURE() << "no attempt came through within " << max_attempts << " allocations";
  return -1;
}

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_ALLOC_FAILURE_H_
