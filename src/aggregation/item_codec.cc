#include "aggregation/item_codec.h"

#include <cstdint>

namespace tdd {
namespace {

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

}  // namespace

void WriteItem(ATDD* item, StateWriter& out) {
  if (CTDD* own = ModuleItem(item)) {
    WriteFields(own, out);
  } else {
    WriteFields(item, out);
  }
}

CTDD* ReadItem(StateReader& in) {
  const double time = in.F64();
  // Each element takes at least its value's eight bytes.
  const std::uint32_t count = in.Count(sizeof(double));
  if (in.failed() || count > static_cast<std::uint32_t>(INT32_MAX)) {
    in.Fail();
    return nullptr;
  }
  const std::size_t flag_bytes = (count + 7) / 8;
  if (flag_bytes + std::size_t{count} * sizeof(double) > in.left()) {
    in.Fail();
    return nullptr;
  }
  CTDD* item = CTDD::Create(static_cast<int>(count), time);
  if (item == nullptr) return nullptr;
  const int n = static_cast<int>(count);
  // A set flag is marked by storing a value, which the values then replace.
  for (int base = 0; base < n; base += 8) {
    const std::uint8_t bits = in.U8();
    const int in_byte = n - base < 8 ? n - base : 8;
    // Bits past the last element are never written: such a byte is damaged.
    if ((bits >> in_byte) != 0) {
      item->Release();
      in.Fail();
      return nullptr;
    }
    for (int i = 0; i < in_byte; ++i) {
      if ((bits >> i) & 1u) item->SetValue(base + i, 0.0);
    }
  }
  for (int i = 0; i < n; ++i) item->StoreValue(i, in.F64());
  return item;
}

}  // namespace tdd
