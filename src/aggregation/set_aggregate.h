// The aggregate of a set-aware manager: an item (time, values, set flags)
// that also carries its manager's tallies, one per element, so that the
// manager itself keeps no state and finds them without a lookup.
#ifndef TDD_SRC_AGGREGATION_SET_AGGREGATE_H_
#define TDD_SRC_AGGREGATION_SET_AGGREGATE_H_

#include <memory>
#include <new>

#include "item/ctdd.h"
#include "tdd/item.h"
#include "tdd/types.h"

namespace tdd::sets {

template <class Tally>
class SetAggregate final : public ATDD {
 public:
  // A new aggregate of length elements, all 0.0 and not set, at time 0.0,
  // whose tallies hold nothing; null when length is negative or the memory
  // cannot be obtained. What the instance counter throws passes.
  static SetAggregate* Create(int length) {
    if (length < 0) return nullptr;
    try {
      return new SetAggregate(length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // A module item equal to this aggregate (time, values, set flags) without
  // the tallies: what a window below receives holds no tally of its
  // parent's. Null when the memory cannot be obtained.
  NotifyData* Clone() override {
    CTDD* copy = CTDD::Create(count_, time_);
    if (copy == nullptr) return nullptr;
    copy->CopyFrom(*this);
    for (int i = 0; i < count_; ++i) {
      if (flags_[i]) copy->SetValue(i, values_[i]);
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
  int GetCount() override { return count_; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int i) override { return flags_[i]; }
  double GetValue(int i) override { return values_[i]; }
  void SetValue(int i, double v) override {
    values_[i] = v;
    flags_[i] = true;
  }
  // As the module's items do: other's count (at most the length), time and
  // values, not its flags. The tallies stay: the manager's next update
  // writes every element from them again.
  ATDD& CopyFrom(const ATDD& other) override {
    ATDD& source = const_cast<ATDD&>(other);
    int n = source.GetCount();
    if (n > length_) n = length_;
    if (n < 0) n = 0;
    count_ = n;
    time_ = source.GetTime();
    for (int i = 0; i < n; ++i) values_[i] = source.GetValue(i);
    return *this;
  }

  int length() const { return length_; }
  Tally& tally(int i) { return tallies_[i]; }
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
    count_ = count;
    time_ = time;
  }
  void LoadValue(int i, double v) { values_[i] = v; }
  void LoadFlag(int i, bool set) { flags_[i] = set; }

 private:
  explicit SetAggregate(int length)
      : RefCount("CSetAggregate"),
        length_(length),
        count_(length),
        values_(new double[static_cast<std::size_t>(length)]()),
        flags_(new bool[static_cast<std::size_t>(length)]()),
        tallies_(new Tally[static_cast<std::size_t>(length)]),
        tallied_(length) {}
  ~SetAggregate() override = default;

  const int length_;
  int count_;  // elements in use; only CopyFrom lowers it
  double time_ = 0.0;
  std::unique_ptr<double[]> values_;
  std::unique_ptr<bool[]> flags_;
  std::unique_ptr<Tally[]> tallies_;
  int tallied_;
  int held_ = 0;
};

}  // namespace tdd::sets

#endif  // TDD_SRC_AGGREGATION_SET_AGGREGATE_H_
