// The module's item: one block holds the object, its values and its flags.
#ifndef TDD_SRC_ITEM_CTDD_H_
#define TDD_SRC_ITEM_CTDD_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <typeinfo>

#include "tdd/item.h"

class CTDD final : public ATDD {
 public:
  // A new item of count elements, all 0.0 and not set; null when count is
  // negative or the memory cannot be obtained.
  static CTDD* Create(int count, double time);
  // The most items CreateBatch makes at once.
  static constexpr int kMaxBatch = 64;
  // Makes n (at most kMaxBatch) items of count elements, each as Create
  // makes it at time 0, into items[0, n): their blocks are taken together
  // and their births reported in order under one hold of the item counting
  // lock. False when count or n is out of range or the memory cannot be
  // obtained; then, as when the counter throws, none is left made.
  static bool CreateBatch(int count, int n, CTDD** items);

  NotifyData* Clone() override;
  int Release() override;
  int QueryAux(int what) override;
  int GetAuxKind() override;
  double GetTime() override { return time; }
  void SetTime(double t) override { time = t; }
  int GetCount() override { return count; }
  int MapIndex(int i) override;
  bool IsSet(int i) override {
    return packed() ? (shape >> (kFlagShift + i)) & 1u : byteFlags()[i] != 0;
  }
  double GetValue(int i) override { return values()[i]; }
  void SetValue(int i, double v) override {
    values()[i] = v;
    if (packed()) {
      shape |= 1u << (kFlagShift + i);
    } else {
      byteFlags()[i] = 1;
    }
  }
  ATDD& CopyFrom(const ATDD& other) override;
  // Stores v in element i and leaves its set flag as it is: how an item is
  // made again from saved bytes, where an element may hold a value it was
  // never set to (CopyFrom copies values, not flags).
  void StoreValue(int i, double v) { values()[i] = v; }

  // Items live in blocks of their own making: Release (or a delete through
  // any base) ends the item, then gives its block back where it came from.
  static void operator delete(CTDD* item, std::destroying_delete_t);

 private:
  // An item of up to kMaxPackedLength elements keeps its set flags as bits
  // of shape, beside its length (a three-element item then fills one cache
  // line); a longer one keeps them as bytes after its values.
  static constexpr int kMaxPackedLength = 16;
  static constexpr std::uint32_t kPacked = 1u << 31;
  static constexpr std::uint32_t kPooled = 1u << 30;  // packed items only
  static constexpr int kFlagShift = 8;
  static constexpr std::uint32_t kPackedLengthMask = (1u << kFlagShift) - 1;

  CTDD(int count, double time, bool pooled);
  // For CreateBatch, which reports the birth itself.
  struct Batched {};
  CTDD(Batched, int count, bool pooled);
  CTDD(const CTDD& other, bool pooled);
  ~CTDD() override = default;

  static std::size_t BlockSize(int length);
  static std::size_t PooledBlockSize(int length);
  static bool Pooled(int length);
  // Builds an item of length elements in a block of its own; build makes
  // it, told whether the block is pooled.
  static CTDD* Construct(int length, auto&& build);
  // Sets the shape and clears the values of a new item of count elements.
  void Clear(bool pooled);

  bool packed() const { return (shape & kPacked) != 0; }
  bool pooled() const { return (shape & (kPacked | kPooled)) == (kPacked | kPooled); }
  int length() const { return static_cast<int>(packed() ? shape & kPackedLengthMask : shape); }
  double* values() { return reinterpret_cast<double*>(this + 1); }
  unsigned char* byteFlags() { return reinterpret_cast<unsigned char*>(values() + length()); }

  int count;  // elements in use; only CopyFrom lowers it
  // The length the arrays were made with (never changes), and for a packed
  // item kPacked, kPooled when its block is pooled, and its flags from bit
  // kFlagShift on.
  std::uint32_t shape;
  double time;
};

static_assert(sizeof(CTDD) % alignof(double) == 0, "values follow the object");

namespace tdd {

// The item as this module's own CTDD, or null for any other implementation.
// Comparing the type objects' addresses costs two loads; a CTDD of another
// copy of the module answers null too, and is then used through ATDD. The
// module calls the operations of its own items directly, which is exactly
// what their virtual calls would do.
inline CTDD* ModuleItem(ATDD* item) {
  return &typeid(*item) == &typeid(CTDD) ? static_cast<CTDD*>(item) : nullptr;
}

inline double TimeOf(ATDD* item) {
  if (CTDD* own = ModuleItem(item)) return own->GetTime();
  return item->GetTime();
}

}  // namespace tdd

#endif  // TDD_SRC_ITEM_CTDD_H_
