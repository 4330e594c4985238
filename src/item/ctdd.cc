#include "item/ctdd.h"

#include <cstring>
#include <new>

namespace {

// Builds an item in a block obtained without throwing: a missing block
// answers null, and a failure of the construction itself (the counter may
// throw) gives the block back before it propagates.
CTDD* Construct(std::size_t size, auto&& build) {
  void* block = ::operator new(size, std::nothrow);
  if (block == nullptr) return nullptr;
  try {
    return build(block);
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

}  // namespace

std::size_t CTDD::BlockSize(int length) {
  return sizeof(CTDD) + static_cast<std::size_t>(length) * (sizeof(double) + 1);
}

CTDD* CTDD::Create(int count, double time) {
  if (count < 0) return nullptr;
  return Construct(BlockSize(count), [&](void* block) { return new (block) CTDD(count, time); });
}

CTDD::CTDD(int count, double time) : RefCount(ItemLockTag{}), count(count), length(count), time(time) {
  // A one-element item, the most common, is cleared by two stores: a call
  // to memset would cost more than they do.
  if (length == 1) {
    values()[0] = 0.0;
    setFlags()[0] = 0;
  } else {
    std::memset(values(), 0, static_cast<std::size_t>(length) * (sizeof(double) + 1));
  }
}

CTDD::CTDD(const CTDD& other)
    : RefCount(ItemLockTag{}), ATDD(), count(other.count), length(other.count), time(other.time) {
  std::memcpy(values(), const_cast<CTDD&>(other).values(),
              static_cast<std::size_t>(count) * sizeof(double));
  std::memcpy(setFlags(), const_cast<CTDD&>(other).setFlags(), static_cast<std::size_t>(count));
}

NotifyData* CTDD::Clone() {
  return Construct(BlockSize(count), [&](void* block) { return new (block) CTDD(*this); });
}

int CTDD::Release() {
  delete this;
  return 0;
}

int CTDD::QueryAux(int) { return 0; }

int CTDD::GetAuxKind() { return 0; }

int CTDD::MapIndex(int i) { return i; }

ATDD& CTDD::CopyFrom(const ATDD& other) {
  ATDD& source = const_cast<ATDD&>(other);
  int n = source.GetCount();
  if (n > length) n = length;
  if (n < 0) n = 0;
  count = n;
  time = source.GetTime();
  double* into = values();
  for (int i = 0; i < n; ++i) into[i] = source.GetValue(i);
  return *this;
}
