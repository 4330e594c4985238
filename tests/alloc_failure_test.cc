// The allocation failure injection itself: a sweep is only as good as the
// count of live blocks and the refusals it rests on.
#include "support/alloc_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace tdd::testing {
namespace {

// Checks the allocation hooks that failure sweeps rest on: the count from LiveBlocks and the
// refusals made while a FailAllocationsFrom object is in scope. The tests note a baseline count or
// preset their results, allocate through the global operators, and assert on what came back.
// Refusals are checked for a single chosen allocation, for a run of them, across threads, and
// finally through SweepAllocationFailures, which repeats a callable with a later refusal each
// time. OverAligned asks for 64-byte alignment so that a plain new expression picks the aligned
// operator.
struct alignas(64) OverAligned {
  char bytes[64];
};

TEST(AllocationInjection, EveryFormOfNewAndDeleteKeepsTheLiveCount) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  const long before = LiveBlocks();
  void* plain = ::operator new(24);
  void* array = ::operator new[](24);
  void* quiet = ::operator new(24, std::nothrow);
  void* aligned = ::operator new (64, std::align_val_t{64});
  void* aligned_quiet = ::operator new[](64, std::align_val_t{64}, std::nothrow);
  // All five blocks are still held here, one for each form called above. Each is then freed
  // through the delete of its own form, because mixing array, aligned and plain forms is undefined
  // behaviour.
  EXPECT_EQ(LiveBlocks(), before + 5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned_quiet) % 64, 0u);
#if defined(__cpp_sized_deallocation)
  ::operator delete(plain, 24);
  ::operator delete (aligned, 64, std::align_val_t{64});
#else
  ::operator delete(plain);
  ::operator delete (aligned, std::align_val_t{64});
#endif
  ::operator delete[](array);
  ::operator delete(quiet, std::nothrow);
  ::operator delete[](aligned_quiet, std::align_val_t{64}, std::nothrow);
  EXPECT_EQ(LiveBlocks(), before);

  // The aligned form, chosen by the compiler; the volatile pointer keeps it
  // from leaving the allocation out.
  OverAligned* volatile object = new OverAligned;
  EXPECT_EQ(LiveBlocks(), before + 1);
  delete object;
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(AllocationInjection, RefusesTheChosenAllocationOnce) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  const long before = LiveBlocks();
  bool first_threw = false;
  // Starts as a non-null address, so the null expected later can only come from the refused
  // nothrow allocation. The pointer below starts null for the opposite reason.
  void* quiet = &first_threw;
  void* later = nullptr;
  long attempts = 0;
  bool refused = false;
  {
    // Allocations are numbered from zero within the scope: number 0 passes, number 1 throws inside
    // the try, and number 2 passes again. That makes three attempts, the refused one included.
    FailAllocationsFrom failing(1);
    void* zeroth = ::operator new(8);
    try {
      ::operator delete(::operator new(8));
    } catch (const std::bad_alloc&) {
      first_threw = true;
    }
    later = ::operator new(8);
    ::operator delete(zeroth);
    // Read while the object still exists; the assertions wait until both scopes have ended, so
    // nothing they allocate is counted or refused.
    attempts = failing.Attempts();
    refused = failing.Refused();
  }
  {
    FailAllocationsFrom failing(0);
    quiet = ::operator new(8, std::nothrow);
  }
  EXPECT_TRUE(first_threw);
  EXPECT_NE(later, nullptr);
  EXPECT_EQ(quiet, nullptr);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(refused);
  ::operator delete(later);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(AllocationInjection, FromThenOnRefusesEveryLaterAllocation) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  int refusals = 0;
  {
    // Numbers 0 and 1 succeed and 2 to 5 are refused, which gives 4 refusals in six rounds.
    // Deleting the null result of a refused round does nothing.
    FailAllocationsFrom failing(2, AllocationFailure::kFromThenOn);
    for (int i = 0; i < 6; ++i) {
      void* block = ::operator new(8, std::nothrow);
      if (block == nullptr) ++refusals;
      ::operator delete(block);
    }
  }
  EXPECT_EQ(refusals, 4);
}

TEST(AllocationInjection, OtherThreadsAndLaterScopesAllocateNormally) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  void* elsewhere = nullptr;
  // Started before the refusals are armed, since creating a thread may itself allocate. The thread
  // waits for the flag, so its allocation happens while this thread's scope is active.
  std::thread other([&] {
    while (!armed.load()) std::this_thread::yield();
    elsewhere = ::operator new(8, std::nothrow);
    done.store(true);
  });
  {
    FailAllocationsFrom failing(0, AllocationFailure::kFromThenOn);
    armed.store(true);
    while (!done.load()) std::this_thread::yield();
  }
  other.join();
  EXPECT_NE(elsewhere, nullptr);
  ::operator delete(elsewhere);
  void* after = ::operator new(8, std::nothrow);
  EXPECT_NE(after, nullptr);
  ::operator delete(after);
}

TEST(AllocationInjection, SweepFailsEachAllocationInTurnUntilOneAttemptPasses) {
  TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
  // Three allocations, each undone when a later one fails.
  auto three = [] {
    void* a = ::operator new(8);
    try {
      void* b = ::operator new(8);
      // The nothrow form returns null when refused, so the lambda carries on, deletes the null
      // pointer harmlessly and returns without an exception.
      void* c = ::operator new(8, std::nothrow);
      ::operator delete(c);
      ::operator delete(b);
    } catch (...) {
      ::operator delete(a);
      throw;
    }
    ::operator delete(a);
  };
  std::vector<SweepStep> steps;
  // Reserved before the baseline is taken, so recording the four steps allocates nothing and the
  // count checked in the callback stays comparable.
  steps.reserve(8);
  const long before = LiveBlocks();
  const long clean =
      SweepAllocationFailures(AllocationFailure::kOnce, three, [&](const SweepStep& step) {
        steps.push_back(step);
        EXPECT_EQ(LiveBlocks(), before) << "attempt " << step.n;
      });
  // Attempts 0, 1 and 2 each hit one of the three allocations; attempt 3 finds nothing left to
  // refuse, so the result is 3 while four steps are recorded.
  EXPECT_EQ(clean, 3);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].refused && steps[0].threw_bad_alloc);
  EXPECT_TRUE(steps[1].refused && steps[1].threw_bad_alloc);
  EXPECT_TRUE(steps[2].refused && !steps[2].threw_bad_alloc);  // the nothrow form
  EXPECT_FALSE(steps[3].refused || steps[3].threw_bad_alloc);
}

}  // namespace
}  // namespace tdd::testing
