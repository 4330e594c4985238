// The pieces an item's life is made of, timed one by one against the
// module's internals (linked statically), so that a change to one of them
// can be judged on its own: the counting lock, the counter lookup, a whole
// report, the block of an item (heap and pooled), the item sequence, and the
// lock word an Add swaps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "base/counting.h"
#include "bench_host.h"
#include "item/item_blocks.h"
#include "platform/sync.h"
#include "window/ring_deque.h"

namespace tdd::bench {
namespace {

using benchmark::State;

// One Acquire and Release of a counting lock, as every report takes.
void BM_CountingLockPair(State& state) {
  platform::BinarySemaphore lock;
  for (auto _ : state) {
    lock.Acquire();
    lock.Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountingLockPair);

// The instance counter of the installed application object, as every
// report looks it up.
void BM_CurrentCounter(State& state, bool counts) {
  CountingApplication counting;
  PlainApplication plain;
  ScopedApplication installed(counts ? static_cast<HostApplication*>(&counting) : &plain);
  for (auto _ : state) benchmark::DoNotOptimize(platform::CurrentCounter());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CurrentCounter, counting, true);
BENCHMARK_CAPTURE(BM_CurrentCounter, not_counting, false);

// A birth and a death reported, lock, lookup and the host's counter: what
// every item pays on top of its own work.
void BM_BirthAndDeathReports(State& state) {
  CountingApplication counting;
  ScopedApplication installed(&counting);
  platform::BinarySemaphore lock;
  for (auto _ : state) {
    ReportBirth(lock, "CTDD");
    ReportDeath(lock, "CTDD");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BirthAndDeathReports);

// The host's side of the two reports alone.
void BM_HostCounterPair(State& state) {
  CountingApplication counting;
  ARefCountMan* counter = &counting;
  benchmark::DoNotOptimize(counter);
  for (auto _ : state) {
    counter->IncrementCount(0, "CTDD");
    counter->DecrementCount(0, "CTDD");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostCounterPair);

// A one-element item's block: from the heap as it was (the object, one
// value, one flag byte: a 64-byte chunk), and the pooled block of one cache
// line it is now, from this thread's shelf.
void BM_HeapItemBlock(State& state) {
  constexpr std::size_t kItemBlock = 49;
  for (auto _ : state) {
    void* block = ::operator new(kItemBlock, std::nothrow);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapItemBlock);

void BM_PooledItemBlock(State& state) {
  constexpr std::size_t kItemBlock = ItemBlocks::kLine;
  for (auto _ : state) {
    void* block = item_blocks.Take(1, kItemBlock);
    benchmark::DoNotOptimize(block);
    if (block != nullptr) item_blocks.Give(1, block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledItemBlock);

// What a free list of item blocks shared by every thread costs at the
// least, for the same block taken and given back: one guarded by a lock
// (two atomic operations each way), and one whose head is swapped by a
// compare-exchange each way (a real one also needs a tag against reuse).
struct FreeBlock {
  FreeBlock* next;
};

void BM_LockedFreeListBlock(State& state) {
  platform::BinarySemaphore lock;
  FreeBlock* head = static_cast<FreeBlock*>(::operator new(64));
  head->next = nullptr;
  for (auto _ : state) {
    lock.Acquire();
    FreeBlock* block = head;
    head = block->next;
    lock.Release();
    benchmark::DoNotOptimize(block);
    lock.Acquire();
    block->next = head;
    head = block;
    lock.Release();
  }
  ::operator delete(head);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedFreeListBlock);

void BM_CompareExchangeFreeListBlock(State& state) {
  std::atomic<FreeBlock*> head{static_cast<FreeBlock*>(::operator new(64))};
  head.load()->next = nullptr;
  for (auto _ : state) {
    FreeBlock* block = head.load(std::memory_order_acquire);
    while (!head.compare_exchange_weak(block, block->next, std::memory_order_acquire)) {
    }
    benchmark::DoNotOptimize(block);
    block->next = head.load(std::memory_order_relaxed);
    while (!head.compare_exchange_weak(block->next, block, std::memory_order_release)) {
    }
  }
  ::operator delete(head.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareExchangeFreeListBlock);

// An item entering at the front and another leaving at the back of a
// sequence that holds 1000.
void BM_ItemSequence(State& state) {
  RingDeque items;
  ATDD* const item = nullptr;
  for (int i = 0; i < 1000; ++i) items.push_front(item);
  for (auto _ : state) {
    items.push_front(item);
    benchmark::DoNotOptimize(items.back());
    items.pop_back();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemSequence);

// The lock word of a root as an update swaps it: taken from 0 to the update
// flag, then the flag cleared, learning whether readers came meanwhile.
void BM_UpdateLockWord(State& state) {
  std::atomic<std::uint64_t> word{0};
  constexpr std::uint64_t kUpdating = 1;
  for (auto _ : state) {
    std::uint64_t open = 0;
    benchmark::DoNotOptimize(word.compare_exchange_strong(
        open, kUpdating, std::memory_order_acquire, std::memory_order_relaxed));
    benchmark::DoNotOptimize(word.fetch_and(~kUpdating, std::memory_order_acq_rel));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateLockWord);

}  // namespace
}  // namespace tdd::bench

BENCHMARK_MAIN();
