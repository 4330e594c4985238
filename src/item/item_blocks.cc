#include "item/item_blocks.h"

#include <algorithm>
#include <new>

namespace tdd {

constinit thread_local ItemBlocks::ShelfSet* item_shelf_set = nullptr;

ItemBlocks::~ItemBlocks() {
  // Items made from now on (by static objects destroyed later) take heap
  // blocks; this thread's shelves would point into freed slabs.
  set_pooling(false);
  item_shelf_set = nullptr;
  platform::CriticalSectionLock hold(depot_lock_);
  while (slabs_ != nullptr) {
    Slab* slab = slabs_;
    slabs_ = slab->next;
    ::operator delete(slab);
  }
  while (sets_ != nullptr) {
    ShelfSet* set = sets_;
    sets_ = set->next;
    delete set;
  }
  for (Size& size : sizes_) size = Size{};
}

int ItemBlocks::slabs() const {
  platform::CriticalSectionLock hold(depot_lock_);
  return slab_count_;
}

int ItemBlocks::shelf_sets() const {
  platform::CriticalSectionLock hold(depot_lock_);
  return sets_made_;
}

// Off the hot path: one lock for a whole batch.
[[gnu::noinline]] void* ItemBlocks::Refill(Shelf& shelf, int length, std::size_t block_size) {
  platform::CriticalSectionLock hold(depot_lock_);
  Size& size = sizes_[length];
  if (size.batches != nullptr) {
    FreeBlock* batch = size.batches;
    size.batches = batch->next_batch;
    shelf.count.store(batch->count - 1, std::memory_order_relaxed);
    shelf.head.store(batch->next, std::memory_order_release);
    return batch;
  }
  if (static_cast<std::size_t>(size.carve_end - size.carve) < block_size) {
    void* memory = ::operator new(kSlabBytes, std::nothrow);
    if (memory == nullptr) return nullptr;
    auto* slab = static_cast<Slab*>(memory);
    slab->next = slabs_;
    slabs_ = slab;
    ++slab_count_;
    // Blocks start past the link, on a line of their own.
    size.carve = static_cast<char*>(memory) + kLine -
                 (reinterpret_cast<std::uintptr_t>(memory) & (kLine - 1));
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
  shelf.count.store(carved - 1, std::memory_order_relaxed);
  shelf.head.store(head->next, std::memory_order_release);
  return head;
}

// The newer half stays, warm in the cache; the older half goes as a batch.
[[gnu::noinline]] void ItemBlocks::Spill(Shelf& shelf, int length) {
  FreeBlock* last_kept = shelf.head.load(std::memory_order_relaxed);
  for (std::uint32_t i = 1; i < kShelfLimit - kBatch; ++i) last_kept = last_kept->next;
  FreeBlock* batch = last_kept->next;
  last_kept->next = nullptr;
  shelf.count.store(kShelfLimit - kBatch, std::memory_order_relaxed);
  // The shelf's new end is published like its head.
  shelf.head.store(shelf.head.load(std::memory_order_relaxed), std::memory_order_release);
  platform::CriticalSectionLock hold(depot_lock_);
  PutBatch(length, batch, kBatch);
}

void ItemBlocks::PutBatch(int length, FreeBlock* head, std::uint32_t count) {
  Size& size = sizes_[length];
  head->count = count;
  head->next_batch = size.batches;
  size.batches = head;
}

bool ItemBlocks::TakeMany(int length, std::size_t block_size, int n, void** blocks) {
  if (n <= 0) return true;
  int taken = 0;
  if (item_shelf_set == nullptr) {
    blocks[0] = TakeFirst(length, block_size);
    if (blocks[0] == nullptr) return false;
    taken = 1;
  }
  Shelf& shelf = item_shelf_set->shelves[length];
  // The shelf's head and count are kept here, and stored once at the end or
  // before the depot fills the empty shelf.
  FreeBlock* head = shelf.head.load(std::memory_order_relaxed);
  std::uint32_t count = shelf.count.load(std::memory_order_relaxed);
  for (; taken < n; ++taken) {
    if (head != nullptr) {
      blocks[taken] = head;
      head = head->next;
      --count;
      continue;
    }
    shelf.count.store(0, std::memory_order_relaxed);
    shelf.head.store(nullptr, std::memory_order_release);
    blocks[taken] = Refill(shelf, length, block_size);
    if (blocks[taken] == nullptr) {
      for (int i = 0; i < taken; ++i) Give(length, blocks[i]);
      return false;
    }
    head = shelf.head.load(std::memory_order_relaxed);
    count = shelf.count.load(std::memory_order_relaxed);
  }
  shelf.count.store(count, std::memory_order_relaxed);
  shelf.head.store(head, std::memory_order_release);
  return true;
}

[[gnu::noinline]] void* ItemBlocks::TakeFirst(int length, std::size_t block_size) {
  if (Join() == nullptr) return nullptr;
  return Take(length, block_size);
}

[[gnu::noinline]] void ItemBlocks::GiveFirst(int length, void* block) {
  if (Join() != nullptr) return Give(length, block);
  // No memory for shelves: the block goes to the depot on its own.
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = nullptr;
  platform::CriticalSectionLock hold(depot_lock_);
  PutBatch(length, free_block, 1);
}

ItemBlocks::ShelfSet* ItemBlocks::Join() {
  const int self = platform::CurrentThreadId();
  platform::CriticalSectionLock hold(depot_lock_);
  if (!fork_handlers_) {
    fork_handlers_ = platform::OnFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  }
  // Looking again only once the sets in use have doubled keeps the cost of
  // the look per new thread constant.
  if (sets_in_use_ >= reclaim_at_) {
    ReclaimEnded();
    reclaim_at_ = std::max(kFirstReclaim, 2 * sets_in_use_);
  }
  ShelfSet* set = sets_;
  while (set != nullptr && set->owner != 0) set = set->next;
  if (set == nullptr) {
    set = new (std::nothrow) ShelfSet;
    if (set == nullptr) return nullptr;
    set->next = sets_;
    sets_ = set;
    ++sets_made_;
  }
  set->owner = self;
  ++sets_in_use_;
  item_shelf_set = set;
  return set;
}

void ItemBlocks::ReclaimEnded() {
  for (ShelfSet* set = sets_; set != nullptr; set = set->next) {
    if (set->owner == 0 || platform::ThreadLives(set->owner)) continue;
    for (int length = 0; length < kClasses; ++length) {
      Shelf& shelf = set->shelves[length];
      // Acquire: the ended thread's last stores to its shelf and blocks. That
      // a thread ThreadLives reports gone has made those stores visible is
      // the kernel's promise (its exit takes locks the query takes), not the
      // language's.
      FreeBlock* head = shelf.head.load(std::memory_order_acquire);
      if (head != nullptr) PutBatch(length, head, shelf.count.load(std::memory_order_relaxed));
      shelf.head.store(nullptr, std::memory_order_relaxed);
      shelf.count.store(0, std::memory_order_relaxed);
    }
    set->owner = 0;
    --sets_in_use_;
  }
}

// A fork copies the depot in a consistent state: no other thread holds its
// lock meanwhile. The child goes on with its parent's shelves under a new
// thread id, which must not read as an ended thread's.
void ItemBlocks::BeforeFork() TDD_NO_THREAD_SAFETY_ANALYSIS { item_blocks.depot_lock_.Enter(); }

void ItemBlocks::AfterForkInParent() TDD_NO_THREAD_SAFETY_ANALYSIS {
  item_blocks.depot_lock_.Leave();
}

void ItemBlocks::AfterForkInChild() TDD_NO_THREAD_SAFETY_ANALYSIS {
  if (ShelfSet* set = item_shelf_set) set->owner = platform::CurrentThreadId();
  item_blocks.depot_lock_.Leave();
}

}  // namespace tdd
