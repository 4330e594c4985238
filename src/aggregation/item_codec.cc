#include "aggregation/item_codec.h"

#include <cstdint>

namespace tdd {
namespace {

// The bytes an item of count elements takes after its time and count: its
// set flags, eight to a byte, then its values.
std::size_t BodyBytes(std::size_t count) { return (count + 7) / 8 + count * 8; }

// The whole record is claimed at once and filled in place: one bounds check
// an item, each field one store. The count is asked once, so that what is
// written fits what was claimed; an item of another implementation that
// answers a negative count has no elements.
template <class Item>
void WriteFields(Item* item, StateWriter& out) {
  const int answered = item->GetCount();
  const int count = answered > 0 ? answered : 0;
  unsigned char* at = out.Claim(kMinItemBytes + BodyBytes(static_cast<std::size_t>(count)));
  if (at == nullptr) return;
  StoreF64(at, item->GetTime());
  StoreU32(at + 8, static_cast<std::uint32_t>(count));
  unsigned char* flags = at + kMinItemBytes;
  // Flags first, so that the values follow in one run.
  for (int base = 0; base < count; base += 8) {
    std::uint8_t bits = 0;
    for (int i = base; i < count && i < base + 8; ++i) {
      if (item->IsSet(i)) bits |= static_cast<std::uint8_t>(1u << (i - base));
    }
    *flags++ = bits;
  }
  for (int i = 0; i < count; ++i, flags += 8) StoreF64(flags, item->GetValue(i));
}

}  // namespace

void WriteAnyItem(ATDD* item, StateWriter& out) {
  if (CTDD* own = ModuleItem(item)) {
    WriteFields(own, out);
  } else {
    WriteFields(item, out);
  }
}

CTDD* ReadAnyItem(StateReader& in) {
  const unsigned char* head = in.Take(kMinItemBytes);
  if (head == nullptr) return nullptr;
  const double time = LoadF64(head);
  const std::uint32_t count = LoadU32(head + 8);
  // The flags and values must be there before the item is made for them,
  // and no flag may mark an element past the last, which is never written.
  const std::size_t body = BodyBytes(count);
  const unsigned char* flags = head + kMinItemBytes;
  if (count > static_cast<std::uint32_t>(INT32_MAX) || body > in.left() ||
      (count % 8 != 0 && (flags[count / 8] >> (count % 8)) != 0)) {
    in.Fail();
    return nullptr;
  }
  const int n = static_cast<int>(count);
  CTDD* item = CTDD::Create(n, time);
  if (item == nullptr) return nullptr;
  const unsigned char* values = in.Take(body) + (count + 7) / 8;
  // An element may hold a value it was never set to: only a set flag sets.
  for (int i = 0; i < n; ++i, values += 8) {
    const double v = LoadF64(values);
    if ((flags[i / 8] >> (i % 8)) & 1u) {
      item->SetValue(i, v);
    } else {
      item->StoreValue(i, v);
    }
  }
  return item;
}

}  // namespace tdd
