// A double-ended queue of item pointers over a power-of-two ring: constant
// time push and pop at both ends and indexed access, storage that grows by
// doubling and never shrinks, and positions (ItemPosition) over it.
#ifndef TDD_SRC_WINDOW_RING_DEQUE_H_
#define TDD_SRC_WINDOW_RING_DEQUE_H_

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "tdd/position.h"

namespace tdd {

class RingDeque {
 public:
  RingDeque() = default;
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;
  ~RingDeque() {
    if (OnHeap()) ::operator delete(store_.heap);
  }

  bool empty() const { return size_ == 0; }
  int size() const { return static_cast<int>(size_); }

  ATDD* front() const { return slots()[head_ & mask_]; }
  ATDD* back() const { return slots()[(head_ + size_ - 1) & mask_]; }
  // Element i counted from the front.
  ATDD* operator[](int i) const { return slots()[(head_ + static_cast<std::uint32_t>(i)) & mask_]; }

  // Pushes grow the storage first when it is full; a failed growth throws
  // std::bad_alloc and leaves the sequence as it was.
  void push_front(ATDD* item) {
    if (size_ == capacity()) Grow(size_ + 1);
    --head_;
    slots()[head_ & mask_] = item;
    ++size_;
  }
  void push_back(ATDD* item) {
    if (size_ == capacity()) Grow(size_ + 1);
    slots()[(head_ + size_) & mask_] = item;
    ++size_;
  }
  void pop_front() {
    ++head_;
    --size_;
  }
  void pop_back() { --size_; }
  // Makes room for n elements in all, so that pushes up to n cannot fail.
  void reserve(std::uint32_t n) {
    if (n > capacity()) Grow(n);
  }
  // Exchanges the elements and the storage of the two sequences: the slots
  // in place are copied, an array on the heap changes hands.
  void swap(RingDeque& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  ItemPosition begin() const { return ItemPosition{slots(), mask_, head_}; }
  ItemPosition end() const { return ItemPosition{slots(), mask_, head_ + size_}; }

 private:
  // The first slots are in place: a keyed run keeps windows by the
  // million, most holding an item or two, and an array of two on the heap
  // would cost twice its size again. A longer sequence doubles its way up
  // in a few steps.
  static constexpr std::uint32_t kInlineCapacity = 2;
  static constexpr std::uint32_t kMaxCapacity = 1u << 31;

  std::uint32_t capacity() const { return mask_ + 1; }
  bool OnHeap() const { return mask_ >= kInlineCapacity; }
  ATDD** slots() { return OnHeap() ? store_.heap : store_.in_place; }
  ATDD* const* slots() const { return OnHeap() ? store_.heap : store_.in_place; }

  void Grow(std::uint32_t needed) {
    std::uint32_t capacity = this->capacity();
    while (capacity < needed) {
      if (capacity > kMaxCapacity / 2) throw std::bad_alloc();
      capacity *= 2;
    }
    auto* slots = static_cast<ATDD**>(::operator new(capacity * sizeof(ATDD*)));
    ATDD** from = this->slots();
    for (std::uint32_t i = 0; i < size_; ++i) slots[i] = from[(head_ + i) & mask_];
    if (OnHeap()) ::operator delete(store_.heap);
    store_.heap = slots;
    mask_ = capacity - 1;
    head_ = 0;
  }

  // in_place while the capacity is kInlineCapacity, else heap.
  union Store {
    ATDD* in_place[kInlineCapacity];
    ATDD** heap;
  } store_{};
  std::uint32_t mask_ = kInlineCapacity - 1;  // the capacity minus one
  std::uint32_t head_ = 0;                    // ring index of the front element, modulo 2^32
  std::uint32_t size_ = 0;
};

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_RING_DEQUE_H_
