// The module's item: one block holds the object, its values and its flags.
#ifndef TDD_SRC_ITEM_CTDD_H_
#define TDD_SRC_ITEM_CTDD_H_

#include <cstddef>
#include <typeinfo>

#include "tdd/item.h"

class CTDD final : public ATDD {
 public:
  // A new item of count elements, all 0.0 and not set; null when count is
  // negative or the memory cannot be obtained.
  static CTDD* Create(int count, double time);

  NotifyData* Clone() override;
  int Release() override;
  int QueryAux(int what) override;
  int GetAuxKind() override;
  double GetTime() override { return time; }
  void SetTime(double t) override { time = t; }
  int GetCount() override { return count; }
  int MapIndex(int i) override;
  bool IsSet(int i) override { return setFlags()[i] != 0; }
  double GetValue(int i) override { return values()[i]; }
  void SetValue(int i, double v) override {
    values()[i] = v;
    setFlags()[i] = 1;
  }
  ATDD& CopyFrom(const ATDD& other) override;

  // Items live in blocks of their own making; Release frees them.
  static void operator delete(void* block) { ::operator delete(block); }

 private:
  CTDD(int count, double time);
  CTDD(const CTDD& other);
  ~CTDD() override = default;

  static std::size_t BlockSize(int length);
  double* values() { return reinterpret_cast<double*>(this + 1); }
  unsigned char* setFlags() { return reinterpret_cast<unsigned char*>(values() + length); }

  int count;   // elements in use; only CopyFrom lowers it
  int length;  // elements the arrays were made with; never changes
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

inline int CountOf(ATDD* item) {
  if (CTDD* own = ModuleItem(item)) return own->GetCount();
  return item->GetCount();
}

}  // namespace tdd

#endif  // TDD_SRC_ITEM_CTDD_H_
