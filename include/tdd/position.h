// A position in a window's item sequence, newest item first.
#ifndef TDD_POSITION_H_
#define TDD_POSITION_H_

#include <cstdint>

class ATDD;

// Designates one item of a window, or the place one past its oldest item. A
// plain value: copy it freely, compare it only with positions over the same
// window. It stays valid until the window's items next change (the next Add
// that is applied, or the window's destruction). Walking from first to end
// visits the items from the newest to the oldest. Dereferencing reads the
// window's storage, with a window query's rules: [reader] (window.h).
struct ItemPosition {
  ATDD* const* slots;   // the sequence's ring storage
  std::uint32_t mask;   // its capacity minus one; the capacity is a power of two
  std::uint32_t index;  // ring index, modulo 2^32; the slot is index & mask

  ATDD* operator*() const { return slots[index & mask]; }
  ATDD* operator[](std::int32_t n) const {
    return slots[(index + static_cast<std::uint32_t>(n)) & mask];
  }
  ItemPosition& operator++() {
    ++index;
    return *this;
  }
  ItemPosition& operator--() {
    --index;
    return *this;
  }
  ItemPosition operator++(int) {
    ItemPosition old = *this;
    ++index;
    return old;
  }
  ItemPosition operator--(int) {
    ItemPosition old = *this;
    --index;
    return old;
  }
  ItemPosition& operator+=(std::int32_t n) {
    index += static_cast<std::uint32_t>(n);
    return *this;
  }
  ItemPosition& operator-=(std::int32_t n) {
    index -= static_cast<std::uint32_t>(n);
    return *this;
  }
  friend ItemPosition operator+(ItemPosition p, std::int32_t n) { return p += n; }
  friend ItemPosition operator-(ItemPosition p, std::int32_t n) { return p -= n; }
  // The number of steps from b to a.
  friend std::int32_t operator-(const ItemPosition& a, const ItemPosition& b) {
    return static_cast<std::int32_t>(a.index - b.index);
  }
  friend bool operator==(const ItemPosition& a, const ItemPosition& b) {
    return a.index == b.index && a.slots == b.slots;
  }
  friend bool operator!=(const ItemPosition& a, const ItemPosition& b) { return !(a == b); }
  friend bool operator<(const ItemPosition& a, const ItemPosition& b) { return (a - b) < 0; }
  friend bool operator>(const ItemPosition& a, const ItemPosition& b) { return b < a; }
  friend bool operator<=(const ItemPosition& a, const ItemPosition& b) { return !(b < a); }
  friend bool operator>=(const ItemPosition& a, const ItemPosition& b) { return !(a < b); }
};

static_assert(sizeof(ItemPosition) == sizeof(void*) + 2 * sizeof(std::uint32_t),
              "ItemPosition's layout is part of the binary contract");

#endif  // TDD_POSITION_H_
