#include "item/item_blocks.h"

#include <new>

namespace tdd {

constinit thread_local ItemBlocks::Shelf item_shelves[ItemBlocks::kMaxLength + 1] = {};

ItemBlocks::~ItemBlocks() {
  // Items made from now on (by static objects destroyed later) take heap
  // blocks; this thread's shelves would point into freed slabs.
  set_pooling(false);
  for (Shelf& shelf : item_shelves) shelf = Shelf{};
  platform::CriticalSectionLock hold(depot_lock_);
  while (slabs_ != nullptr) {
    Slab* slab = slabs_;
    slabs_ = slab->next;
    ::operator delete(slab);
  }
  for (Size& size : sizes_) size = Size{};
}

// Off the hot path: one lock for a whole batch.
[[gnu::noinline]] void* ItemBlocks::Refill(Shelf& shelf, int length, std::size_t block_size) {
  platform::CriticalSectionLock hold(depot_lock_);
  Size& size = sizes_[length];
  if (size.batches != nullptr) {
    FreeBlock* batch = size.batches;
    size.batches = batch->next_batch;
    shelf.head = batch->next;
    shelf.count = kBatch - 1;
    return batch;
  }
  if (static_cast<std::size_t>(size.carve_end - size.carve) < block_size) {
    void* memory = ::operator new(kSlabBytes, std::nothrow);
    if (memory == nullptr) return nullptr;
    auto* slab = static_cast<Slab*>(memory);
    slab->next = slabs_;
    slabs_ = slab;
    // Blocks start 16 bytes in, past the link, aligned for the item.
    size.carve = static_cast<char*>(memory) + 16;
    size.carve_end = static_cast<char*>(memory) + kSlabBytes;
  }
  FreeBlock* head = nullptr;
  std::uint32_t carved = 0;
  while (carved < kBatch && static_cast<std::size_t>(size.carve_end - size.carve) >= block_size) {
    auto* block = reinterpret_cast<FreeBlock*>(size.carve);
    size.carve += block_size;
    block->next = head;
    head = block;
    ++carved;
  }
  // At least one block: a fresh slab holds many.
  shelf.head = head->next;
  shelf.count = carved - 1;
  return head;
}

// The newer half stays, warm in the cache; the older half goes as a batch.
[[gnu::noinline]] void ItemBlocks::Spill(Shelf& shelf, int length) {
  FreeBlock* last_kept = shelf.head;
  for (std::uint32_t i = 1; i < kShelfLimit - kBatch; ++i) last_kept = last_kept->next;
  FreeBlock* batch = last_kept->next;
  last_kept->next = nullptr;
  shelf.count = kShelfLimit - kBatch;
  platform::CriticalSectionLock hold(depot_lock_);
  Size& size = sizes_[length];
  batch->next_batch = size.batches;
  size.batches = batch;
}

}  // namespace tdd
