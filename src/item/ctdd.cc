/*
 * Makes, copies and ends items whose values and flags lie directly behind the object in one block.
 * A block comes from the pool or from the heap, and the constructors record which in shape, so
 * that deletion returns it to the same place without asking the pool again. Single items and
 * clones go through Construct, while CreateBatch obtains all its blocks before it builds the first
 * item. The length kept in shape never changes and governs sizes and flag positions; count may be
 * lower after CopyFrom.
 */
#include "item/ctdd.h"

#include <cstring>

#include "base/counting.h"
#include "base/counting_locks.h"
#include "item/item_blocks.h"

static_assert(sizeof(CTDD) + sizeof(double) <= tdd::ItemBlocks::kLine,
              "a one-element item fits one cache line");

// Up to 16 elements the flags fit in shape and take no bytes here. Sixteen elements add 128 bytes
// to the object, seventeen add 17 * 9 = 153.
std::size_t CTDD::BlockSize(int length) {
  const std::size_t flag_bytes = length <= kMaxPackedLength ? 0 : 1;
  return sizeof(CTDD) + static_cast<std::size_t>(length) * (sizeof(double) + flag_bytes);
}

// Rounds up to whole lines: a block of exactly one line stays one, and one byte more makes it two.
std::size_t CTDD::PooledBlockSize(int length) {
  constexpr std::size_t kLine = tdd::ItemBlocks::kLine;
  return (BlockSize(length) + kLine - 1) / kLine * kLine;
}

// A pooled length must also be a packed one, since Clear records kPooled only for packed items and
// deletion would otherwise give a pool block to the heap.
bool CTDD::Pooled(int length) {
  return length <= tdd::ItemBlocks::kMaxLength && tdd::item_blocks.pooling();
}

// The block is obtained without throwing: a missing block answers null, and
// a failure of the construction itself (the counter may throw) gives the
// block back before it propagates.
CTDD* CTDD::Construct(int length, auto&& build) {
  // Asked once, so that taking the block, marking the item and giving back after a failure all
  // agree.
  const bool pooled = Pooled(length);
  void* block = pooled ? tdd::item_blocks.Take(length, PooledBlockSize(length))
                       : ::operator new(BlockSize(length), std::nothrow);
  if (block == nullptr) return nullptr;
  try {
    return build(block, pooled);
  } catch (...) {
    if (pooled) {
      tdd::item_blocks.Give(length, block);
    } else {
      ::operator delete(block);
    }
    throw;
  }
}

CTDD* CTDD::Create(int count, double time) {
  if (count < 0) return nullptr;
  return Construct(count,
                   [&](void* block, bool pooled) { return new (block) CTDD(count, time, pooled); });
}

bool CTDD::CreateBatch(int count, int n, CTDD** items) {
  // The upper bound protects the fixed array below. An n of zero passes and succeeds with nothing
  // made.
  if (count < 0 || n < 0 || n > kMaxBatch) return false;
  const bool pooled = Pooled(count);
  void* blocks[kMaxBatch];
  if (pooled) {
    if (!tdd::item_blocks.TakeMany(count, PooledBlockSize(count), n, blocks)) return false;
  } else {
    for (int i = 0; i < n; ++i) {
      blocks[i] = ::operator new(BlockSize(count), std::nothrow);
      if (blocks[i] == nullptr) {
        // Heap blocks are obtained one by one, so a failure at i has to free blocks 0 to i - 1.
        for (int j = 0; j < i; ++j) ::operator delete(blocks[j]);
        return false;
      }
    }
  }
  // Raised only after a constructor has finished, so it splits the batch for the handler: with 2
  // born of 5, items 0 and 1 are released and blocks 2 to 4 are given back raw. The pointers
  // already written to items are then dead, and a caller must not use them after an exception.
  int born = 0;
  try {
    tdd::ReportBirths(tdd::item_counting_lock, tdd::kItemName, n, [&](int i) {
      items[i] = new (blocks[i]) CTDD(Batched{}, count, pooled);
      ++born;
    });
  } catch (...) {
    // The items born were reported: they end as any item does. The rest
    // were not, and give back their blocks alone.
    for (int i = 0; i < born; ++i) items[i]->Release();
    for (int i = born; i < n; ++i) {
      if (pooled) {
        tdd::item_blocks.Give(count, blocks[i]);
      } else {
        ::operator delete(blocks[i]);
      }
    }
    throw;
  }
  return true;
}

// Defined here rather than beside the other constructors, so that
// CreateBatch builds its items without a call.
RefCount::RefCount(ItemBatchTag) : instanceName(tdd::kItemName) {}

CTDD::CTDD(int count, double time, bool pooled)
    : RefCount(ItemLockTag{}), count(count), shape(static_cast<std::uint32_t>(count)), time(time) {
  Clear(pooled);
}

CTDD::CTDD(Batched, int count, bool pooled)
    : RefCount(ItemBatchTag{}), count(count), shape(static_cast<std::uint32_t>(count)), time(0.0) {
  Clear(pooled);
}

// Expects shape to hold the bare length. A pooled item of 3 elements ends with 0xC0000003, its
// flag bits all clear.
void CTDD::Clear(bool pooled) {
  if (count <= kMaxPackedLength) {
    shape |= kPacked | (pooled ? kPooled : 0);
    // A one-element item, the most common, is cleared by one store: a call
    // to memset would cost more.
    if (count == 1) {
      values()[0] = 0.0;
    } else {
      std::memset(values(), 0, static_cast<std::size_t>(count) * sizeof(double));
    }
  } else {
    // The flag bytes follow the values without a gap, so one call clears both.
    std::memset(values(), 0, static_cast<std::size_t>(count) * (sizeof(double) + 1));
  }
}

// The copy is made as long as the source's count, not its length, so a source lowered by CopyFrom
// gives a shorter block, possibly packed where the source is not.
CTDD::CTDD(const CTDD& other, bool pooled)
    : RefCount(ItemLockTag{}),
      ATDD(),
      count(other.count),
      shape(static_cast<std::uint32_t>(count)),
      time(other.time) {
  CTDD& source = const_cast<CTDD&>(other);
  std::memcpy(values(), source.values(), static_cast<std::size_t>(count) * sizeof(double));
  if (count > kMaxPackedLength) {
    // Both unpacked: the source is at least as long.
    std::memcpy(byteFlags(), source.byteFlags(), static_cast<std::size_t>(count));
    return;
  }
  shape |= kPacked | (pooled ? kPooled : 0);
  if (source.packed()) {
    // Keeps only the flags of elements in use: for a count of 3 the mask is 0x700. The source's
    // length, its kPooled bit and the flags past its count must not reach the copy.
    const std::uint32_t in_use = ((1u << count) - 1) << kFlagShift;
    shape |= source.shape & in_use;
  } else {
    // The source was made with more than 16 elements and later lowered, so its flag bytes become
    // bits here; element 2 sets bit 10.
    for (int i = 0; i < count; ++i) {
      if (source.byteFlags()[i] != 0) shape |= 1u << (kFlagShift + i);
    }
  }
}

NotifyData* CTDD::Clone() {
  return Construct(count,
                   [&](void* block, bool pooled) { return new (block) CTDD(*this, pooled); });
}

void CTDD::operator delete(CTDD* item, std::destroying_delete_t) {
  // Both are read before the destructor runs, because they live in the object. The length is used
  // rather than count, which may have dropped since the block was taken.
  const bool pooled = item->pooled();
  const int length = item->length();
  item->~CTDD();
  if (pooled) {
    tdd::item_blocks.Give(length, item);
  } else {
    ::operator delete(static_cast<void*>(item));
  }
}

int CTDD::Release() {
  // An item has a single owner and keeps no count of references, so one call ends it.
  delete this;
  return 0;
}

int CTDD::QueryAux(int) { return 0; }

int CTDD::GetAuxKind() { return 0; }

int CTDD::MapIndex(int i) { return i; }

ATDD& CTDD::CopyFrom(const ATDD& other) {
  ATDD& source = const_cast<ATDD&>(other);
  int n = source.GetCount();
  // The limit is the length, not the current count, so an item of length 2 lowered to 1 can return
  // to 2. A source of 6 elements is cut to 2, and a negative count becomes 0.
  const int room = length();
  if (n > room) n = room;
  if (n < 0) n = 0;
  count = n;
  time = source.GetTime();
  double* into = values();
  // Read through the virtual operations, since the source may be another implementation. Flags,
  // and values from n on, stay as they were.
  for (int i = 0; i < n; ++i) into[i] = source.GetValue(i);
  return *this;
}
