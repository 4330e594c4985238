// A module manager for the tests whose aggregate keeps a tally that its
// values do not show: the running sum and the number of items behind the
// mean in element 0. A saved state that lost the tally would restore a mean
// that goes on differently, bit for bit.
#ifndef TDD_TESTS_SUPPORT_SUM_MANAGER_H_
#define TDD_TESTS_SUPPORT_SUM_MANAGER_H_

#include <cstdint>

#include "aggregation/saved_state.h"
#include "tdd/tdd.h"

namespace tdd::testing {

class SumAggregate final : public ATDD {
 public:
  SumAggregate() : RefCount("SumAggregate") {}
  SumAggregate(const SumAggregate& other)
      : RefCount("SumAggregate"),
        time(other.time),
        mean(other.mean),
        set(other.set),
        sum(other.sum),
        count(other.count) {}
  NotifyData* Clone() override { return new SumAggregate(*this); }
  int Release() override {
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return time; }
  void SetTime(double t) override { time = t; }
  int GetCount() override { return 1; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int) override { return set; }
  double GetValue(int) override { return mean; }
  void SetValue(int, double v) override {
    mean = v;
    set = true;
  }
  ATDD& CopyFrom(const ATDD&) override { return *this; }

  double time = 0;
  double mean = 0;
  bool set = false;
  double sum = 0;  // of element 0 over the items held
  std::int64_t count = 0;
};

class SumManager final : public ModuleManager {
 public:
  static constexpr int kKind = 21;

  ATDD* CreateAggregate() override { return new SumAggregate(); }
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int, ItemPosition,
              ItemPosition) override {
    auto* tally = dynamic_cast<SumAggregate*>(aggregate);
    if (tally == nullptr) return false;
    if (added != nullptr) {
      tally->sum += added->GetValue(0);
      ++tally->count;
    }
    if (removed != nullptr) {
      tally->sum -= removed->GetValue(0);
      --tally->count;
    }
    tally->SetValue(0, tally->count > 0 ? tally->sum / static_cast<double>(tally->count) : 0.0);
    return true;
  }
  int GetKind() override { return kKind; }

  void SaveAggregate(ATDD* aggregate, StateWriter& out) override {
    auto& tally = dynamic_cast<SumAggregate&>(*aggregate);
    out.F64(tally.time);
    out.F64(tally.mean);
    out.U8(tally.set ? 1 : 0);
    out.F64(tally.sum);
    out.I64(tally.count);
  }
  ATDD* RestoreAggregate(StateReader& in) override {
    const double time = in.F64();
    const double mean = in.F64();
    const std::uint8_t set = in.U8();
    const double sum = in.F64();
    const std::int64_t count = in.I64();
    if (set > 1 || count < 0) in.Fail();
    if (in.failed()) return nullptr;
    auto* tally = new SumAggregate();
    tally->time = time;
    tally->mean = mean;
    tally->set = set != 0;
    tally->sum = sum;
    tally->count = count;
    return tally;
  }
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_SUM_MANAGER_H_
