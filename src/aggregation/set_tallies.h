// The tallies behind the module's set-aware managers (set_manager.h): each
// keeps the values that the held items have for one element and answers one
// aggregation of them, and writes and reads itself for a saved state.
#ifndef TDD_SRC_AGGREGATION_SET_TALLIES_H_
#define TDD_SRC_AGGREGATION_SET_TALLIES_H_

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "aggregation/saved_state.h"

// For the few small functions of every update that the compiler would
// otherwise call: one fold is a handful of operations.
#if defined(__GNUC__)
#define TDD_SETS_INLINE [[gnu::always_inline]] inline
#else
#define TDD_SETS_INLINE inline
#endif

// For the rare paths that an inline one hands its call to as it stands:
// kept out of line with the caller's very arguments, so that the handing
// on is a jump.
#if defined(__GNUC__) && !defined(__clang__)
#define TDD_SETS_OUT_OF_LINE [[gnu::noipa]]
#elif defined(__GNUC__)
#define TDD_SETS_OUT_OF_LINE [[gnu::noinline]]
#else
#define TDD_SETS_OUT_OF_LINE
#endif

namespace tdd::sets {

// Reserve, so that pushes after a successful Reserve cannot fail.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether a push needs no Reserve.
  TDD_SETS_INLINE bool HasRoom() const { return size_ < capacity_; }
  T& front() { return slots_[head_]; }
  T& back() { return slots_[(head_ + size_ - 1) & (capacity_ - 1)]; }
  T& operator[](std::size_t n) { return slots_[(head_ + n) & (capacity_ - 1)]; }

  // Room for n values; throws std::bad_alloc and changes nothing when the
  // memory cannot be had.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t capacity = capacity_ == 0 ? 8 : capacity_;
    while (capacity < n) capacity *= 2;
    std::unique_ptr<T[]> slots(new T[capacity]);
    for (std::size_t k = 0; k < size_; ++k) slots[k] = std::move((*this)[k]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }
  // Within the reserved room only.
  void push_back(T value) {
    slots_[(head_ + size_) & (capacity_ - 1)] = std::move(value);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void pop_back() { --size_; }
  void clear() { head_ = size_ = 0; }

 private:
  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Every tally below keeps the values that the held items have for one
// element and answers one aggregation of them. Take always removes the
// oldest value, which is how a window lets items go: from the back, in the
// order they arrived. Reserve(v) may throw std::bad_alloc and leaves the
// tally as it was; after it, Put(v) cannot fail (kAllocates says whether
// Reserve ever does anything, so that an update skips it, and MayReserve
// whether it may now, so that an update skips the value). Stale answers whether the tally
// must be rebuilt from the held items before its answer is right again;
// Clear forgets everything, and Restart forgets the values but may keep what
// it learnt from them for the next fill.

// A compensated sum (Neumaier's), which stays exact to the last bit over
// long streams of additions and removals.
struct CompensatedSum {
  double sum = 0.0;
  double compensation = 0.0;

  void Add(double v) {
    const double next = sum + v;
    compensation += std::fabs(sum) >= std::fabs(v) ? (sum - next) + v : (v - next) + sum;
    sum = next;
  }
  double Value() const { return sum + compensation; }
  bool Finite() const { return std::isfinite(sum) && std::isfinite(compensation); }
};

inline void SaveSum(const CompensatedSum& sum, StateWriter& out) {
  out.F64(sum.sum);
  out.F64(sum.compensation);
}
inline CompensatedSum RestoreSum(StateReader& in) {
  CompensatedSum sum;
  sum.sum = in.F64();
  sum.compensation = in.F64();
  return sum;
}

// The bands of SumTally, by biased exponent e (the eleven bits above the
// fraction): band b holds e from 64b - 32 to 64b + 31, except that band 0
// starts at e = 0 (the subnormals) and band 31 reaches e = 2046, so that
// band 16, [2^-31, 2^33), holds the ordinary magnitudes either side of 1.
// down[b] = 2^(1023 - low) scales the band's lowest exponent low to 2^0 and
// up[b] back: every value of a band is then in [2^-51, 2^96) (only band 31
// reaches past 2^64, only the subnormals of band 0 below 1). Each is a
// double exactly (up[0] = 2^-1023 a subnormal).
struct BandScale {
  double up[32];
  double down[32];
  static constexpr double Pow2(int k) {
    double r = 1.0;
    for (; k > 0; --k) r *= 2.0;
    for (; k < 0; ++k) r *= 0.5;
    return r;
  }
  static constexpr int Low(int b) { return b == 0 ? 0 : 64 * b - 32; }
  constexpr BandScale() : up(), down() {
    for (int b = 0; b < 32; ++b) {
      up[b] = Pow2(Low(b) - 1023);
      down[b] = Pow2(1023 - Low(b));
    }
  }
};
inline constexpr BandScale kBandScale{};

// The biased exponent of v: 0 for zeros and subnormals, 2047 for
// infinities and NaNs.
TDD_SETS_INLINE unsigned ExponentOf(double v) {
  return static_cast<unsigned>(std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ffu;
}

// The number of values and their sum, exact under removals whatever their
// magnitudes. Values are summed in bands of about 64 binary orders of
// magnitude (BandScale), each band a compensated sum of its values scaled
// into [2^-51, 2^96): fewer than 2^63 of them sum below 2^159, so no band
// overflows, and their roundings are far above the subnormals, so none is
// lost to underflow; the rounding of huge values never swallows small ones,
// which sit in bands of their own. A band whose values have all left starts
// again from an exact zero. The bands are added, the smallest first, only
// for the answer: a sum beyond the largest double is an infinity, and a mean
// stays finite whenever the values' mean is. Infinite values are counted
// apart: the sum is then an infinity of their sign, or a NaN (no value) with
// both signs. Every change costs O(1).
//
// A window's values rarely span more than one band, so the tally keeps one
// band of its own and moves everything to a spill block, a table of all 32
// bands with the infinities' and the zeros' counts, only when a second band
// or an infinity gets values, or more zeros than its own count of them
// holds (Reserve makes that room). The counts are 32-bit: a window holds at
// most as many items as an int counts. While one band alone holds values
// and there is no spill block, the tally is "lone" (unless the band is 0 or
// 31, the subnormals and the largest magnitudes, whose exponents would need
// more tests): a value of that band is summed, and the answer given, in a
// few inline operations, and everything else goes out of line.
// Where a band is kept, and which path sums it, changes none of its sums.
class SumTally {
 public:
  static constexpr bool kAllocates = true;  // in Reserve
  SumTally() = default;
  SumTally(SumTally&&) = default;
  SumTally& operator=(SumTally&&) = default;

  // Room for Put(v); throws std::bad_alloc, with nothing changed, when v
  // needs the spill block and it cannot be had.
  TDD_SETS_INLINE bool MayReserve() const { return spill_ == nullptr; }
  TDD_SETS_INLINE void Reserve(double v) {
    if (MayReserve() && !Holds(v)) Spill();
  }
  TDD_SETS_INLINE void Put(double v) {
    if (LonePuts(v)) {
      PutLone(v);
    } else {
      PutOther(v);  // throws, changing nothing, unless reserved
    }
  }
  TDD_SETS_INLINE void Take(double v) {
    if (LoneTakes(v)) {
      TakeLone(v);
    } else {
      TakeOther(v);
    }
  }

  // The inline path of a lone tally, for a manager's usual update. Lone:
  // whether the tally is lone. LonePuts(v): whether it is and v is a
  // finite non-zero value of its band, which PutLone(v) then puts;
  // LoneTakes(v): whether TakeLone(v) may take v and leave it lone. Both
  // answer the band's sum after the change, LoneSum() the band's sum now,
  // and LoneTotal(n, sum) is then Total(n) of the lone tally: the sum
  // passes in a register rather than through the memory just written.
  TDD_SETS_INLINE bool Lone() const { return Code() < kBands; }
  // Band (e + 32) / 64 for every exponent, without band 31's clamp: zeros,
  // subnormals (band 0), infinities and NaNs (32) never match a lone band,
  // nor any code that is not one.
  TDD_SETS_INLINE bool LonePuts(double v) const { return (ExponentOf(v) + 32) >> 6 == Code(); }
  TDD_SETS_INLINE bool LoneTakes(double v) const { return LonePuts(v) && OwnCount() > 1; }
  TDD_SETS_INLINE double PutLone(double v) {
    ++count_;
    return AddLone(v * kBandScale.down[Code()]);
  }
  TDD_SETS_INLINE double TakeLone(double v) {
    --count_;
    return AddLone(-(v * kBandScale.down[Code()]));
  }
  TDD_SETS_INLINE double LoneSum() const { return own_sum_.Value(); }
  // The very operations of Banded for one band, whose compensation can
  // only stay an exact zero: 0.0 + first is what Banded's sum of that one
  // band gives, a -0.0 turned to 0.0 and any other double unchanged.
  TDD_SETS_INLINE double LoneTotal(double n, double sum) const {
    return 0.0 + sum / n * kBandScale.up[Code()];
  }

  void Clear() { *this = SumTally(); }
  void Restart() { Clear(); }
  bool Stale() const { return false; }

  std::int64_t count() const { return count_; }
  TDD_SETS_INLINE double Sum() const { return Total(1.0); }
  TDD_SETS_INLINE double Mean() const { return Total(static_cast<double>(count_)); }

  // The bands in use, the lowest first, wherever they are kept: a tally
  // with its own band and one with the spill block write the same bytes.
  void Save(StateWriter& out) const {
    out.I64(count_);
    out.I64(spill_ != nullptr ? spill_->above : 0);
    out.I64(spill_ != nullptr ? spill_->below : 0);
    const std::uint32_t used = Used();
    out.U32(used);
    for (std::uint32_t left = used; left != 0; left &= left - 1) {
      const int b = LowestBit(left);
      SaveSum(SumOf(b), out);
      out.I64(CountOf(b));
    }
  }
  // Into a cleared tally; false for bytes that no tally writes: counts that
  // do not add up or that no window holds, or a band in use that counts
  // nothing. Throws std::bad_alloc when the values need the spill block
  // and it cannot be had.
  bool Restore(StateReader& in) {
    const std::int64_t count = in.I64();
    const std::int64_t above = in.I64();
    const std::int64_t below = in.I64();
    const std::uint32_t used = in.U32();
    if (in.failed() || count < 0 || count > kMaxCount || above < 0 || below < 0 || above > count ||
        below > count - above) {
      return false;
    }
    if (above > 0 || below > 0 || (used & (used - 1)) != 0) Spill();
    std::int64_t zeros = count - above - below;
    for (std::uint32_t left = used; left != 0; left &= left - 1) {
      const int b = LowestBit(left);
      const CompensatedSum sum = RestoreSum(in);
      const std::int64_t held = in.I64();
      if (in.failed() || held <= 0 || held > zeros) return false;
      zeros -= held;
      if (spill_ == nullptr) {
        own_sum_ = sum;
        own_ = Code(b);
      } else {
        spill_->bands[b] = Band{sum, static_cast<std::int32_t>(held)};
        spill_->used |= 1u << b;
      }
    }
    if (spill_ == nullptr && zeros > kMaxOwnZeros) {
      // More zeros than the own count holds: the band's values alone are
      // what Spill moves.
      count_ = static_cast<std::int32_t>(count - zeros);
      Spill();
    }
    count_ = static_cast<std::int32_t>(count);
    if (spill_ == nullptr) {
      own_ |= static_cast<std::uint32_t>(zeros) << 8;
    } else {
      spill_->above = static_cast<std::int32_t>(above);
      spill_->below = static_cast<std::int32_t>(below);
      spill_->zeros = static_cast<std::int32_t>(zeros);
    }
    return true;
  }

 private:
  struct Band {
    CompensatedSum sum;
    std::int32_t count = 0;
  };
  // Everything, once the tally's own band is not enough.
  struct SpillBlock {
    std::int32_t above = 0;  // values that are +infinity
    std::int32_t below = 0;  // values that are -infinity
    std::int32_t zeros = 0;
    std::uint32_t used = 0;  // bit b: band b holds values
    Band bands[32];
  };
  static constexpr int kBands = 32;
  static constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
  // own_'s low byte without a spill block: the lone band (1 to 30); band 0
  // or 31 in use, kOwnEdge | b; or kOwnEmpty. With one, kSpilled. Only a
  // lone band's code is below 32, and no exponent's band is above 32. The
  // 24 bits above it count the zeros held while there is no spill block.
  static constexpr std::uint32_t kOwnEdge = 0x40;
  static constexpr std::uint32_t kOwnEmpty = 0xfe;
  static constexpr std::uint32_t kSpilled = 0xff;
  static constexpr std::int64_t kMaxOwnZeros = (1 << 24) - 1;

  static int BandOf(double v) {
    const unsigned e = ExponentOf(v);
    return e >= 1952 ? 31 : static_cast<int>((e + 32) >> 6);
  }
  // The code of band b in the tally's own storage.
  static std::uint32_t Code(int b) {
    return b == 0 || b == kBands - 1 ? kOwnEdge | static_cast<std::uint32_t>(b)
                                     : static_cast<std::uint32_t>(b);
  }
  TDD_SETS_INLINE std::uint32_t Code() const { return own_ & 0xffu; }
  // Without a spill block: the zeros held, the band in use (or -1), and
  // the values of that band.
  std::int32_t OwnZeros() const { return static_cast<std::int32_t>(own_ >> 8); }
  int OwnBand() const {
    const std::uint32_t code = Code();
    return code == kOwnEmpty ? -1 : static_cast<int>(code & (kBands - 1));
  }
  TDD_SETS_INLINE std::int32_t OwnCount() const {
    return count_ - static_cast<std::int32_t>(own_ >> 8);
  }
  std::uint32_t Used() const {
    if (spill_ != nullptr) return spill_->used;
    return OwnBand() < 0 ? 0 : 1u << OwnBand();
  }
  // Whether Put(v) needs no spill block that is not there yet: v is a zero
  // that the own count of zeros holds, or a finite value of the band in
  // use, or of the first band to be used.
  bool Holds(double v) const {
    if (v == 0.0) return OwnZeros() < kMaxOwnZeros;
    if (std::isinf(v)) return false;
    return OwnBand() < 0 || OwnBand() == BandOf(v);
  }
  const CompensatedSum& SumOf(int b) const {
    return spill_ == nullptr ? own_sum_ : spill_->bands[b].sum;
  }
  std::int32_t CountOf(int b) const {
    return spill_ == nullptr ? OwnCount() : spill_->bands[b].count;
  }

  // The values that are not a finite non-zero value of the lone band.
  [[gnu::noinline]] void PutOther(double v) {
    if (spill_ == nullptr) {
      if (v == 0.0 && OwnZeros() < kMaxOwnZeros) {
        ++count_;
        own_ += 1u << 8;
        return;
      }
      const int b = std::isinf(v) || v == 0.0 ? -1 : BandOf(v);
      if (b >= 0 && OwnBand() < 0) {
        ++count_;
        own_ = (own_ & ~0xffu) | Code(b);
        own_sum_.Add(v * kBandScale.down[b]);
        return;
      }
      if (b < 0 || b != OwnBand()) Spill();
    }
    if (spill_ == nullptr) {  // a value of the band in use, not lone
      ++count_;
      own_sum_.Add(v * kBandScale.down[OwnBand()]);
      return;
    }
    ++count_;
    if (std::isinf(v)) {
      ++(v > 0 ? spill_->above : spill_->below);
    } else if (v == 0.0) {
      ++spill_->zeros;
    } else {
      const int b = BandOf(v);
      spill_->used |= 1u << b;
      Band& band = spill_->bands[b];
      ++band.count;
      band.sum.Add(v * kBandScale.down[b]);
    }
  }
  // A value that was never put is left alone.
  [[gnu::noinline]] void TakeOther(double v) {
    if (spill_ == nullptr) {
      if (v == 0.0) {
        if (OwnZeros() == 0) return;
        --count_;
        own_ -= 1u << 8;
        return;
      }
      if (std::isinf(v) || BandOf(v) != OwnBand()) return;
      const int b = OwnBand();
      --count_;
      if (OwnCount() == 0) {
        // An exact zero again, for the band's next values.
        own_sum_ = CompensatedSum();
        own_ = (own_ & ~0xffu) | kOwnEmpty;
      } else {
        own_sum_.Add(-(v * kBandScale.down[b]));
      }
      return;
    }
    if (std::isinf(v)) {
      std::int32_t& infinities = v > 0 ? spill_->above : spill_->below;
      if (infinities == 0) return;
      --infinities;
    } else if (v == 0.0) {
      if (spill_->zeros == 0) return;
      --spill_->zeros;
    } else {
      const int b = BandOf(v);
      if ((spill_->used >> b & 1) == 0) return;
      Band& band = spill_->bands[b];
      if (--band.count == 0) {
        band = Band();
        spill_->used &= ~(1u << b);
      } else {
        band.sum.Add(-(v * kBandScale.down[b]));
      }
    }
    --count_;
  }
  // Moves the band in use, if any, and the zeros into a new spill block;
  // throws std::bad_alloc, with nothing changed, when it cannot be had.
  [[gnu::noinline]] void Spill() {
    std::unique_ptr<SpillBlock> spill(new SpillBlock());
    const int b = OwnBand();
    if (b >= 0) {
      spill->bands[b] = Band{own_sum_, OwnCount()};
      spill->used = 1u << b;
    }
    spill->zeros = OwnZeros();
    own_sum_ = CompensatedSum();
    own_ = kSpilled;
    spill_ = std::move(spill);
  }
  // The sum divided by n; the lone answer, the usual one, inline.
  TDD_SETS_INLINE double Total(double n) const {
    return Lone() ? LoneTotal(n, LoneSum()) : Banded(n);
  }
  // Adds x to the lone band's sum, worked on in registers; its Value().
  TDD_SETS_INLINE double AddLone(double x) {
    CompensatedSum sum = own_sum_;
    sum.Add(x);
    own_sum_ = sum;
    return sum.Value();
  }
  // Each band divided, then scaled back and added, the lowest first.
  [[gnu::noinline]] double Banded(double n) const {
    if (spill_ != nullptr && (spill_->above > 0 || spill_->below > 0)) {
      if (spill_->above > 0 && spill_->below > 0) return std::numeric_limits<double>::quiet_NaN();
      return spill_->above > 0 ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity();
    }
    CompensatedSum total;
    for (std::uint32_t left = Used(); left != 0; left &= left - 1) {
      const int b = LowestBit(left);
      total.Add(SumOf(b).Value() / n * kBandScale.up[b]);
    }
    return total.Finite() ? total.Value() : total.sum;
  }
  // The index of the lowest bit set in a word that is not 0: the bands in
  // use are visited without stepping through the empty ones below them.
  static int LowestBit(std::uint32_t word) {
#if defined(__GNUC__)
    return __builtin_ctz(word);
#else
    return std::countr_zero(word);
#endif
  }

  CompensatedSum own_sum_;             // the band in use while there is no spill block
  std::int32_t count_ = 0;             // every value, zeros and infinities too
  std::uint32_t own_ = kOwnEmpty;      // the band's code and the zeros (above)
  std::unique_ptr<SpillBlock> spill_;  // every band, once one of its own was not enough
};

// How many values are held. Never stale.
class CountTally {
 public:
  static constexpr bool kAllocates = false;  // in Reserve
  bool MayReserve() const { return false; }
  void Reserve(double) {}
  void Put(double) { ++count_; }
  void Take(double) {
    if (count_ > 0) --count_;
  }
  void Clear() { count_ = 0; }
  void Restart() { Clear(); }
  bool Stale() const { return false; }
  std::int64_t count() const { return count_; }

  void Save(StateWriter& out) const { out.I64(count_); }
  // Into a cleared tally; false for a negative count.
  bool Restore(StateReader& in) {
    count_ = in.I64();
    return !in.failed() && count_ >= 0;
  }

 private:
  std::int64_t count_ = 0;
};

// The sample variance (one degree of freedom) from compensated sums of the
// values' distances to a shift, a value near their mean: the distances are
// small where the values are large and close together, so their squares
// lose nothing to cancellation. When the mean has moved further than a
// standard deviation and a half from the shift, when squares far larger
// than those held now have passed through the sums (their rounding could
// outweigh the variance), or when a sum is no longer finite, the tally asks
// to be rebuilt, centred on the mean; a window that drifts steadily pays
// that about once per window of items.
//
// Values so far apart that their squared distances overflow (more than
// about 1.3e154) are summed scaled by a power of two, 2^-scale, chosen at
// the rebuild from the largest magnitude seen, so that no square of any
// distance can overflow; scaling by a power of two changes no digit. The
// standard deviation is then finite whenever the true one is; a variance
// beyond the largest double is an infinity. While the sums are finite the
// scale stays 1. Infinite values are counted apart: while one is held the
// variance is a NaN (no value).
class VarianceTally {
 public:
  static constexpr bool kAllocates = false;  // in Reserve
  bool MayReserve() const { return false; }
  void Reserve(double) {}
  void Put(double v) {
    if (std::isinf(v)) {
      ++infinite_;
      return;
    }
    if (finite_ == 0 && !centred_) SetShift(v);
    ++finite_;
    if (std::fabs(v) > largest_) largest_ = std::fabs(v);
    const double d = Distance(v);
    first_.Add(d);
    second_.Add(d * d);
    churn_ += d * d;
  }
  void Take(double v) {
    if (std::isinf(v)) {
      if (infinite_ > 0) --infinite_;
      return;
    }
    if (finite_ == 0) return;
    if (--finite_ == 0) {
      const std::int64_t infinite = infinite_;
      Clear();
      infinite_ = infinite;
      return;
    }
    const double d = Distance(v);
    first_.Add(-d);
    second_.Add(-(d * d));
    churn_ += d * d;
  }
  void Clear() { *this = VarianceTally(); }
  // The next fill takes its distances to the values' mean, at the scale the
  // sums had; without finite sums, to its first value, at a scale that the
  // largest value seen allows.
  void Restart() {
    const bool sound = finite_ > 0 && first_.Finite() && second_.Finite();
    const double mean =
        sound ? shift_ + std::ldexp(first_.Value() / static_cast<double>(finite_), scale_)
              : std::nan("");
    const int scale = sound ? scale_ : ScaleFor(largest_);
    Clear();
    scale_ = scale;
    down_ = std::ldexp(1.0, -scale);
    if (std::isfinite(mean)) {
      SetShift(mean);
      centred_ = true;
    }
  }
  bool Stale() const {
    if (finite_ < 2) return false;
    if (!first_.Finite() || !second_.Finite()) return true;
    const double n = static_cast<double>(finite_);
    const double eps = std::numeric_limits<double>::epsilon();
    const double offset = std::fabs(first_.Value() / n);
    const double slack = 8.0 * eps * std::fabs(scaled_shift_);
    const double variance = FiniteVariance();
    if (offset > 1.5 * std::sqrt(variance) + slack) return true;
    // A compensated sum is off by up to about eps^2 times what went through
    // it: squares far larger than those held now, which have left, can
    // leave an error that the variance no longer dwarfs.
    return 4.0 * eps * eps * churn_ > 1e-10 * variance * (n - 1.0) + n * slack * slack;
  }
  std::int64_t count() const { return finite_ + infinite_; }
  // Meaningful from two values on.
  double Variance() const {
    if (infinite_ > 0) return std::numeric_limits<double>::quiet_NaN();
    return std::ldexp(FiniteVariance(), 2 * scale_);
  }
  double StandardDeviation() const {
    if (infinite_ > 0) return std::numeric_limits<double>::quiet_NaN();
    return std::ldexp(std::sqrt(FiniteVariance()), scale_);
  }

  void Save(StateWriter& out) const {
    out.I64(finite_);
    out.I64(infinite_);
    out.F64(shift_);
    out.U8(centred_ ? 1 : 0);
    out.U32(static_cast<std::uint32_t>(scale_));
    SaveSum(first_, out);
    SaveSum(second_, out);
    out.F64(churn_);
    out.F64(largest_);
  }
  // Into a cleared tally; false for bytes that no tally writes.
  bool Restore(StateReader& in) {
    finite_ = in.I64();
    infinite_ = in.I64();
    const double shift = in.F64();
    const std::uint8_t centred = in.U8();
    const std::uint32_t scale = in.U32();
    first_ = RestoreSum(in);
    second_ = RestoreSum(in);
    churn_ = in.F64();
    largest_ = in.F64();
    if (in.failed() || finite_ < 0 || infinite_ < 0 || centred > 1 || scale > kMaxScale ||
        !std::isfinite(shift) || !(largest_ >= 0.0)) {
      return false;
    }
    scale_ = static_cast<int>(scale);
    down_ = std::ldexp(1.0, -scale_);
    SetShift(shift);
    centred_ = centred == 1;
    return true;
  }

 private:
  // The most a scale ever is: that of the largest double.
  static constexpr std::uint32_t kMaxScale = 1024;

  // Never negative, in units of 2^-2scale. Squared distances that overflow,
  // even about the first value held, mean a variance that does.
  double FiniteVariance() const {
    if (!first_.Finite() || !second_.Finite()) return std::numeric_limits<double>::infinity();
    const double n = static_cast<double>(finite_);
    const double s1 = first_.Value();
    const double v = (second_.Value() - s1 * (s1 / n)) / (n - 1.0);
    return v > 0.0 ? v : 0.0;
  }
  // Scaled exactly, unless a product falls below the normal range (values
  // that small next to those that set the scale add nothing to the sums).
  double Distance(double v) const { return v * down_ - scaled_shift_; }
  void SetShift(double shift) {
    shift_ = shift;
    scaled_shift_ = shift * down_;
  }
  // The smallest scale at which the distance between two values of at most
  // largest, times 2^-scale, is below 2^480: any number of such squares then
  // sums below the largest double.
  static int ScaleFor(double largest) {
    if (!(largest > 0x1p478) || !std::isfinite(largest)) return 0;
    return std::ilogb(largest) + 2 - 480;
  }

  std::int64_t finite_ = 0;    // values in the sums
  std::int64_t infinite_ = 0;  // infinite values, apart
  double shift_ = 0.0;
  double scaled_shift_ = 0.0;  // shift_ * down_
  int scale_ = 0;
  double down_ = 1.0;      // 2^-scale_
  bool centred_ = false;   // shift_ was set by Restart, not by the first value
  CompensatedSum first_;   // the sum of (v - shift) * down_
  CompensatedSum second_;  // the sum of their squares
  double churn_ = 0.0;     // the squares added and taken since the restart
  double largest_ = 0.0;   // the largest magnitude put since the restart
};

// The largest (Better = Greater) or smallest (Better = Less) value, from a
// monotonic ring of candidates: each value enters once and leaves once, so
// a change costs amortised O(1).
template <class Better>
class ExtremeTally {
 public:
  static constexpr bool kAllocates = true;  // in Reserve
  bool MayReserve() const { return true; }
  void Reserve(double) { candidates_.Reserve(candidates_.size() + 1); }
  void Put(double v) {
    while (!candidates_.empty() && !Better()(candidates_.back().value, v)) {
      candidates_.pop_back();
    }
    candidates_.push_back(Candidate{v, next_++});
  }
  void Take(double) {
    if (next_ == oldest_) return;
    if (!candidates_.empty() && candidates_.front().arrival == oldest_) candidates_.pop_front();
    ++oldest_;
  }
  void Clear() {
    candidates_.clear();
    next_ = oldest_ = 0;
  }
  void Restart() { Clear(); }
  bool Stale() const { return false; }
  std::int64_t count() const { return static_cast<std::int64_t>(next_ - oldest_); }
  double Extreme() { return candidates_.front().value; }

  void Save(StateWriter& out) {
    out.U64(next_);
    out.U64(oldest_);
    out.U32(static_cast<std::uint32_t>(candidates_.size()));
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      out.F64(candidates_[k].value);
      out.U64(candidates_[k].arrival);
    }
  }
  // Into a cleared tally; false for bytes that no tally writes: candidates
  // out of order, not each strictly worse than the one before, or missing
  // the newest value. Throws std::bad_alloc when the ring cannot be had.
  bool Restore(StateReader& in) {
    next_ = in.U64();
    oldest_ = in.U64();
    const std::uint32_t n = in.Count(16);
    if (in.failed() || oldest_ > next_ || (n == 0) != (next_ == oldest_)) return false;
    candidates_.Reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      const Candidate candidate{in.F64(), in.U64()};
      if (in.failed() || std::isnan(candidate.value) || candidate.arrival < oldest_ ||
          candidate.arrival >= next_) {
        return false;
      }
      if (!candidates_.empty() && (candidates_.back().arrival >= candidate.arrival ||
                                   !Better()(candidates_.back().value, candidate.value))) {
        return false;
      }
      candidates_.push_back(candidate);
    }
    return n == 0 || candidates_.back().arrival == next_ - 1;
  }

 private:
  struct Candidate {
    double value = 0.0;
    std::uint64_t arrival = 0;
  };
  Ring<Candidate> candidates_;  // arrival increasing, values strictly worse to the back
  std::uint64_t next_ = 0;      // the arrival number of the next value
  std::uint64_t oldest_ = 0;    // that of the oldest value held
};

// Doubles as unsigned integers in their order: -inf < ... < -0.0 < +0.0 <
// ... < +inf. Equal keys are equal bits, so a value taken out is the very
// value put in, and an order is one integer comparison. NaNs never enter.
TDD_SETS_INLINE std::uint64_t OrderKey(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
TDD_SETS_INLINE double FromOrderKey(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// A sorted multiset of keys in blocks of at most kBlock, each block sorted
// and none of its keys above the next block's first. A change moves the keys
// of one block and finds it by a binary search over the blocks' first keys,
// kept side by side: O(kBlock + log n) however many keys are held. The k-th
// key is found from a cursor, a block and the number of keys before it,
// which every change keeps exact and a look-up walks block by block: a
// quantile's rank moves by at most one per change, so that its look-up
// takes a step or none instead of a search. Up to kBlock keys are one sorted
// array, which grows by doubling. A full block splits in two halves; a block below a
// quarter full merges with a neighbour when the two fit in three quarters of
// one, and an empty one goes, so that the memory stays proportional to the
// keys held.
class OrderedKeys {
 public:
  static constexpr std::uint32_t kBlock = 32;

  OrderedKeys() = default;
  OrderedKeys(const OrderedKeys&) = delete;
  OrderedKeys& operator=(const OrderedKeys&) = delete;

  std::size_t size() const { return size_; }

  // Room for one Insert; throws std::bad_alloc and changes nothing when the
  // memory cannot be had.
  void Reserve() {
    if (blocks_.empty()) {
      Block first;
      first.keys.reset(new std::uint64_t[8]);
      first.capacity = 8;
      Grow(1);
      blocks_.push_back(std::move(first));
      firsts_.push_back(0);
      return;
    }
    // Only a lone block is smaller than kBlock: it grows by doubling.
    Block& block = blocks_[0];
    if (block.capacity < kBlock) {
      if (block.size < block.capacity) return;
      const std::uint32_t capacity = std::min(2 * block.capacity, kBlock);
      std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[capacity]);
      std::copy_n(block.keys.get(), block.size, keys.get());
      block.keys = std::move(keys);
      block.capacity = capacity;
      return;
    }
    // A removal between this and the Insert may send the key to a full
    // neighbour: with full-sized blocks a spare one is always at hand.
    if (spare_ == nullptr) spare_.reset(new std::uint64_t[kBlock]);
    Grow(blocks_.size() + 1);
  }
  // Whether Reserve has nothing to do.
  TDD_SETS_INLINE bool Ready() const {
    if (blocks_.empty()) return false;
    const Block& block = blocks_[0];
    if (block.capacity < kBlock) return block.size < block.capacity;
    return spare_ != nullptr && blocks_.size() < blocks_.capacity() &&
           blocks_.size() < firsts_.capacity();
  }
  // After a Reserve.
  void Insert(std::uint64_t key) {
    std::size_t b = BlockFor(key);
    if (blocks_[b].size == blocks_[b].capacity) {
      Split(b);
      b = BlockFor(key);
    }
    Block& block = blocks_[b];
    std::uint64_t* const keys = block.keys.get();
    std::uint64_t* const at = keys + Rank<true>(keys, block.size, key);
    std::copy_backward(at, keys + block.size, keys + block.size + 1);
    *at = key;
    ++block.size;
    firsts_[b] = keys[0];
    ++size_;
    if (b < cursor_) ++before_cursor_;
  }
  // One key equal to key, which is held.
  void Erase(std::uint64_t key) {
    const std::size_t b = BlockFor(key);
    Block& block = blocks_[b];
    std::uint64_t* const keys = block.keys.get();
    std::uint64_t* const at = keys + Rank<false>(keys, block.size, key);
    if (at == keys + block.size || *at != key) return;
    std::copy(at + 1, keys + block.size, at);
    --block.size;
    --size_;
    if (b < cursor_) --before_cursor_;
    if (block.size > 0) firsts_[b] = keys[0];
    if (blocks_.size() == 1) return;
    if (block.size == 0) {
      Remove(b);
    } else if (block.size < kBlock / 4) {
      const std::size_t low = b + 1 < blocks_.size() ? b : b - 1;
      if (blocks_[low].size + blocks_[low + 1].size <= kBlock / 4 * 3) Merge(low);
    }
  }
  // The k-th smallest key, k < size(), and the one after it (itself when
  // there is none). Moves the cursor to k's block.
  TDD_SETS_INLINE void Kth(std::size_t k, std::uint64_t* key, std::uint64_t* next) {
    while (k < before_cursor_) before_cursor_ -= blocks_[--cursor_].size;
    while (k - before_cursor_ >= blocks_[cursor_].size) before_cursor_ += blocks_[cursor_++].size;
    const std::size_t b = cursor_;
    const std::size_t rest = k - before_cursor_;
    const Block& block = blocks_[b];
    *key = block.keys[rest];
    if (rest + 1 < block.size) {
      *next = block.keys[rest + 1];
    } else {
      *next = b + 1 < blocks_.size() ? blocks_[b + 1].keys[0] : *key;
    }
  }
  // Keeps the first block's memory.
  void Clear() {
    if (blocks_.empty()) return;
    blocks_.resize(1);
    blocks_[0].size = 0;
    firsts_.resize(1);
    size_ = 0;
    cursor_ = 0;
    before_cursor_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<std::uint64_t[]> keys;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
  };

  // The number of block's size sorted keys that are at most key (kAtMost,
  // as upper_bound) or below it (as lower_bound): the last keys of the
  // groups of eight are counted, then the keys of the one group that holds
  // the answer. None of these comparisons waits on another, where each step
  // of a halving waits on the one before or, as a branch, goes wrong at
  // every other value of a stream that comes in no order.
  template <bool kAtMost>
  TDD_SETS_INLINE static std::size_t Rank(const std::uint64_t* keys, std::uint32_t size,
                                          std::uint64_t key) {
    const auto counts = [key](std::uint64_t k) -> std::size_t {
      return kAtMost ? (k <= key ? 1 : 0) : (k < key ? 1 : 0);
    };
    std::size_t groups = 0;  // the groups wholly counted
    for (std::uint32_t g = 8; g <= size; g += 8) groups += counts(keys[g - 1]);
    const std::size_t start = 8 * groups;
    const std::size_t end = std::min<std::size_t>(start + 8, size);
    std::size_t rank = start;
    for (std::size_t j = start; j < end; ++j) rank += counts(keys[j]);
    return rank;
  }
  // The last block whose first key is at most key, or the first block.
  std::size_t BlockFor(std::uint64_t key) const {
    if (firsts_.size() == 1) return 0;
    const auto after = std::upper_bound(firsts_.begin() + 1, firsts_.end(), key);
    return static_cast<std::size_t>(after - firsts_.begin()) - 1;
  }
  // Capacity for blocks blocks, doubling.
  void Grow(std::size_t blocks) {
    if (blocks <= blocks_.capacity() && blocks <= firsts_.capacity()) return;
    const std::size_t capacity = std::max<std::size_t>(2 * blocks_.capacity(), blocks);
    blocks_.reserve(capacity);
    firsts_.reserve(capacity);
  }
  // The upper half of full block b into the spare block, after b.
  void Split(std::size_t b) {
    Block upper;
    upper.keys = std::move(spare_);
    upper.capacity = kBlock;
    upper.size = kBlock / 2;
    std::copy_n(blocks_[b].keys.get() + kBlock / 2, kBlock / 2, upper.keys.get());
    blocks_[b].size = kBlock / 2;
    firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(b) + 1, upper.keys[0]);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
    if (cursor_ > b) ++cursor_;
  }
  // Block low + 1's keys appended to low's, and block low + 1 gone.
  void Merge(std::size_t low) {
    Block& into = blocks_[low];
    Block& from = blocks_[low + 1];
    if (cursor_ == low + 1) {
      cursor_ = low;
      before_cursor_ -= into.size;
    }
    std::copy_n(from.keys.get(), from.size, into.keys.get() + into.size);
    into.size += from.size;
    from.size = 0;
    firsts_[low] = into.keys[0];
    Remove(low + 1);
  }
  // Empty block b goes, one of several; its memory is the spare block
  // unless there is one. A cursor on it moves to the next block, or to the
  // one before when it was the last.
  void Remove(std::size_t b) {
    if (spare_ == nullptr && blocks_[b].capacity == kBlock) spare_ = std::move(blocks_[b].keys);
    if (cursor_ > b || (cursor_ == b && b + 1 == blocks_.size())) {
      --cursor_;
      if (cursor_ + 1 == b) before_cursor_ -= blocks_[cursor_].size;
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(b));
  }

  std::vector<Block> blocks_;
  std::vector<std::uint64_t> firsts_;       // each block's first key, for the search
  std::unique_ptr<std::uint64_t[]> spare_;  // kBlock keys for the next split
  std::size_t size_ = 0;
  std::size_t cursor_ = 0;         // a block
  std::size_t before_cursor_ = 0;  // the keys in the blocks before it
};

// The quantile q of the values held (0 <= q <= 1), interpolated linearly
// between the order statistics around position q (n - 1), from 0, as a data
// frame's default quantile is; the median is q = 0.5, the mean of the two
// middle values for an even number. The values are kept in order
// (OrderedKeys) and, in order of arrival, in a ring, which tells which one
// leaves: O(log n) to find it, plus moving the keys of one block.
class QuantileTally {
 public:
  static constexpr bool kAllocates = true;  // in Reserve
  QuantileTally() = default;
  QuantileTally(const QuantileTally&) = delete;
  QuantileTally& operator=(const QuantileTally&) = delete;

  TDD_SETS_INLINE bool MayReserve() const { return !arrivals_.HasRoom() || !values_.Ready(); }
  void Reserve(double) {
    arrivals_.Reserve(arrivals_.size() + 1);
    values_.Reserve();
  }
  void Put(double v) {
    const std::uint64_t key = OrderKey(v);
    arrivals_.push_back(key);
    values_.Insert(key);
    ++next_;
  }
  void Take(double) {
    if (arrivals_.empty()) return;
    values_.Erase(arrivals_.front());
    arrivals_.pop_front();
  }
  void Clear() {
    values_.Clear();
    arrivals_.clear();
    next_ = 0;
  }
  void Restart() { Clear(); }
  bool Stale() const { return false; }
  std::int64_t count() const { return static_cast<std::int64_t>(arrivals_.size()); }

  // Meaningful from one value on: a + (b - a) f for the neighbours a <= b
  // and the fraction f, as a data frame computes it, clamped to [a, b].
  // Equal neighbours give that value; at f = 0.5 it is the median's
  // a / 2 + b / 2; where b - a overflows, or a neighbour is infinite,
  // (1 - f) a + f b, which does not overflow and gives the infinity.
  // Not const: the look-up moves the keys' cursor.
  TDD_SETS_INLINE double Quantile(double q) {
    const double position = q * static_cast<double>(values_.size() - 1);
    const auto low = static_cast<std::size_t>(position);
    std::uint64_t low_key = 0;
    std::uint64_t high_key = 0;
    values_.Kth(low, &low_key, &high_key);
    const double a = FromOrderKey(low_key);
    const double fraction = position - static_cast<double>(low);
    if (fraction == 0.0) return a;
    const double b = FromOrderKey(high_key);
    if (a == b) return a;
    if (fraction == 0.5) return 0.5 * a + 0.5 * b;
    const double gap = b - a;
    const double r = std::isfinite(gap) ? a + gap * fraction : (1.0 - fraction) * a + fraction * b;
    return r < a ? a : (r > b ? b : r);
  }

  // The values, oldest first, each with its arrival number.
  void Save(StateWriter& out) {
    const std::size_t n = arrivals_.size();
    out.U64(next_);
    out.U32(static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      out.F64(FromOrderKey(arrivals_[k]));
      out.U64(next_ - n + k);
    }
  }
  // Into a cleared tally; false for bytes that no tally writes: a NaN, or
  // arrivals other than the n before next, in order (the values held are
  // always the latest to arrive). Throws std::bad_alloc when the memory
  // cannot be had; what was read in stays until Clear.
  bool Restore(StateReader& in) {
    const std::uint64_t next = in.U64();
    const std::uint32_t n = in.Count(16);
    if (in.failed() || n > next) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
      const double value = in.F64();
      const std::uint64_t arrival = in.U64();
      if (in.failed() || std::isnan(value) || arrival != next - n + k) return false;
      Reserve(value);
      Put(value);
    }
    next_ = next;
    return true;
  }

 private:
  OrderedKeys values_;
  Ring<std::uint64_t> arrivals_;  // the values' keys, oldest first
  std::uint64_t next_ = 0;        // the arrival number of the next value
};

}  // namespace tdd::sets

#endif  // TDD_SRC_AGGREGATION_SET_TALLIES_H_
