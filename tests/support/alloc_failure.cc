// The test binary's replacement of the global allocation functions. Every
// form obtains its block from malloc or posix_memalign and gives it back with
// free, so the live count is right whichever form a block goes back through.
#include "alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "item/item_blocks.h"

namespace {

// The tests count and refuse heap blocks one item at a time: their items
// take heap blocks of their own, not pooled ones. The pool's own tests turn
// pooling on for their scope (ScopedItemPooling). TDD_TEST_ITEM_POOLING=1
// keeps the pool on for the whole run instead, so that the window tests
// also run on the allocator the module ships with (tests/CMakeLists.txt
// runs them so once).
bool PoolingForTheWholeRun() {
  const char* asked = std::getenv("TDD_TEST_ITEM_POOLING");
  return asked != nullptr && std::strcmp(asked, "1") == 0;
}
[[maybe_unused]] const bool item_pooling_set =
    (tdd::item_blocks.set_pooling(PoolingForTheWholeRun()), true);

}  // namespace

#if TDD_ALLOCATION_INJECTION

namespace {

constinit std::atomic<long> live_blocks{0};

// The injection of the current thread; trivially destructible, so it is
// usable from the first to the last allocation of every thread.
struct Injection {
  bool armed = false;
  tdd::testing::AllocationFailure mode = tdd::testing::AllocationFailure::kOnce;
  long fail_at = 0;
  long attempts = 0;
  bool refused = false;
};
constinit thread_local Injection injection;

// Numbers this allocation and tells whether to refuse it.
bool Refuse() {
  Injection& state = injection;
  if (!state.armed) return false;
  const long number = state.attempts++;
  const bool refuse = state.mode == tdd::testing::AllocationFailure::kOnce
                          ? number == state.fail_at
                          : number >= state.fail_at;
  if (refuse) state.refused = true;
  return refuse;
}

void* Obtain(std::size_t size, std::size_t alignment) {
  if (Refuse()) return nullptr;
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* ObtainOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Obtain(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void GiveBack(void* block) noexcept {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

std::size_t Aligned(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

namespace tdd::testing {

long LiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }

FailAllocationsFrom::FailAllocationsFrom(long n, AllocationFailure mode) {
  injection = Injection{true, mode, n, 0, false};
}

FailAllocationsFrom::~FailAllocationsFrom() { injection.armed = false; }

long FailAllocationsFrom::Attempts() const { return injection.attempts; }

bool FailAllocationsFrom::Refused() const { return injection.refused; }

}  // namespace tdd::testing

void* operator new(std::size_t size) { return ObtainOrThrow(size, kDefault); }
void* operator new[](std::size_t size) { return ObtainOrThrow(size, kDefault); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Obtain(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Obtain(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return ObtainOrThrow(size, Aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ObtainOrThrow(size, Aligned(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Obtain(size, Aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Obtain(size, Aligned(alignment));
}

void operator delete(void* block) noexcept { GiveBack(block); }
void operator delete[](void* block) noexcept { GiveBack(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { GiveBack(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { GiveBack(block); }
void operator delete(void* block, std::size_t) noexcept { GiveBack(block); }
void operator delete[](void* block, std::size_t) noexcept { GiveBack(block); }
void operator delete(void* block, std::align_val_t) noexcept { GiveBack(block); }
void operator delete[](void* block, std::align_val_t) noexcept { GiveBack(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  GiveBack(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  GiveBack(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { GiveBack(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { GiveBack(block); }

#else  // the sanitizer's own allocator stays in place

namespace tdd::testing {

long LiveBlocks() { return 0; }
FailAllocationsFrom::FailAllocationsFrom(long, AllocationFailure) {}
FailAllocationsFrom::~FailAllocationsFrom() = default;
long FailAllocationsFrom::Attempts() const { return 0; }
bool FailAllocationsFrom::Refused() const { return false; }

}  // namespace tdd::testing

#endif  // TDD_ALLOCATION_INJECTION
