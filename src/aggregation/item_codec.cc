#include "aggregation/item_codec.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tdd {
namespace {

// Field by field: each write is one store of its own size, so that no
// copy reads back bytes still in flight from several smaller stores.
template <class Item>
void WriteFields(Item* item, StateWriter& out) {
  const int count = item->GetCount();
  out.F64(item->GetTime());
  out.U32(static_cast<std::uint32_t>(count));
  // Flags first, eight to a byte, so that the values follow in one run.
  for (int base = 0; base < count; base += 8) {
    std::uint8_t bits = 0;
    for (int i = base; i < count && i < base + 8; ++i) {
      if (item->IsSet(i)) bits |= static_cast<std::uint8_t>(1u << (i - base));
    }
    out.U8(bits);
  }
  for (int i = 0; i < count; ++i) out.F64(item->GetValue(i));
}

// Marks the set flags of the elements from base on that bits holds; false
// for a bit past the last element, which is never written.
bool TakeFlags(CTDD* item, int base, int count, std::uint8_t bits) {
  const int in_byte = count - base < 8 ? count - base : 8;
  if ((bits >> in_byte) != 0) return false;
  // A set flag is marked by storing a value, which the values then replace.
  for (int i = 0; i < in_byte; ++i) {
    if ((bits >> i) & 1u) item->SetValue(base + i, 0.0);
  }
  return true;
}

}  // namespace

void WriteItem(ATDD* item, StateWriter& out) {
  if (CTDD* own = ModuleItem(item)) {
    WriteFields(own, out);
  } else {
    WriteFields(item, out);
  }
}

CTDD* ReadItem(StateReader& in) {
  // Field by field, as written: a read of one field never spans bytes that
  // a copy into a buffer would have stored in several pieces.
  const double time = in.F64();
  const std::uint32_t count = in.U32();
  // The flags and values must be there before the item is made for them.
  const std::size_t body = (std::size_t{count} + 7) / 8 + std::size_t{count} * 8;
  if (in.failed() || count > static_cast<std::uint32_t>(INT32_MAX) || body > in.left()) {
    in.Fail();
    return nullptr;
  }
  const int n = static_cast<int>(count);
  CTDD* item = CTDD::Create(n, time);
  if (item == nullptr) return nullptr;
  bool flags_ok = true;
  for (int base = 0; base < n; base += 8) flags_ok = flags_ok && TakeFlags(item, base, n, in.U8());
  for (int i = 0; i < n; ++i) item->StoreValue(i, in.F64());
  if (!flags_ok) {
    item->Release();
    in.Fail();
    return nullptr;
  }
  return item;
}

}  // namespace tdd
