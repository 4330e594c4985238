// The aggregate of a set-aware manager: an item (time, values, set flags)
// that also carries its manager's tallies, one per element, so that the
// manager itself keeps no state and finds them without a lookup.
#ifndef TDD_SRC_AGGREGATION_SET_AGGREGATE_H_
#define TDD_SRC_AGGREGATION_SET_AGGREGATE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "base/counting.h"
#include "item/ctdd.h"
#include "tdd/item.h"
#include "tdd/types.h"

namespace tdd::sets {

template <class Tally>
class SetAggregate final : public ATDD {
 public:
  // A new aggregate of length elements, all 0.0 and not set, at time 0.0,
  // whose tallies hold nothing; null when length is negative or the memory
  // cannot be obtained. What the instance counter throws passes. The
  // tallies, values and flags live in one block with the aggregate.
  static SetAggregate* Create(int length) {
    if (length < 0 || static_cast<std::size_t>(length) > kMaxLength) return nullptr;
    void* block = ::operator new(BlockSize(length), std::nothrow);
    if (block == nullptr) return nullptr;
    try {
      return new (block) SetAggregate(length);
    } catch (...) {
      ::operator delete(block);
      throw;
    }
  }
  // The aggregate and its block end together.
  void operator delete(SetAggregate* aggregate, std::destroying_delete_t) {
    aggregate->~SetAggregate();
    ::operator delete(static_cast<void*>(aggregate));
  }

  // A module item equal to this aggregate (time, values, set flags) without
  // the tallies: what a window below receives holds no tally of its
  // parent's. Null when the memory cannot be obtained.
  NotifyData* Clone() override {
    CTDD* copy = CTDD::Create(extent_.count, time_);
    if (copy == nullptr) return nullptr;
    copy->CopyFrom(*this);
    for (int i = 0; i < extent_.count; ++i) {
      if (Flags()[i]) copy->SetValue(i, Values()[i]);
    }
    return copy;
  }
  int Release() override {
    delete this;
    return kTddOk;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return time_; }
  void SetTime(double t) override { time_ = t; }
  int GetCount() override { return extent_.count; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int i) override { return Flags()[i]; }
  double GetValue(int i) override { return Values()[i]; }
  void SetValue(int i, double v) override {
    Values()[i] = v;
    Flags()[i] = true;
  }
  // As the module's items do: other's count (at most the length), time and
  // values, not its flags. The tallies stay: the manager's next update
  // writes every element from them again.
  ATDD& CopyFrom(const ATDD& other) override {
    ATDD& source = const_cast<ATDD&>(other);
    int n = source.GetCount();
    if (n > extent_.length) n = extent_.length;
    if (n < 0) n = 0;
    extent_.count = n;
    time_ = source.GetTime();
    double* const values = Values();
    for (int i = 0; i < n; ++i) values[i] = source.GetValue(i);
    return *this;
  }

  // Whether the aggregate has one element and uses it: both in one
  // comparison, for the usual update.
  bool OneOfOne() const {
    return std::bit_cast<std::uint64_t>(extent_) == std::bit_cast<std::uint64_t>(Extent{1, 1});
  }
  // SetValue(0, v) of an aggregate that is OneOfOne, its places found
  // without arithmetic.
  void SetOnlyValue(double v) {
    *std::launder(static_cast<double*>(At(ValuesAt(1)))) = v;
    *std::launder(static_cast<bool*>(At(FlagsAt(1)))) = true;
  }

  int length() const { return extent_.length; }
  Tally& tally(int i) { return Tallies()[i]; }
  // The elements the tallies were last brought up to date for, or -1 when
  // they must be rebuilt from the window's items; and the items they count.
  int tallied() const { return tallied_; }
  int held() const { return held_; }
  void set_tallied(int elements, int held) {
    tallied_ = elements;
    held_ = held;
  }
  // What a saved aggregate held: its count (at most the length) and time,
  // then each value and set flag.
  void Load(int count, double time) {
    extent_.count = count;
    time_ = time;
  }
  void LoadValue(int i, double v) { Values()[i] = v; }
  void LoadFlag(int i, bool set) { Flags()[i] = set; }

 private:
  // The largest length whose block size a std::size_t holds.
  static constexpr std::size_t kMaxLength =
      (std::numeric_limits<std::size_t>::max() - sizeof(SetAggregate) - alignof(Tally)) /
      (sizeof(Tally) + sizeof(double) + sizeof(bool) + alignof(double));

  // The aggregate, then its tallies, values and flags, each aligned.
  static std::size_t TalliesAt() { return RoundUp(sizeof(SetAggregate), alignof(Tally)); }
  static std::size_t ValuesAt(int length) {
    return RoundUp(TalliesAt() + sizeof(Tally) * static_cast<std::size_t>(length), alignof(double));
  }
  static std::size_t FlagsAt(int length) {
    return ValuesAt(length) + sizeof(double) * static_cast<std::size_t>(length);
  }
  static std::size_t BlockSize(int length) {
    return FlagsAt(length) + sizeof(bool) * static_cast<std::size_t>(length);
  }
  static constexpr std::size_t RoundUp(std::size_t n, std::size_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
  }

  explicit SetAggregate(int length)
      : RefCount(kSetAggregateName), extent_{length, length}, tallied_(length) {
    static_assert(std::is_nothrow_default_constructible_v<Tally>);
    const auto n = static_cast<std::size_t>(length);
    new (At(ValuesAt(length))) double[n]();
    new (At(FlagsAt(length))) bool[n]();
    for (int i = 0; i < length; ++i) new (At(TalliesAt() + sizeof(Tally) * i)) Tally();
  }
  ~SetAggregate() override {
    for (int i = extent_.length; i > 0; --i) Tallies()[i - 1].~Tally();
  }
  void* At(std::size_t offset) { return reinterpret_cast<unsigned char*>(this) + offset; }
  // Where the arrays lie follows from the length: no pointer of the
  // aggregate's own to them, which would be kept once for every aggregate.
  Tally* Tallies() { return std::launder(static_cast<Tally*>(At(TalliesAt()))); }
  double* Values() { return std::launder(static_cast<double*>(At(ValuesAt(extent_.length)))); }
  bool* Flags() { return std::launder(static_cast<bool*>(At(FlagsAt(extent_.length)))); }

  // The length the arrays were made with (never changes), and the elements
  // in use (only CopyFrom lowers it).
  struct Extent {
    std::int32_t length;
    std::int32_t count;
  };
  Extent extent_;
  double time_ = 0.0;
  int tallied_;
  int held_ = 0;
};

}  // namespace tdd::sets

#endif  // TDD_SRC_AGGREGATION_SET_AGGREGATE_H_
