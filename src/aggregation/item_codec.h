// One item in a saved state: its time, its element count, its set flags as
// bits and its values, in the byte order of saved_state.h.
#ifndef TDD_SRC_AGGREGATION_ITEM_CODEC_H_
#define TDD_SRC_AGGREGATION_ITEM_CODEC_H_

#include <cstddef>
#include <cstdint>

#include "aggregation/saved_state.h"
#include "item/ctdd.h"

namespace tdd {

// The fewest bytes an item takes: its time and its element count.
inline constexpr std::size_t kMinItemBytes = 12;
// The bytes of a one-element item, the usual kind: one flag byte, one value.
inline constexpr std::size_t kOneElementItemBytes = kMinItemBytes + 1 + 8;

// Appends item (any implementation) to out.
void WriteAnyItem(ATDD* item, StateWriter& out);

// The same for the module's own one-element items written inline, where a
// window's items are written one after another.
inline void WriteItem(ATDD* item, StateWriter& out) {
  CTDD* own = ModuleItem(item);
  if (own == nullptr || own->GetCount() != 1) return WriteAnyItem(item, out);
  unsigned char* at = out.Claim(kOneElementItemBytes);
  if (at == nullptr) return;
  StoreF64(at, own->GetTime());
  StoreU32(at + 8, 1);
  at[kMinItemBytes] = own->IsSet(0) ? 1 : 0;
  StoreF64(at + kMinItemBytes + 1, own->GetValue(0));
}

// The module's own item made from what WriteItem wrote, owned by the caller.
// Null when the bytes are not an item (in is then failed) or when the memory
// cannot be obtained (in is not failed). Allocates no more than the element
// count that the bytes left can hold.
CTDD* ReadAnyItem(StateReader& in);

// The same, with a one-element item read inline.
inline CTDD* ReadItem(StateReader& in) {
  if (in.failed() || in.left() < kOneElementItemBytes) return ReadAnyItem(in);
  const unsigned char* head = in.Peek();
  const unsigned char flags = head[kMinItemBytes];
  if (LoadU32(head + 8) != 1 || flags > 1) return ReadAnyItem(in);
  CTDD* item = CTDD::Create(1, LoadF64(head));
  if (item == nullptr) return nullptr;
  in.Take(kOneElementItemBytes);
  const double v = LoadF64(head + kMinItemBytes + 1);
  if (flags != 0) {
    item->SetValue(0, v);
  } else {
    item->StoreValue(0, v);
  }
  return item;
}

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_ITEM_CODEC_H_
