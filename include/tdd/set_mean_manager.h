// An aggregation manager that keeps, element by element, the mean over the
// held items in which that element has a value: the way data-analysis tools
// skip missing values. Header-only, written against the public interfaces
// alone, for any host or plug-in to give to CreateWindow.
#ifndef TDD_SET_MEAN_MANAGER_H_
#define TDD_SET_MEAN_MANAGER_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "tdd/aggregation.h"
#include "tdd/item.h"
#include "tdd/position.h"

// The kind that CSetMeanMan::GetKind answers, and a window on it passes on
// through GetManagerKind.
inline constexpr int kSetMeanManKind = 1;

// Element i of an item has a value when it is set and is not a NaN. The
// aggregate's element i is the mean of the values that the held items have
// there, each counted once; an element that no held item has a value for is
// unset in a new aggregate, and a NaN once it has been set (a set flag cannot
// be cleared). Because a NaN counts as no value, aggregates handed down a
// chain of windows on this manager keep their gaps.
//
// Incremental: every Update folds in the item that entered and folds out the
// one that left, keeping per element the number of values and their sum,
// with a compensation term so that long streams do not drift. An aggregate
// that this manager did not make is tallied from the window's items the
// first time Update sees it.
//
// One manager may serve any number of windows (the resampler windows of a
// chain share their window's manager) on any threads: its tallies are
// guarded by a mutex. It keeps a tally for every aggregate it has made, until
// it is destroyed; it must outlive every window that uses it.
class CSetMeanMan final : public ATDDMan {
 public:
  // /*in*/ factory (the TDD factory, kTDDFactoryId) is borrowed and must
  // outlive the manager; it makes aggregates of element_count elements.
  // Every item given to a window on this manager has at least that many.
  CSetMeanMan(YKTDDFactory* factory, int element_count)
      : factory_(factory), element_count_(element_count < 0 ? 0 : element_count) {}
  CSetMeanMan(const CSetMeanMan&) = delete;
  CSetMeanMan& operator=(const CSetMeanMan&) = delete;

  // Whether element i of /*in*/ item has a value to average.
  static bool HasValue(ATDD* item, int i) {
    double v = 0.0;
    return ValueOf(item, i, &v);
  }

  // A new aggregate (all elements unset, time 0.0) with a fresh tally; null
  // when the factory makes none. [any thread]
  ATDD* CreateAggregate() override {
    ATDD* aggregate = factory_->CreateTDD(element_count_, 0.0);
    if (aggregate == nullptr) return nullptr;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      // An address can come back after the window that owned an aggregate
      // there was released: that old tally is reused, cleared.
      Tally* tally = Find(aggregate);
      if (tally == nullptr) {
        tallies_.push_back(Tally{aggregate, {}});
        tally = &tallies_.back();
      }
      tally->elements.assign(static_cast<std::size_t>(element_count_), Element{});
    } catch (...) {
      aggregate->Release();  // no tally, no aggregate: the failure passes on
      throw;
    }
    return aggregate;
  }

  // Folds /*in*/ added in and /*in*/ removed out of /*in,out*/ aggregate and
  // writes every element's mean. Answers false only for a null aggregate.
  // [the writer thread of the window's chain]
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int /*count*/, ItemPosition first,
              ItemPosition end) override {
    if (aggregate == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const int n = aggregate->GetCount();
    Tally* tally = Find(aggregate);
    // A tally made now from [first, end), which already holds the window
    // after this change, needs nothing folded in or out.
    const bool fold = tally != nullptr && tally->elements.size() == static_cast<std::size_t>(n);
    if (!fold) tally = Retally(aggregate, n, first, end);
    for (int i = 0; i < n; ++i) {
      Element& element = tally->elements[static_cast<std::size_t>(i)];
      double v = 0.0;
      if (fold && ValueOf(removed, i, &v)) element.Take(v);
      if (fold && ValueOf(added, i, &v)) element.Put(v);
      if (element.count > 0) {
        aggregate->SetValue(i, element.Mean());
      } else if (aggregate->IsSet(i)) {
        aggregate->SetValue(i, std::numeric_limits<double>::quiet_NaN());
      }
    }
    return true;
  }

  int GetKind() override { return kSetMeanManKind; }

 private:
  // The values that the held items have for one element: how many, and
  // their sum as sum + compensation (Neumaier's compensated summation).
  struct Element {
    std::int64_t count = 0;
    double sum = 0.0;
    double compensation = 0.0;

    void Put(double v) {
      ++count;
      Accumulate(v);
    }
    void Take(double v) {
      if (count == 0) return;  // nothing to take: the tally never counted v
      if (--count == 0) {
        // Nothing is held: start again from an exact zero.
        sum = 0.0;
        compensation = 0.0;
      } else {
        Accumulate(-v);
      }
    }
    void Accumulate(double v) {
      const double next = sum + v;
      compensation += std::fabs(sum) >= std::fabs(v) ? (sum - next) + v : (v - next) + sum;
      sum = next;
    }
    double Mean() const { return (sum + compensation) / static_cast<double>(count); }
  };
  struct Tally {
    ATDD* aggregate;  // only a key: the window owns the aggregate
    std::vector<Element> elements;
  };

  // Reads element i of /*in*/ item (null for none) into /*out*/ v when it
  // has a value. Each element is read once: every call crosses into the module.
  static bool ValueOf(ATDD* item, int i, double* v) {
    if (item == nullptr || !item->IsSet(i)) return false;
    *v = item->GetValue(i);
    return !std::isnan(*v);
  }

  Tally* Find(ATDD* aggregate) {
    if (last_ < tallies_.size() && tallies_[last_].aggregate == aggregate) return &tallies_[last_];
    for (std::size_t i = 0; i < tallies_.size(); ++i) {
      if (tallies_[i].aggregate == aggregate) {
        last_ = i;
        return &tallies_[i];
      }
    }
    return nullptr;
  }

  Tally* Retally(ATDD* aggregate, int n, ItemPosition first, ItemPosition end) {
    Tally* tally = Find(aggregate);
    if (tally == nullptr) {
      tallies_.push_back(Tally{aggregate, {}});
      tally = &tallies_.back();
    }
    tally->elements.assign(static_cast<std::size_t>(n), Element{});
    for (ItemPosition at = first; at != end; ++at) {
      for (int i = 0; i < n; ++i) {
        double v = 0.0;
        if (ValueOf(*at, i, &v)) tally->elements[static_cast<std::size_t>(i)].Put(v);
      }
    }
    return tally;
  }

  YKTDDFactory* const factory_;
  const int element_count_;
  std::mutex mutex_;
  std::vector<Tally> tallies_;
  std::size_t last_ = 0;  // the tally found last: windows update in runs
};

#endif  // TDD_SET_MEAN_MANAGER_H_
