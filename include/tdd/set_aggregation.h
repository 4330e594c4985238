// The machinery behind the shipped set-aware aggregation managers
// (set_mean_manager.h, set_managers.h): a manager template that tallies, per
// aggregate and per element, the values of the held items in which that
// element is set, and the tallies it can keep. Header-only, written against
// the public interfaces alone, so that a host that loads the module without
// linking it can use it.
#ifndef TDD_SET_AGGREGATION_H_
#define TDD_SET_AGGREGATION_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "tdd/aggregation.h"
#include "tdd/item.h"
#include "tdd/position.h"

namespace tdd_set {

// Element i of an item has a value when it is set and is not a NaN.
inline bool ValueOf(ATDD* item, int i, double* v) {
  if (item == nullptr || !item->IsSet(i)) return false;
  *v = item->GetValue(i);
  return !std::isnan(*v);
}

// A first-in, first-out ring that also pops at its back, for the tallies that
// remember their values in arrival order. Its capacity grows only in
// Reserve, so that pushes after a successful Reserve cannot fail.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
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
// order they arrived. Reserve may throw std::bad_alloc and leaves the tally
// as it was; after it, one Put cannot fail. Stale answers whether the tally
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

// Powers of two for the bands of SumTally: band b holds the values whose
// biased exponent is 64b to 64b + 63, scaled by down[b] = 2^(1023 - 64b) to
// [1, 2^64) and back by up[b]. Each is a double exactly (up[0] a subnormal).
struct BandScale {
  double up[32];
  double down[32];
  static constexpr double Pow2(int k) {
    double r = 1.0;
    for (; k > 0; --k) r *= 2.0;
    for (; k < 0; ++k) r *= 0.5;
    return r;
  }
  constexpr BandScale() : up(), down() {
    for (int b = 0; b < 32; ++b) {
      up[b] = Pow2(64 * b - 1023);
      down[b] = Pow2(1023 - 64 * b);
    }
  }
};
inline constexpr BandScale kBandScale{};

// The number of values and their sum, exact under removals whatever their
// magnitudes. Values are summed in bands of 64 binary orders of magnitude,
// each band a compensated sum of its values scaled to [1, 2^64), so that no
// band overflows and the rounding of huge values never swallows small ones;
// a band whose values have all left starts again from an exact zero. The
// bands are added, the smallest first, only for the answer: a sum beyond
// the largest double is an infinity, and a mean stays finite whenever the
// values' mean is. Infinite values are counted apart: the sum is then an
// infinity of their sign, or a NaN (no value) with both signs. Every change
// costs O(1).
//
// Values of one window rarely span more than three bands, so three are kept
// in slots of the tally itself and all 32 only once a fourth is needed: with
// many windows the tallies are most of their memory. Reserve makes that room
// ahead, so that the Put after it cannot fail.
class SumTally {
 public:
  void Reserve() {
    if (free_slots_ == 0 && table_ == nullptr) Spill();
  }
  void Put(double v) {
    if (std::isinf(v)) {
      ++count_;
      ++(v > 0 ? above_ : below_);
      return;
    }
    if (v == 0.0) {
      ++count_;
      return;
    }
    const int b = BandOf(v);
    Band* band = Find(b);
    if (band == nullptr) band = &Open(b);  // may throw before anything changed
    ++count_;
    ++band->count;
    band->sum.Add(v * kBandScale.down[b]);
  }
  void Take(double v) {
    if (count_ == 0) return;
    --count_;
    if (std::isinf(v)) {
      --(v > 0 ? above_ : below_);
      return;
    }
    if (v == 0.0) return;
    const int b = BandOf(v);
    Band* band = Find(b);
    if (band == nullptr) return;  // never counted here
    if (--band->count == 0) {
      Close(b);
    } else {
      band->sum.Add(-(v * kBandScale.down[b]));
    }
  }
  void Clear() { *this = SumTally(); }
  void Restart() { Clear(); }
  bool Stale() const { return false; }

  std::int64_t count() const { return count_; }
  double Sum() const { return Total(1.0); }
  double Mean() const { return Total(static_cast<double>(count_)); }

 private:
  struct Band {
    CompensatedSum sum;
    std::int64_t count = 0;
  };
  static constexpr int kSlots = 3;
  static constexpr int kBands = 32;

  static int BandOf(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<int>((bits >> 52) & 0x7ff) >> 6;
  }
  // The slot of band b while it is in use and there is no table.
  int SlotOf(int b) const { return static_cast<int>(slot_of_ >> (2 * b) & 3); }
  // Band b's storage while it holds values, else null.
  Band* Find(int b) {
    if ((used_ >> b & 1) == 0) return nullptr;
    return table_ == nullptr ? &slots_[SlotOf(b)] : &table_[b];
  }
  const Band& Get(int b) const { return table_ == nullptr ? slots_[SlotOf(b)] : table_[b]; }
  // Storage for band b, which holds no values: an exact zero, no count.
  // Open and Spill are out of line: the Put that rarely needs them stays
  // small enough to be inlined into the manager's fold.
  [[gnu::noinline]] Band& Open(int b) {
    if (table_ == nullptr) {
      if (free_slots_ != 0) {
        const int k = LowestBit(free_slots_);
        free_slots_ &= static_cast<std::uint8_t>(~(1u << k));
        slot_of_ = (slot_of_ & ~(std::uint64_t{3} << (2 * b))) |
                   (static_cast<std::uint64_t>(k) << (2 * b));
        used_ |= 1u << b;
        return slots_[k];
      }
      Spill();
    }
    used_ |= 1u << b;
    return table_[b];
  }
  // Band b's values have all left: its storage is an exact zero again.
  void Close(int b) {
    if (table_ == nullptr) {
      const int k = SlotOf(b);
      slots_[k] = Band();
      free_slots_ |= static_cast<std::uint8_t>(1u << k);
    } else {
      table_[b] = Band();
    }
    used_ &= ~(1u << b);
  }
  // Moves the bands into a table of all 32; throws std::bad_alloc, with
  // nothing changed, when it cannot be had.
  [[gnu::noinline]] void Spill() {
    std::unique_ptr<Band[]> table(new Band[kBands]);
    for (std::uint32_t left = used_; left != 0; left &= left - 1) {
      const int b = LowestBit(left);
      table[b] = slots_[SlotOf(b)];
    }
    table_ = std::move(table);
  }
  // The sum divided by n: each band divided, then scaled back and added.
  double Total(double n) const {
    if (above_ > 0 || below_ > 0) {
      if (above_ > 0 && below_ > 0) return std::numeric_limits<double>::quiet_NaN();
      return above_ > 0 ? std::numeric_limits<double>::infinity()
                        : -std::numeric_limits<double>::infinity();
    }
    if (used_ != 0 && (used_ & (used_ - 1)) == 0) {
      // One band in use, as values of one magnitude keep it: the same sums
      // as below, without a compensation that can only stay an exact zero.
      const int b = LowestBit(used_);
      const double sum = 0.0 + Get(b).sum.Value() / n * kBandScale.up[b];
      return std::isfinite(sum) ? sum + 0.0 : sum;
    }
    CompensatedSum total;
    for (std::uint32_t left = used_; left != 0; left &= left - 1) {
      const int b = LowestBit(left);
      total.Add(Get(b).sum.Value() / n * kBandScale.up[b]);
    }
    return total.Finite() ? total.Value() : total.sum;
  }
  // The index of the lowest bit set in a word that is not 0: the bands in
  // use are visited without stepping through the empty ones below them.
  static int LowestBit(std::uint32_t word) {
#if defined(__GNUC__)
    return __builtin_ctz(word);
#else
    int b = 0;
    for (; (word & 1u) == 0; word >>= 1) ++b;
    return b;
#endif
  }

  std::int64_t count_ = 0;
  std::int64_t above_ = 0;                        // values that are +infinity
  std::int64_t below_ = 0;                        // values that are -infinity
  std::uint32_t used_ = 0;                        // bit b: band b holds values
  std::uint8_t free_slots_ = (1u << kSlots) - 1;  // bit k: slot k is free, while there is no table
  std::uint64_t slot_of_ = 0;  // two bits a band: its slot while in use, while there is no table
  Band slots_[kSlots];
  std::unique_ptr<Band[]> table_;  // every band, once more than kSlots were needed
};

// How many values are held. Never stale.
class CountTally {
 public:
  void Reserve() {}
  void Put(double) { ++count_; }
  void Take(double) {
    if (count_ > 0) --count_;
  }
  void Clear() { count_ = 0; }
  void Restart() { Clear(); }
  bool Stale() const { return false; }
  std::int64_t count() const { return count_; }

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
// that about once per window of items. Infinite values are counted apart: while one is held the
// variance is a NaN (no value).
class VarianceTally {
 public:
  void Reserve() {}
  void Put(double v) {
    if (std::isinf(v)) {
      ++infinite_;
      return;
    }
    if (finite_ == 0 && !centred_) shift_ = v;
    ++finite_;
    const double d = v - shift_;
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
      first_ = second_ = CompensatedSum();
      churn_ = 0.0;
      centred_ = false;
      return;
    }
    const double d = v - shift_;
    first_.Add(-d);
    second_.Add(-(d * d));
    churn_ += d * d;
  }
  void Clear() { *this = VarianceTally(); }
  // The next fill takes its distances to the values' mean; without finite
  // sums, to its first value.
  void Restart() {
    const bool sound = finite_ > 0 && first_.Finite() && second_.Finite();
    const double mean =
        sound ? shift_ + first_.Value() / static_cast<double>(finite_) : std::nan("");
    Clear();
    if (std::isfinite(mean)) {
      shift_ = mean;
      centred_ = true;
    }
  }
  bool Stale() const {
    if (finite_ < 2) return false;
    if (!first_.Finite() || !second_.Finite()) return true;
    const double n = static_cast<double>(finite_);
    const double eps = std::numeric_limits<double>::epsilon();
    const double offset = std::fabs(first_.Value() / n);
    const double slack = 8.0 * eps * std::fabs(shift_);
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
    return FiniteVariance();
  }

 private:
  // Never negative. Squared distances that overflow, even about the first
  // value held, mean a variance that does.
  double FiniteVariance() const {
    if (!first_.Finite() || !second_.Finite()) return std::numeric_limits<double>::infinity();
    const double n = static_cast<double>(finite_);
    const double s1 = first_.Value();
    const double v = (second_.Value() - s1 * (s1 / n)) / (n - 1.0);
    return v > 0.0 ? v : 0.0;
  }

  std::int64_t finite_ = 0;    // values in the sums
  std::int64_t infinite_ = 0;  // infinite values, apart
  double shift_ = 0.0;
  bool centred_ = false;   // shift_ was set by Restart, not by the first value
  CompensatedSum first_;   // the sum of v - shift
  CompensatedSum second_;  // the sum of (v - shift)^2
  double churn_ = 0.0;     // the squares added and taken since the restart
};

// The largest (Better = Greater) or smallest (Better = Less) value, from a
// monotonic ring of candidates: each value enters once and leaves once, so
// a change costs amortised O(1).
template <class Better>
class ExtremeTally {
 public:
  void Reserve() { candidates_.Reserve(candidates_.size() + 1); }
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

 private:
  struct Candidate {
    double value = 0.0;
    std::uint64_t arrival = 0;
  };
  Ring<Candidate> candidates_;  // arrival increasing, values strictly worse to the back
  std::uint64_t next_ = 0;      // the arrival number of the next value
  std::uint64_t oldest_ = 0;    // that of the oldest value held
};

// The median (the mean of the two middle values for an even number), from an
// ordered set of the values with a cursor on the lower middle one: O(log n)
// a change. Values carry their arrival number, so equal values are told
// apart, and the oldest is found through a ring of positions.
class MedianTally {
 public:
  MedianTally() = default;
  MedianTally(const MedianTally&) = delete;
  MedianTally& operator=(const MedianTally&) = delete;

  void Reserve() {
    arrivals_.Reserve(arrivals_.size() + 1);
    if (spare_.empty()) {
      Values scratch;
      scratch.insert(Key{});
      spare_ = scratch.extract(scratch.begin());
    }
  }
  void Put(double v) {
    spare_.value() = Key{v, next_++};
    const Values::iterator at = values_.insert(std::move(spare_)).position;
    arrivals_.push_back(at);
    if (values_.size() == 1) {
      middle_ = at;
      middle_index_ = 0;
    } else if (*at < *middle_) {
      ++middle_index_;
    }
    Settle();
  }
  void Take(double) {
    if (values_.empty()) return;
    const Values::iterator at = arrivals_.front();
    arrivals_.pop_front();
    if (values_.size() == 1) {
      values_.clear();
      return;
    }
    if (at == middle_) {
      const Values::iterator next = std::next(at);
      if (next != values_.end()) {
        middle_ = next;  // takes the index of the value that leaves
      } else {
        middle_ = std::prev(at);
        --middle_index_;
      }
    } else if (*at < *middle_) {
      --middle_index_;
    }
    values_.erase(at);
    Settle();
  }
  void Clear() {
    values_.clear();
    arrivals_.clear();
    next_ = 0;
  }
  void Restart() { Clear(); }
  bool Stale() const { return false; }
  std::int64_t count() const { return static_cast<std::int64_t>(values_.size()); }
  double Median() const {
    if (values_.size() % 2 == 1) return middle_->value;
    return 0.5 * middle_->value + 0.5 * std::next(middle_)->value;
  }

 private:
  struct Key {
    double value = 0.0;
    std::uint64_t arrival = 0;
    bool operator<(const Key& other) const {
      return value < other.value || (value == other.value && arrival < other.arrival);
    }
  };
  using Values = std::set<Key>;

  // Moves the cursor to the lower middle, index (size - 1) / 2: one step at
  // most after a change.
  void Settle() {
    const std::size_t target = (values_.size() - 1) / 2;
    while (middle_index_ < target) {
      ++middle_;
      ++middle_index_;
    }
    while (middle_index_ > target) {
      --middle_;
      --middle_index_;
    }
  }

  Values values_;
  Values::node_type spare_;          // the node of the next Put, made in Reserve
  Ring<Values::iterator> arrivals_;  // the values held, oldest first
  Values::iterator middle_;
  std::size_t middle_index_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace tdd_set

// A manager that keeps, for every element, one aggregation (Policy) of the
// values that the held items have there; an element with no value is unset
// in a new aggregate and a NaN once it has been set (a set flag cannot be
// cleared). Because a NaN counts as no value, aggregates handed down a chain
// of windows on these managers keep their gaps.
//
// Policy provides: a Tally type (the interface of the tallies above), and
// `static bool Result(Tally&, double*)`, which writes the element's value
// and answers whether it has one.
//
// The tallies of each aggregate live in the manager, found by the aggregate's
// address: an aggregate class of the manager's own would carry them, but it
// would need the module's exported base classes at link time, which a host
// that loads the module at run time does not have. The first few are kept
// in a small table searched in order, enough for a chain's windows and their
// resamplers, the rest in a map. They are a cache of what the window's items
// already say: an aggregate whose tally is missing, or whose tally disagrees with the count of
// items the window reports, is tallied afresh from the window's items (O(n)), which also serves an
// aggregate that the manager did not make. A window tells its manager nothing when it releases its
// aggregate, so a sweep, run whenever the number of tallies has doubled, drops the tallies not used
// lately: they stay within a small multiple of the aggregates in use, and a window idle over a
// sweep pays one fresh tally.
//
// Removals are taken to be of the oldest item held, as a window makes them
// (min, max and median rely on it; the sums take the removed values
// themselves); a replacement, added and removed both given, is folded as
// the oldest leaving and added entering.
//
// One manager may serve any number of windows (the resampler windows of a
// chain share their window's manager) on any threads: its tallies are
// guarded by a mutex. An allocation failure leaves the aggregate and its
// tally as they were and passes std::bad_alloc on.
template <class Policy>
class CSetAggregationMan : public ATDDMan {
 public:
  using Tally = typename Policy::Tally;

  // /*in*/ factory (the TDD factory, kTDDFactoryId) is borrowed and must
  // outlive the manager; it makes aggregates of element_count elements.
  // Every item given to a window on this manager has at least that many.
  CSetAggregationMan(YKTDDFactory* factory, int element_count, int kind)
      : factory_(factory), element_count_(element_count < 0 ? 0 : element_count), kind_(kind) {}
  CSetAggregationMan(const CSetAggregationMan&) = delete;
  CSetAggregationMan& operator=(const CSetAggregationMan&) = delete;

  // Whether element i of /*in*/ item has a value to aggregate.
  static bool HasValue(ATDD* item, int i) {
    double v = 0.0;
    return tdd_set::ValueOf(item, i, &v);
  }

  // A new aggregate (all elements unset, time 0.0); null when the factory
  // makes none. [any thread]
  ATDD* CreateAggregate() override {
    ATDD* aggregate = factory_->CreateTDD(element_count_, 0.0);
    if (aggregate == nullptr) return nullptr;
    // A tally left at this address by an aggregate released before is not
    // this one's.
    std::lock_guard<std::mutex> lock(mutex_);
    Forget(aggregate);
    if (last_aggregate_ == aggregate) last_aggregate_ = nullptr;
    return aggregate;
  }

  // Folds /*in*/ added in and /*in*/ removed out of /*in,out*/ aggregate's
  // tally and writes every element. Answers false only for a null
  // aggregate. [the writer thread of the window's chain]
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    if (aggregate == nullptr) return false;
    const int n = aggregate->GetCount();
    std::lock_guard<std::mutex> lock(mutex_);
    ++clock_;
    const int before = count - (added != nullptr ? 1 : 0) + (removed != nullptr ? 1 : 0);
    Tallies* tallies = Find(aggregate, n, before);
    if (tallies == nullptr) {
      tallies = Fresh(aggregate, n, count, first, end);
    } else {
      Fold(*tallies, added, removed, count);
    }
    tallies->last_used = clock_;
    for (int i = 0; i < n; ++i) {
      Tally& tally = tallies->elements[static_cast<std::size_t>(i)];
      if (tally.Stale()) Rebuild(tally, i, first, end);
      double value = 0.0;
      if (Policy::Result(tally, &value)) {
        aggregate->SetValue(i, value);
      } else if (aggregate->IsSet(i)) {
        aggregate->SetValue(i, std::numeric_limits<double>::quiet_NaN());
      }
    }
    return true;
  }

  int GetKind() override { return kind_; }

 private:
  struct Tallies {
    explicit Tallies(int n) : elements(new Tally[static_cast<std::size_t>(n)]) {}
    std::unique_ptr<Tally[]> elements;
    int size = 0;  // elements
    int held = 0;  // items the tallies count
    std::uint64_t last_used = 0;
  };

  // An aggregate's tallies, where the manager keeps them.
  struct Entry {
    ATDD* aggregate = nullptr;
    std::unique_ptr<Tallies> tallies;
  };

  // The tallies of aggregate when they count exactly `before` items over n
  // elements; null otherwise.
  Tallies* Find(ATDD* aggregate, int n, int before) {
    if (aggregate != last_aggregate_) {
      Tallies* const found = Lookup(aggregate);
      if (found == nullptr) return nullptr;
      last_aggregate_ = aggregate;
      last_tallies_ = found;
    }
    return last_tallies_->size == n && last_tallies_->held == before ? last_tallies_ : nullptr;
  }

  // The tallies kept for aggregate, or null: the table first, then the map.
  Tallies* Lookup(ATDD* aggregate) const {
    for (int k = 0; k < table_used_; ++k) {
      if (table_[k].aggregate == aggregate) return table_[k].tallies.get();
    }
    if (spilled_.empty()) return nullptr;
    const auto at = spilled_.find(aggregate);
    return at != spilled_.end() ? at->second.get() : nullptr;
  }

  // Keeps /*in*/ tallies for aggregate, in place of any it had. Throws
  // std::bad_alloc, with nothing changed, when the map cannot grow.
  Tallies* Keep(ATDD* aggregate, std::unique_ptr<Tallies>&& tallies) {
    Tallies* const kept = tallies.get();
    for (int k = 0; k < table_used_; ++k) {
      if (table_[k].aggregate == aggregate) {
        table_[k].tallies = std::move(tallies);
        return kept;
      }
    }
    if (const auto at = spilled_.find(aggregate); at != spilled_.end()) {
      at->second = std::move(tallies);
    } else if (table_used_ < kTableSize) {
      table_[table_used_++] = Entry{aggregate, std::move(tallies)};
    } else {
      spilled_[aggregate] = std::move(tallies);
    }
    return kept;
  }

  // Drops whatever tallies aggregate has.
  void Forget(ATDD* aggregate) {
    for (int k = 0; k < table_used_; ++k) {
      if (table_[k].aggregate == aggregate) {
        DropFromTable(k);
        return;
      }
    }
    spilled_.erase(aggregate);
  }

  // The last entry of the table takes entry k's place.
  void DropFromTable(int k) {
    --table_used_;
    if (k != table_used_) table_[k] = std::move(table_[table_used_]);
    table_[table_used_] = Entry();
  }

  // Folding in may allocate (Reserve) before anything changes; what follows
  // cannot fail.
  void Fold(Tallies& tallies, ATDD* added, ATDD* removed, int count) {
    if (tallies.size > added_size_) {
      added_.reset(new Added[static_cast<std::size_t>(tallies.size)]);
      added_size_ = tallies.size;
    }
    for (int i = 0; i < tallies.size; ++i) {
      Added& value = added_[static_cast<std::size_t>(i)];
      value.has = tdd_set::ValueOf(added, i, &value.value);
      if (value.has) tallies.elements[static_cast<std::size_t>(i)].Reserve();
    }
    for (int i = 0; i < tallies.size; ++i) {
      double v = 0.0;
      if (tdd_set::ValueOf(removed, i, &v)) tallies.elements[static_cast<std::size_t>(i)].Take(v);
    }
    for (int i = 0; i < tallies.size; ++i) {
      const Added& value = added_[static_cast<std::size_t>(i)];
      if (value.has) tallies.elements[static_cast<std::size_t>(i)].Put(value.value);
    }
    tallies.held = count;
  }

  // Tallies made from [first, end), which already holds the window after
  // this change; they replace any the aggregate had only once complete.
  Tallies* Fresh(ATDD* aggregate, int n, int count, ItemPosition first, ItemPosition end) {
    auto tallies = std::make_unique<Tallies>(n);
    tallies->size = n;
    tallies->held = count;
    for (int i = 0; i < n; ++i) Fill(tallies->elements[static_cast<std::size_t>(i)], i, first, end);
    Sweep();
    last_tallies_ = Keep(aggregate, std::move(tallies));
    last_aggregate_ = aggregate;
    return last_tallies_;
  }

  // Puts element i of the items from the oldest to the newest.
  static void Fill(Tally& tally, int i, ItemPosition first, ItemPosition end) {
    for (ItemPosition at = end; at != first;) {
      --at;
      double v = 0.0;
      if (tdd_set::ValueOf(*at, i, &v)) {
        tally.Reserve();
        tally.Put(v);
      }
    }
  }

  // From nothing, and once more when the fresh tally asks for it: Restart
  // may use what a tally built from the items says (a variance centres on
  // their mean), never what a stale one says. Only tallies that never
  // allocate turn stale, so this cannot fail.
  static void Rebuild(Tally& tally, int i, ItemPosition first, ItemPosition end) {
    tally.Clear();
    Fill(tally, i, first, end);
    if (!tally.Stale()) return;
    tally.Restart();
    Fill(tally, i, first, end);
  }

  // Once the tallies have doubled since the last sweep, drops those not used
  // in the later half of the time since then: a live window updates its own
  // often, and a released one never again.
  void Sweep() {
    if (Kept() < sweep_at_) return;
    const std::uint64_t recent = swept_ + (clock_ - swept_) / 2;
    for (int k = 0; k < table_used_;) {
      if (table_[k].tallies->last_used < recent) {
        DropFromTable(k);
      } else {
        ++k;
      }
    }
    for (auto at = spilled_.begin(); at != spilled_.end();) {
      at = at->second->last_used < recent ? spilled_.erase(at) : std::next(at);
    }
    // The tallies still in use fill the table again before they are looked
    // up in the map.
    while (table_used_ < kTableSize && !spilled_.empty()) {
      const auto at = spilled_.begin();
      table_[table_used_++] = Entry{at->first, std::move(at->second)};
      spilled_.erase(at);
    }
    last_aggregate_ = nullptr;
    swept_ = clock_;
    sweep_at_ = Kept() * 2 < kMinSweep ? kMinSweep : Kept() * 2;
  }

  std::size_t Kept() const { return static_cast<std::size_t>(table_used_) + spilled_.size(); }

  static constexpr std::size_t kMinSweep = 16;
  // A chain's windows and their resamplers fit in the table: most managers
  // never look in the map.
  static constexpr int kTableSize = 8;

  // An element of the added item, read once a fold: one array in the
  // manager serves the folds of all its aggregates.
  struct Added {
    double value = 0.0;
    bool has = false;
  };

  YKTDDFactory* const factory_;
  const int element_count_;
  const int kind_;
  std::mutex mutex_;
  Entry table_[kTableSize];
  int table_used_ = 0;
  std::unordered_map<ATDD*, std::unique_ptr<Tallies>> spilled_;  // beyond the table
  std::unique_ptr<Added[]> added_;  // room for the most elements folded so far
  int added_size_ = 0;
  std::uint64_t clock_ = 0;  // Updates so far
  std::uint64_t swept_ = 0;  // the clock at the last sweep
  std::size_t sweep_at_ = kMinSweep;
  // The tallies found last: windows update in runs.
  ATDD* last_aggregate_ = nullptr;
  Tallies* last_tallies_ = nullptr;
};

#endif  // TDD_SET_AGGREGATION_H_
