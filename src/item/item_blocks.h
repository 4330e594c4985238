// Storage for the module's small items: blocks of one size per element
// count, carved from slabs the module owns and frees when it is unloaded.
//
// Each thread keeps a shelf of free blocks per size, taken and given back
// without a locked instruction; blocks move between a shelf and the shared
// depot a batch at a time under the depot's lock. A block may be given back
// on another thread than the one that took it. The shelves are plain
// thread-local data with nothing to destroy, so no thread keeps the module
// loaded; the blocks on the shelf of a thread that ended stay in their slab
// until the module is unloaded (at most kShelfLimit blocks per size and
// thread).
#ifndef TDD_SRC_ITEM_ITEM_BLOCKS_H_
#define TDD_SRC_ITEM_ITEM_BLOCKS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

// Under AddressSanitizer items take heap blocks of their own unless pooling
// is turned on, so that the sanitizer sees every use of a released item.
#if defined(__SANITIZE_ADDRESS__)
#define TDD_ITEM_POOLING_BY_DEFAULT false
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TDD_ITEM_POOLING_BY_DEFAULT false
#endif
#endif
#ifndef TDD_ITEM_POOLING_BY_DEFAULT
#define TDD_ITEM_POOLING_BY_DEFAULT true
#endif

namespace tdd {

class ItemBlocks {
 public:
  // Items of up to this many elements take pooled blocks.
  static constexpr int kMaxLength = 8;
  // Blocks that move between a shelf and the depot at a time, and the most
  // a shelf keeps.
  static constexpr std::uint32_t kBatch = 64;
  static constexpr std::uint32_t kShelfLimit = 2 * kBatch;

  struct FreeBlock {
    FreeBlock* next;        // on a shelf, or within a batch
    FreeBlock* next_batch;  // in the depot: the next batch
  };
  struct Shelf {
    FreeBlock* head;
    std::uint32_t count;
  };

  constexpr ItemBlocks() = default;
  ItemBlocks(const ItemBlocks&) = delete;
  ItemBlocks& operator=(const ItemBlocks&) = delete;
  // Frees every slab: the module is being unloaded, no item may outlive it.
  ~ItemBlocks();

  // Whether new items take pooled blocks; off, they take heap blocks of
  // their own (for tests that count heap blocks). Blocks already pooled go
  // back to the pool either way.
  bool pooling() const { return pooling_.load(std::memory_order_relaxed); }
  void set_pooling(bool on) { pooling_.store(on, std::memory_order_relaxed); }

  // A block of block_size bytes for an item of length (0 to kMaxLength)
  // elements; every item of that length must ask for the same size. Null
  // when the memory cannot be obtained.
  void* Take(int length, std::size_t block_size);
  // Gives back a block that Take answered for the same length, on any
  // thread.
  void Give(int length, void* block);

 private:
  static constexpr std::size_t kSlabBytes = 64 * 1024 - 64;

  struct Slab {
    Slab* next;
  };
  struct Size {
    FreeBlock* batches = nullptr;  // full batches given back by shelves
    char* carve = nullptr;         // the unused rest of the newest slab
    char* carve_end = nullptr;
  };

  // Fills the empty shelf with a batch from the depot or a slab and takes
  // one block from it; null when no memory could be obtained.
  void* Refill(Shelf& shelf, int length, std::size_t block_size);
  // Moves the older half of a full shelf to the depot.
  void Spill(Shelf& shelf, int length);

  std::atomic<bool> pooling_{TDD_ITEM_POOLING_BY_DEFAULT};
  platform::CriticalSection depot_lock_;
  Size sizes_[kMaxLength + 1] TDD_GUARDED_BY(depot_lock_);
  Slab* slabs_ TDD_GUARDED_BY(depot_lock_) = nullptr;
};

// The calling thread's shelves, one per length.
extern constinit thread_local ItemBlocks::Shelf item_shelves[ItemBlocks::kMaxLength + 1];

// The shelf's address is taken once: each thread-local access in a loaded
// module is a call.
inline void* ItemBlocks::Take(int length, std::size_t block_size) {
  Shelf& shelf = item_shelves[length];
  FreeBlock* block = shelf.head;
  if (block == nullptr) return Refill(shelf, length, block_size);
  shelf.head = block->next;
  --shelf.count;
  return block;
}

inline void ItemBlocks::Give(int length, void* block) {
  Shelf& shelf = item_shelves[length];
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = shelf.head;
  shelf.head = free_block;
  if (++shelf.count == kShelfLimit) Spill(shelf, length);
}

// The module's one pool, a static object defined in entry/statics.cc: built
// first and destroyed last, after every other static object that may hold
// an item.
extern ItemBlocks item_blocks;

}  // namespace tdd

#endif  // TDD_SRC_ITEM_ITEM_BLOCKS_H_
