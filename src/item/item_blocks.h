// Storage for the module's small items and its windows: blocks of one size
// per element count, and one for windows, carved from slabs the module owns
// and frees when it is unloaded.
//
// Each thread keeps a shelf of free blocks per size, taken and given back
// without a locked instruction; blocks move between a shelf and the shared
// depot a batch at a time under the depot's lock. A block may be given back
// on another thread than the one that took it. A thread finds its shelves
// through a plain thread-local pointer with nothing to destroy, so no thread
// keeps the module loaded. The shelves of a thread that ended are emptied
// into the depot and handed to a new thread when threads come (the depot
// asks the kernel which of its threads still live), so that ended threads
// hold few blocks however many come and go.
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
  // The class of windows' blocks, after the items' lengths: a keyed host
  // keeps millions of windows, and the heap's header and rounding would add
  // to each.
  static constexpr int kWindowClass = kMaxLength + 1;
  static constexpr int kClasses = kWindowClass + 1;
  // Blocks that move from a shelf to the depot at a time, and the most a
  // shelf keeps.
  static constexpr std::uint32_t kBatch = 64;
  static constexpr std::uint32_t kShelfLimit = 2 * kBatch;
  // Items' blocks fill whole cache lines: threads that use neighbouring
  // blocks (after blocks moved between them) then never write the same
  // line. A window's block is a multiple of kGrain: a window spans several
  // lines, and shares a line with another one only at its ends.
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kGrain = alignof(double);

  struct FreeBlock {
    FreeBlock* next;        // on a shelf, or within a batch
    FreeBlock* next_batch;  // in the depot: the next batch
    std::uint32_t count;    // in the depot: the blocks of this batch
  };
  // Used by its thread alone; head is stored with release, so that the
  // depot can take over the shelf once that thread has ended.
  struct Shelf {
    std::atomic<FreeBlock*> head{nullptr};
    std::atomic<std::uint32_t> count{0};
  };
  // One thread's shelves; kept until the module is unloaded, and handed to a
  // new thread once the one using it has ended. On lines of its own: every
  // item's birth and death writes it.
  struct alignas(64) ShelfSet {
    Shelf shelves[kClasses];
    int owner = 0;  // the kernel's id of the thread using it; 0 while free
    ShelfSet* next = nullptr;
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
  // elements (a multiple of kLine, on lines of its own), or for a window
  // (length kWindowClass, a multiple of kGrain); every block of one length
  // must be of the same size. Null when the memory cannot
  // be obtained.
  void* Take(int length, std::size_t block_size);
  // n blocks as Take answers them, into blocks[0, n), the calling thread's
  // shelf found once; false when the memory for all cannot be obtained, with
  // none taken.
  bool TakeMany(int length, std::size_t block_size, int n, void** blocks);
  // Gives back a block that Take answered for the same length, on any
  // thread.
  void Give(int length, void* block);

  // Slabs obtained so far, and the shelf sets made: for tests.
  int slabs() const;
  int shelf_sets() const;

 private:
  static constexpr std::size_t kSlabBytes = 64 * 1024 - 64;
  // Shelf sets in use when the depot first looks for ended threads.
  static constexpr int kFirstReclaim = 8;

  struct Slab {
    Slab* next;
  };
  struct Size {
    FreeBlock* batches = nullptr;  // batches given back by shelves
    char* carve = nullptr;         // the unused rest of the newest slab
    char* carve_end = nullptr;
  };

  // Fills the empty shelf with a batch from the depot or a slab and takes
  // one block from it; null when no memory could be obtained.
  void* Refill(Shelf& shelf, int length, std::size_t block_size);
  // Moves the older half of a full shelf to the depot.
  void Spill(Shelf& shelf, int length);
  // The calling thread's first take or give: gives it a shelf set first.
  void* TakeFirst(int length, std::size_t block_size);
  void GiveFirst(int length, void* block);
  // A shelf set for the calling thread, or null when no memory for one.
  ShelfSet* Join();
  // Empties the shelf sets of ended threads into the depot and frees them.
  void ReclaimEnded() TDD_REQUIRES(depot_lock_);
  void PutBatch(int length, FreeBlock* head, std::uint32_t count) TDD_REQUIRES(depot_lock_);
  // Registered with platform::OnFork at the first Join; the loader drops them
  // when the module is unloaded.
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  std::atomic<bool> pooling_{TDD_ITEM_POOLING_BY_DEFAULT};
  mutable platform::CriticalSection depot_lock_;
  Size sizes_[kClasses] TDD_GUARDED_BY(depot_lock_);
  Slab* slabs_ TDD_GUARDED_BY(depot_lock_) = nullptr;
  int slab_count_ TDD_GUARDED_BY(depot_lock_) = 0;
  ShelfSet* sets_ TDD_GUARDED_BY(depot_lock_) = nullptr;
  int sets_made_ TDD_GUARDED_BY(depot_lock_) = 0;
  int sets_in_use_ TDD_GUARDED_BY(depot_lock_) = 0;
  int reclaim_at_ TDD_GUARDED_BY(depot_lock_) = kFirstReclaim;
  bool fork_handlers_ TDD_GUARDED_BY(depot_lock_) = false;
};

// The calling thread's shelf set; null until its first take or give.
extern constinit thread_local ItemBlocks::ShelfSet* item_shelf_set;

// The shelf's address is taken once: each thread-local access in a loaded
// module is a call.
inline void* ItemBlocks::Take(int length, std::size_t block_size) {
  ShelfSet* set = item_shelf_set;
  if (set == nullptr) return TakeFirst(length, block_size);
  Shelf& shelf = set->shelves[length];
  FreeBlock* block = shelf.head.load(std::memory_order_relaxed);
  if (block == nullptr) return Refill(shelf, length, block_size);
  shelf.count.store(shelf.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  shelf.head.store(block->next, std::memory_order_release);
  return block;
}

inline void ItemBlocks::Give(int length, void* block) {
  ShelfSet* set = item_shelf_set;
  if (set == nullptr) return GiveFirst(length, block);
  Shelf& shelf = set->shelves[length];
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = shelf.head.load(std::memory_order_relaxed);
  const std::uint32_t count = shelf.count.load(std::memory_order_relaxed) + 1;
  shelf.count.store(count, std::memory_order_relaxed);
  shelf.head.store(free_block, std::memory_order_release);
  if (count == kShelfLimit) Spill(shelf, length);
}

// The module's one pool, a static object defined in entry/statics.cc: built
// first and destroyed last, after every other static object that may hold
// an item.
extern ItemBlocks item_blocks;

}  // namespace tdd

#endif  // TDD_SRC_ITEM_ITEM_BLOCKS_H_
