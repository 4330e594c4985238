#include "aggregation/item_codec.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tdd {
namespace {

// An item of up to this many elements is written and read in one piece,
// through a buffer on the stack.
constexpr int kSmallCount = 16;
constexpr std::size_t kSmallBytes = kMinItemBytes + (kSmallCount + 7) / 8 + kSmallCount * 8;
constexpr std::size_t kOneElementBytes = kMinItemBytes + 1 + 8;

// Little-endian whatever the machine: a plain copy where it is native.
std::uint64_t Little(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    return __builtin_bswap64(v);
  }
}
std::uint32_t Little(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    return __builtin_bswap32(v);
  }
}

void PutF64(unsigned char* at, double v) {
  const std::uint64_t bits = Little(std::bit_cast<std::uint64_t>(v));
  std::memcpy(at, &bits, 8);
}
double GetF64(const unsigned char* at) {
  std::uint64_t bits;
  std::memcpy(&bits, at, 8);
  return std::bit_cast<double>(Little(bits));
}

// The bytes of item in a buffer of at least kSmallBytes for a small item;
// answers how many.
template <class Item>
std::size_t PackSmall(Item* item, int count, unsigned char* at) {
  PutF64(at, item->GetTime());
  const std::uint32_t n = Little(static_cast<std::uint32_t>(count));
  std::memcpy(at + 8, &n, 4);
  std::size_t size = kMinItemBytes;
  for (int base = 0; base < count; base += 8) {
    std::uint8_t bits = 0;
    for (int i = base; i < count && i < base + 8; ++i) {
      if (item->IsSet(i)) bits |= static_cast<std::uint8_t>(1u << (i - base));
    }
    at[size++] = bits;
  }
  for (int i = 0; i < count; ++i, size += 8) PutF64(at + size, item->GetValue(i));
  return size;
}

template <class Item>
void WriteFields(Item* item, StateWriter& out) {
  const int count = item->GetCount();
  if (count <= kSmallCount) {
    unsigned char bytes[kSmallBytes];
    const std::size_t size = PackSmall(item, count, bytes);
    // The most common item by a copy of a size known here.
    if (size == kOneElementBytes) {
      out.Bytes(bytes, kOneElementBytes);
    } else {
      out.Bytes(bytes, size);
    }
    return;
  }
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
  unsigned char head[kMinItemBytes];
  in.Bytes(head, sizeof head);
  const double time = GetF64(head);
  std::uint32_t count;
  std::memcpy(&count, head + 8, 4);
  count = Little(count);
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
  if (n <= kSmallCount) {
    unsigned char bytes[kSmallBytes];
    if (n == 1) {
      in.Bytes(bytes, kOneElementBytes - kMinItemBytes);
    } else {
      in.Bytes(bytes, body);
    }
    const std::size_t flag_bytes = (count + 7) / 8;
    for (std::size_t b = 0; b < flag_bytes; ++b) {
      flags_ok = flags_ok && TakeFlags(item, static_cast<int>(8 * b), n, bytes[b]);
    }
    for (int i = 0; i < n; ++i) item->StoreValue(i, GetF64(bytes + flag_bytes + 8 * i));
  } else {
    for (int base = 0; base < n; base += 8)
      flags_ok = flags_ok && TakeFlags(item, base, n, in.U8());
    for (int i = 0; i < n; ++i) item->StoreValue(i, in.F64());
  }
  if (!flags_ok) {
    item->Release();
    in.Fail();
    return nullptr;
  }
  return item;
}

}  // namespace tdd
