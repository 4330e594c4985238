// Test doubles written against the public SDK only, the way a third-party
// plug-in would write them.
#ifndef TDD_TESTS_SUPPORT_TEST_ITEMS_H_
#define TDD_TESTS_SUPPORT_TEST_ITEMS_H_

#include <functional>
#include <vector>

#include "tdd/tdd.h"

namespace tdd::testing {

// A one-element item of another implementation that records its release.
class TestItem final : public ATDD {
 public:
  TestItem(double time, double value, std::vector<double>* released)
      : RefCount("TestItem"), time_(time), value_(value), released_(released) {}
  NotifyData* Clone() override {
    return clone_gives_null ? nullptr : new TestItem(time_, value_, released_);
  }
  int Release() override {
    if (released_ != nullptr) released_->push_back(time_);
    delete this;
    return 0;
  }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return time_; }
  void SetTime(double t) override { time_ = t; }
  int GetCount() override { return 1; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int) override { return true; }
  double GetValue(int) override { return value_; }
  void SetValue(int, double v) override { value_ = v; }
  ATDD& CopyFrom(const ATDD&) override { return *this; }

  bool clone_gives_null = false;

 private:
  double time_;
  double value_;
  std::vector<double>* released_;
};

// A window of another implementation: AttachChild must refuse it.
class ForeignWindow final : public YKTDDWindow {
 public:
  YKUnknown* GetInterface(int) override { return nullptr; }
  int Release() override { return kTddOk; }
  int Add(ATDD* item) override {
    if (item != nullptr) item->Release();
    return kTddOk;
  }
  int AttachChild(YKTDDWindow*) override { return kTddNotDone; }
  int GetInfo(int what, double* out) override {
    if (what != kInfoPeriod || out == nullptr) return kTddNotDone;
    *out = 1;
    return kTddOk;
  }
  int GetAggregate(ATDD**, int*) override { return kTddNotDone; }
  int GetItemRange(ItemPosition*, ItemPosition*) override { return kTddNotDone; }
  int GetConstItemRange(ItemPosition*, ItemPosition*) override { return kTddNotDone; }
  ATDD* FindByTime(double, int, int* index) override {
    if (index != nullptr) *index = -1;
    return nullptr;
  }
  int GetChild(YKTDDWindow** out) override {
    if (out != nullptr) *out = nullptr;
    return kTddOk;
  }
  int GetNotifier(Notifier**) override { return kTddNotDone; }
  int GetManagerKind(int*) override { return kTddNotOffered; }
  int Lock() override { return kTddOk; }
  int Unlock() override { return kTddOk; }
  bool IsLocked() override { return false; }
  bool IsRoot() override { return true; }
};

// One call of a manager's Update, with what the positions showed.
struct UpdateCall {
  ATDD* added;
  ATDD* removed;
  int count;
  int span;                   // end - first
  std::vector<ATDD*> walked;  // the items from first to end
};

// A manager that delegates the arithmetic to another one (or none) and
// records every Update, walking the positions it is given.
class RecordingManager final : public ATDDMan {
 public:
  explicit RecordingManager(ATDDMan* inner = nullptr, int kind = 7) : inner_(inner), kind_(kind) {}
  ATDD* CreateAggregate() override {
    return inner_ != nullptr && make_aggregate ? inner_->CreateAggregate() : nullptr;
  }
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    UpdateCall call{added, removed, count, end - first, {}};
    for (ItemPosition p = first; p != end; ++p) call.walked.push_back(*p);
    calls.push_back(call);
    if (inner_ == nullptr || aggregate == nullptr) return answer;
    return inner_->Update(aggregate, added, removed, count, first, end) && answer;
  }
  int GetKind() override { return kind_; }
  ~RecordingManager() override { ++*destroyed; }

  std::vector<UpdateCall> calls;
  bool answer = true;
  bool make_aggregate = true;
  int destroyed_count = 0;
  int* destroyed = &destroyed_count;

 private:
  ATDDMan* inner_;
  int kind_;
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_TEST_ITEMS_H_
