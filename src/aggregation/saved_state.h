// The bytes of a chain's saved state, and what a manager of the module
// contributes to them. Every number is written little-endian whatever the
// machine, doubles by their IEEE 754 bit pattern, so that a state moves
// between machines and back bit for bit.
#ifndef TDD_SRC_AGGREGATION_SAVED_STATE_H_
#define TDD_SRC_AGGREGATION_SAVED_STATE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tdd/aggregation.h"
#include "tdd/item.h"

namespace tdd {

// Little-endian loads and stores at any address, one memory access each on
// a little-endian machine.
inline void StoreU32(unsigned char* at, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
inline void StoreU64(unsigned char* at, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
inline void StoreF64(unsigned char* at, double v) { StoreU64(at, std::bit_cast<std::uint64_t>(v)); }
inline std::uint32_t LoadU32(const unsigned char* at) {
  std::uint32_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, 4);
  } else {
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  }
  return v;
}
inline std::uint64_t LoadU64(const unsigned char* at) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, 8);
  } else {
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  return v;
}
inline double LoadF64(const unsigned char* at) { return std::bit_cast<double>(LoadU64(at)); }

// Appends to a caller's buffer of a fixed capacity. With no buffer it only
// counts, so that one walk gives the size and a second the bytes. Writing
// past the capacity writes nothing more and marks the writer failed.
class StateWriter {
 public:
  StateWriter() = default;  // counts only
  StateWriter(unsigned char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void U8(std::uint8_t v) { Bytes(&v, 1); }
  void U32(std::uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes(b, 4);
  }
  void U64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes(b, 8);
  }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void F64(double v) { U64(std::bit_cast<std::uint64_t>(v)); }
  void Bytes(const void* data, std::size_t n) {
    if (buffer_ != nullptr) {
      if (failed_ || n > capacity_ - size_) {
        failed_ = true;
        return;
      }
      std::memcpy(buffer_ + size_, data, n);
    }
    size_ += n;
  }

  // The next n bytes, for the caller to fill at once: null when the writer
  // only counts (the n bytes are counted) or has no room for them (it is
  // then failed).
  unsigned char* Claim(std::size_t n) {
    if (buffer_ == nullptr) {
      size_ += n;
      return nullptr;
    }
    if (failed_ || n > capacity_ - size_) {
      failed_ = true;
      return nullptr;
    }
    unsigned char* at = buffer_ + size_;
    size_ += n;
    return at;
  }
  bool counting() const { return buffer_ == nullptr; }

  // For a caller that writes a run of records through a cursor of its own,
  // then tells Advance how many bytes it wrote (at most room()): where the
  // next bytes go, null while only counting or once failed, and how many
  // fit, none once failed.
  unsigned char* cursor() const {
    return buffer_ == nullptr || failed_ ? nullptr : buffer_ + size_;
  }
  std::size_t room() const {
    if (buffer_ == nullptr) return std::numeric_limits<std::size_t>::max() - size_;
    return failed_ ? 0 : capacity_ - size_;
  }
  void Advance(std::size_t n) { size_ += n; }

  std::size_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  unsigned char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool failed_ = false;
};

// Reads what a StateWriter wrote. A read past the end, or a count that the
// bytes left cannot hold, fails the reader for good and answers zeros, so a
// parser checks failed() once at the end of a part instead of after every
// read, and never allocates more than the bytes could describe.
class StateReader {
 public:
  StateReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  std::uint8_t U8() {
    std::uint8_t v = 0;
    Bytes(&v, 1);
    return v;
  }
  std::uint32_t U32() {
    unsigned char b[4] = {};
    Bytes(b, 4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
  }
  std::uint64_t U64() {
    unsigned char b[8] = {};
    Bytes(b, 8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
  }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  double F64() { return std::bit_cast<double>(U64()); }
  void Bytes(void* out, std::size_t n) {
    if (failed_ || n > size_ - offset_) {
      failed_ = true;
      std::memset(out, 0, n);
      return;
    }
    std::memcpy(out, data_ + offset_, n);
    offset_ += n;
  }
  // A count of records of at least min_record_bytes each that follows: the
  // reader fails when the bytes left cannot hold that many, so a hostile
  // count cannot make the caller reserve more than the input's size.
  std::uint32_t Count(std::size_t min_record_bytes) {
    const std::uint32_t n = U32();
    if (min_record_bytes > 0 && n > (size_ - offset_) / min_record_bytes) Fail();
    return failed_ ? 0 : n;
  }
  // The bytes left, read in place without taking them.
  const unsigned char* Peek() const { return data_ + offset_; }
  // The next n bytes, read in place: null, with the reader failed, when
  // fewer are left.
  const unsigned char* Take(std::size_t n) {
    if (failed_ || n > size_ - offset_) {
      failed_ = true;
      return nullptr;
    }
    const unsigned char* at = data_ + offset_;
    offset_ += n;
    return at;
  }
  void Fail() { failed_ = true; }

  bool failed() const { return failed_; }
  std::size_t left() const { return size_ - offset_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

// A manager that the module made (the default manager and those of the
// manager factory): its aggregates, tallies included, can be saved and made
// again. A window whose manager is not one of these cannot be saved.
class ModuleManager : public ATDDMan {
 public:
  // Appends /*in*/ aggregate (made by this manager's CreateAggregate) to out:
  // its time, values, set flags and whatever tally the manager keeps in it.
  // [writer thread]
  virtual void SaveAggregate(ATDD* aggregate, StateWriter& out) = 0;
  // A new aggregate, as CreateAggregate would make, holding what
  // SaveAggregate wrote, owned by the caller; null when the bytes are not
  // such an aggregate (in is then failed) or the memory cannot be had.
  // Allocates no more than the bytes read can describe. [writer thread]
  virtual ATDD* RestoreAggregate(StateReader& in) = 0;
};

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_SAVED_STATE_H_
