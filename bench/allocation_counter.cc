/*
 * The replaced forms of operator new all end in Allocate, which takes memory from malloc and,
 * between start and stop, adds each call and its requested size to one shared tally. The delete
 * forms just call free, so the tally never goes down.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace tdd::bench {
namespace {

bool counting = false;
AllocationCount counted;

void* Allocate(std::size_t size) {
  if (counting) {
    ++counted.calls;
    counted.bytes += static_cast<std::int64_t>(size);
  }
  // malloc(0) may return null, which operator new would take for failure and throw; one byte is
  // requested instead, though the tally adds 0.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void StartCountingAllocations() {
  counted = AllocationCount{};
  counting = true;
}

AllocationCount StopCountingAllocations() {
  counting = false;
  return counted;
}

}  // namespace tdd::bench

void* operator new(std::size_t size) {
  if (void* block = tdd::bench::Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tdd::bench::Allocate(size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tdd::bench::Allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
