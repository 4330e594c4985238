// The module's set-aware managers: one template over the aggregation it
// keeps (a Policy naming a tally of set_tallies.h and how the element's
// value follows from it), its aggregates of their own class carrying the
// tallies (set_aggregate.h).
#ifndef TDD_SRC_AGGREGATION_SET_MANAGER_H_
#define TDD_SRC_AGGREGATION_SET_MANAGER_H_

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "aggregation/saved_state.h"
#include "aggregation/set_aggregate.h"
#include "aggregation/set_tallies.h"
#include "item/ctdd.h"
#include "tdd/manager_factory.h"

namespace tdd::sets {

// Element i of item has a value when it is set and is not a NaN; own is the
// item as the module's own, or null, so that those are read directly.
TDD_SETS_INLINE bool ValueOf(ATDD* item, CTDD* own, int i, double* v) {
  if (item == nullptr) return false;
  if (own != nullptr) {
    if (!own->IsSet(i)) return false;
    *v = own->GetValue(i);
  } else {
    if (!item->IsSet(i)) return false;
    *v = item->GetValue(i);
  }
  return !std::isnan(*v);
}

inline bool ValueOf(ATDD* item, int i, double* v) {
  return ValueOf(item, item != nullptr ? ModuleItem(item) : nullptr, i, v);
}

// What every manager of the manager factory is, so that the factory ends
// only its own.
class FactoryManager : public ModuleManager {};

// What the aggregations without a parameter write of it: nothing.
struct Plain {
  void Save(StateWriter&) const {}
  bool Matches(StateReader&) const { return true; }
};

// The mean and the sum, whose lone tallies (SumTally) a manager folds
// inline: LoneValue is Result of a lone tally, which holds a value, whose
// band sums to sum.
struct MeanPolicy : Plain {
  using Tally = SumTally;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() == 0) return false;
    *value = tally.Mean();
    return true;
  }
  TDD_SETS_INLINE double LoneValue(const Tally& tally, double sum) const {
    return tally.LoneTotal(static_cast<double>(tally.count()), sum);
  }
};

struct SumPolicy : Plain {
  using Tally = SumTally;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() == 0) return false;
    *value = tally.Sum();
    return true;
  }
  TDD_SETS_INLINE double LoneValue(const Tally& tally, double sum) const {
    return tally.LoneTotal(1.0, sum);
  }
};

// The median and the quantiles, whose usual update a manager makes with
// the tally's calls and none of its own (UpdateOrdered).
struct MedianPolicy : Plain {
  using Tally = QuantileTally;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() == 0) return false;
    *value = tally.Quantile(0.5);
    return true;
  }
};

// A quantile's q is part of what it aggregates: a saved aggregate of another
// q is not one of this manager's.
struct QuantilePolicy {
  using Tally = QuantileTally;
  double q = 0.5;
  bool Result(Tally& tally, double* value) const {
    if (tally.count() == 0) return false;
    *value = tally.Quantile(q);
    return true;
  }
  void Save(StateWriter& out) const { out.F64(q); }
  bool Matches(StateReader& in) const {
    return std::bit_cast<std::uint64_t>(in.F64()) == std::bit_cast<std::uint64_t>(q);
  }
};

// Keeps, for every element, one aggregation (Policy) of the values that the
// held items have there; an element with no value is unset in a new
// aggregate and a NaN once it has been set. Because a NaN counts as no
// value, aggregates handed down a chain of windows on these managers keep
// their gaps.
//
// Policy provides: a Tally type (the interface of the tallies in
// set_tallies.h); `bool Result(Tally&, double*) const`, which writes the
// element's value and answers whether it has one; and what sets one manager
// of its aggregation apart from another (a quantile's q): Save(out) writes
// it at the head of every saved aggregate, and Matches(in) reads it back and
// answers whether it is this manager's. A policy over SumTally may also
// provide LoneValue (MeanPolicy), which lets the usual update run inline
// (UpdateLone); one over QuantileTally has its usual update made with the
// tally's calls alone (UpdateOrdered).
//
// The tallies live in the aggregate. They are what the window's items say:
// tallies that count another number of items than the window reports before
// the change, or over another number of elements, are tallied afresh from
// the items (O(n)), which also serves a manager's Update called out of
// turn. An aggregate of another class is tallied afresh on every Update.
//
// Removals are taken to be of the oldest item held, as a window makes them
// (min, max and median rely on it; the sums take the removed values
// themselves); a replacement, added and removed both given, is folded as
// the oldest leaving and added entering.
//
// The manager holds no state that changes: any number of windows on any
// threads share it, each update touching its own aggregate only. An
// allocation failure leaves the aggregate's values as they were and passes
// std::bad_alloc on; its tallies are then rebuilt on the next update.
template <class Policy>
class SetManager final : public FactoryManager {
 public:
  using Tally = typename Policy::Tally;
  using Aggregate = SetAggregate<Tally>;

  SetManager(int element_count, int kind, Policy policy = {})
      : element_count_(element_count), kind_(kind), policy_(policy) {}
  SetManager(const SetManager&) = delete;
  SetManager& operator=(const SetManager&) = delete;

  // A new aggregate (all elements unset, time 0.0); null when the memory
  // cannot be obtained. [any thread]
  ATDD* CreateAggregate() override { return Aggregate::Create(element_count_); }

  // Folds /*in*/ added in and /*in*/ removed out of /*in,out*/ aggregate's
  // tallies and writes every element. Answers false only for a null
  // aggregate. [the writer thread of the window's chain]
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    if constexpr (kLone || kOrdered) {
      if (removed == nullptr) {
        CTDD* const item = added != nullptr ? ModuleItem(added) : nullptr;
        if (item != nullptr && UpdateUsual(aggregate, item, nullptr, count)) return true;
      } else if (added == nullptr) {
        CTDD* const item = ModuleItem(removed);
        if (item != nullptr && UpdateUsual(aggregate, nullptr, item, count)) return true;
      }
    }
    return UpdateOne(aggregate, added, removed, count, first, end);
  }

  // Whether the policy's tallies may be lone (MeanPolicy, SumPolicy).
  static constexpr bool kLone = requires(const Policy& p, const Tally& t) { p.LoneValue(t, 0.0); };
  // Whether they keep the values in order (MedianPolicy, QuantilePolicy).
  static constexpr bool kOrdered = std::is_same_v<Tally, QuantileTally>;

  // UpdateLone or UpdateOrdered, whichever the policy has.
  TDD_SETS_INLINE bool UpdateUsual(ATDD* aggregate, CTDD* added, CTDD* removed, int count) const
      requires(kLone || kOrdered) {
    Aggregate* const own = aggregate != nullptr ? Own(aggregate) : nullptr;
    return own != nullptr && UpdateUsualOwn(*own, added, removed, count);
  }
  // The same for an aggregate known to be of this manager's class.
  TDD_SETS_INLINE bool UpdateUsualOwn(Aggregate& own, CTDD* added, CTDD* removed, int count) const
      requires(kLone || kOrdered) {
    if constexpr (kLone) {
      return UpdateLone(own, added, removed, count);
    } else {
      return UpdateOrdered(own, added, removed, count);
    }
  }

  // The usual update, as a window makes it, where the tallies sum inline:
  // an aggregate whose lone tallies count the items before the change, and
  // one module item entering (added) or leaving (removed; the other null)
  // with values the tallies put or take inline, or none. For one element it
  // calls nothing, so that it costs a few operations; several take one call
  // (UpdateLoneElements). A NaN, no value, is no value of the lone band
  // either: the one-element path leaves it to Update, which gives the same
  // result, so that a set value costs one test of its band. False, with
  // nothing changed, for any other update, which Update then makes.
  // [writer thread]
  TDD_SETS_INLINE bool UpdateLone(Aggregate& own, CTDD* added, CTDD* removed,
                                  int count) const requires kLone {
    if (!own.OneOfOne() || own.tallied() != 1) {
      return own.GetCount() > 1 && UpdateLoneElements(own, added, removed, count);
    }
    Tally& tally = own.tally(0);
    double sum = 0.0;
    if (added != nullptr) {
      if (own.held() != count - 1) return false;
      if (added->IsSet(0)) {
        const double v = added->GetValue(0);
        if (!tally.LonePuts(v)) return false;
        own.set_tallied(1, count);
        sum = tally.PutLone(v);
      } else {
        if (!tally.Lone()) return false;
        own.set_tallied(1, count);
        sum = tally.LoneSum();
      }
    } else {
      if (own.held() != count + 1) return false;
      if (removed->IsSet(0)) {
        const double v = removed->GetValue(0);
        if (!tally.LoneTakes(v)) return false;
        own.set_tallied(1, count);
        sum = tally.TakeLone(v);
      } else {
        if (!tally.Lone()) return false;
        own.set_tallied(1, count);
        sum = tally.LoneSum();
      }
    }
    // A lone tally holds a value: the element has one.
    own.SetOnlyValue(policy_.LoneValue(tally, sum));
    return true;
  }

  // The usual update, as a window makes it, of tallies that keep the values
  // in order: an aggregate whose tallies count the items before the change,
  // and one module item entering (added) or leaving (removed; the other
  // null), where each value entering finds the room it needs already
  // reserved. Makes EnterOne's or LeaveOne's very steps (the tally is never
  // stale), for one element with no call but the tally's, for several in
  // one call (UpdateOrderedElements); false, with nothing changed, for any
  // other update, which Update then makes. [writer thread]
  TDD_SETS_INLINE bool UpdateOrdered(Aggregate& own, CTDD* added, CTDD* removed,
                                     int count) const requires kOrdered {
    if (own.GetCount() != 1 || own.tallied() != 1) {
      return own.GetCount() > 1 && UpdateOrderedElements(own, added, removed, count);
    }
    Tally& tally = own.tally(0);
    double v = 0.0;
    if (added != nullptr) {
      if (own.held() != count - 1) return false;
      const bool valued = ValueOf(added, added, 0, &v);
      if (valued && tally.MayReserve()) return false;
      own.set_tallied(1, count);
      if (valued) tally.Put(v);
    } else {
      if (own.held() != count + 1) return false;
      own.set_tallied(1, count);
      if (ValueOf(removed, removed, 0, &v)) tally.Take(v);
    }
    Write(own, 0, tally);
    return true;
  }

  int GetKind() override { return kind_; }

 private:
  // The most elements an aggregate may have for the usual update's
  // several-element paths; wider ones take the general update.
  static constexpr int kUsualElements = 16;

  // Reads the values of the usual update's item, the one entering (added)
  // or leaving (removed), element by element (valued says which it has),
  // and answers the aggregate's element count; -1, with nothing read,
  // unless the aggregate has at most kUsualElements elements, all tallied,
  // and its tallies count the items before the change.
  static int UsualValues(Aggregate& own, CTDD* added, CTDD* removed, int count, double* values,
                         bool* valued) {
    const int n = own.GetCount();
    if (n > kUsualElements || own.tallied() != n) return -1;
    CTDD* const item = added != nullptr ? added : removed;
    if (item == nullptr || own.held() != (added != nullptr ? count - 1 : count + 1)) return -1;
    for (int i = 0; i < n; ++i) valued[i] = ValueOf(item, item, i, &values[i]);
    return n;
  }

  // UpdateOrdered's update of an aggregate of several elements: every
  // element's tally must have room for the item's value, all checked before
  // anything changes; then each element is folded as UpdateOrdered folds
  // the one. False, with nothing changed, otherwise.
  [[gnu::noinline]] bool UpdateOrderedElements(Aggregate& own, CTDD* added, CTDD* removed,
                                               int count) const requires kOrdered {
    double values[kUsualElements];
    bool valued[kUsualElements];
    const int n = UsualValues(own, added, removed, count, values, valued);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      if (added != nullptr && valued[i] && own.tally(i).MayReserve()) return false;
    }
    own.set_tallied(n, count);
    for (int i = 0; i < n; ++i) {
      Tally& tally = own.tally(i);
      if (valued[i]) {
        if (added != nullptr) {
          tally.Put(values[i]);
        } else {
          tally.Take(values[i]);
        }
      }
      Write(own, i, tally);
    }
    return true;
  }

  // UpdateLone's update of an aggregate of several elements: every
  // element's tally must be lone and take the item's value inline (or the
  // item have none there), all checked before anything changes; then each
  // element is folded as UpdateLone folds the one. False, with nothing
  // changed, otherwise.
  [[gnu::noinline]] bool UpdateLoneElements(Aggregate& own, CTDD* added, CTDD* removed,
                                            int count) const requires kLone {
    double values[kUsualElements];
    bool valued[kUsualElements];
    const int n = UsualValues(own, added, removed, count, values, valued);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      const Tally& tally = own.tally(i);
      if (valued[i]) {
        if (!(added != nullptr ? tally.LonePuts(values[i]) : tally.LoneTakes(values[i]))) {
          return false;
        }
      } else if (!tally.Lone()) {
        return false;
      }
    }
    own.set_tallied(n, count);
    for (int i = 0; i < n; ++i) {
      Tally& tally = own.tally(i);
      double sum = 0.0;
      if (valued[i]) {
        sum = added != nullptr ? tally.PutLone(values[i]) : tally.TakeLone(values[i]);
      } else {
        sum = tally.LoneSum();
      }
      own.SetValue(i, policy_.LoneValue(tally, sum));
    }
    return true;
  }

  // An aggregate whose tallies count the items before the change, and
  // module items entering and leaving: the same steps as the rest of
  // UpdateMany's, without the fresh tallies.
  TDD_SETS_INLINE void UpdateOwn(Aggregate& own, int n, CTDD* added, CTDD* removed, int count,
                                 ItemPosition first, ItemPosition end) const {
    double v = 0.0;
    if constexpr (Tally::kAllocates) {
      if (added != nullptr) {
        for (int i = 0; i < n; ++i) {
          Tally& tally = own.tally(i);
          if (tally.MayReserve() && ValueOf(added, added, i, &v)) tally.Reserve(v);
        }
      }
    }
    own.set_tallied(n, count);
    for (int i = 0; i < n; ++i) {
      Tally& tally = own.tally(i);
      if (ValueOf(removed, removed, i, &v)) tally.Take(v);
      if (ValueOf(added, added, i, &v)) tally.Put(v);
      if (tally.Stale()) Rebuild(tally, i, first, end);
      Write(own, i, tally);
    }
  }
  // Every other update. The usual one, an aggregate of one element whose
  // tallies count the items before the change and one module item entering
  // or leaving, inline (EnterOne, LeaveOne); the rest, and every check
  // again, UpdateMany's.
  TDD_SETS_OUT_OF_LINE bool UpdateOne(ATDD* aggregate, ATDD* added, ATDD* removed, int count,
                                      ItemPosition first, ItemPosition end) const {
    if (aggregate == nullptr) return false;
    Aggregate* const own = Own(aggregate);
    if (own == nullptr) return UpdateOther(aggregate, first, end);
    if (own->GetCount() == 1 && own->tallied() == 1) {
      if (removed == nullptr) {
        CTDD* const item = added != nullptr ? ModuleItem(added) : nullptr;
        if (item != nullptr && own->held() == count - 1) {
          EnterOne(*own, item, count, first, end);
          return true;
        }
      } else if (added == nullptr) {
        CTDD* const item = ModuleItem(removed);
        if (item != nullptr && own->held() == count + 1) {
          LeaveOne(*own, item, count, first, end);
          return true;
        }
      }
    }
    return UpdateMany(*own, added, removed, count, first, end);
  }

  // UpdateOwn's steps for one element and one item entering, or leaving.
  TDD_SETS_INLINE void EnterOne(Aggregate& own, CTDD* added, int count, ItemPosition first,
                                ItemPosition end) const {
    Tally& tally = own.tally(0);
    double v = 0.0;
    const bool valued = ValueOf(added, added, 0, &v);
    if constexpr (Tally::kAllocates) {
      if (valued && tally.MayReserve()) tally.Reserve(v);
    }
    own.set_tallied(1, count);
    if (valued) tally.Put(v);
    if (tally.Stale()) Rebuild(tally, 0, first, end);
    Write(own, 0, tally);
  }
  TDD_SETS_INLINE void LeaveOne(Aggregate& own, CTDD* removed, int count, ItemPosition first,
                                ItemPosition end) const {
    Tally& tally = own.tally(0);
    own.set_tallied(1, count);
    double v = 0.0;
    if (ValueOf(removed, removed, 0, &v)) tally.Take(v);
    if (tally.Stale()) Rebuild(tally, 0, first, end);
    Write(own, 0, tally);
  }
  [[gnu::noinline]] bool UpdateMany(Aggregate& own, ATDD* added, ATDD* removed, int count,
                                    ItemPosition first, ItemPosition end) const {
    const int n = own.GetCount();
    const int before = count - (added != nullptr ? 1 : 0) + (removed != nullptr ? 1 : 0);
    const bool fresh = own.tallied() != n || own.held() != before;
    CTDD* const own_added = added != nullptr ? ModuleItem(added) : nullptr;
    CTDD* const own_removed = removed != nullptr ? ModuleItem(removed) : nullptr;
    if (!fresh && (added == nullptr || own_added != nullptr) &&
        (removed == nullptr || own_removed != nullptr)) {
      UpdateOwn(own, n, own_added, own_removed, count, first, end);
      return true;
    }
    // What may fail comes first: a fresh tally, or room for the values
    // that enter. Nothing after it can.
    if (fresh) {
      Fresh(own, n, first, end);
    } else if constexpr (Tally::kAllocates) {
      if (added != nullptr) {
        double v = 0.0;
        for (int i = 0; i < n; ++i) {
          Tally& tally = own.tally(i);
          if (tally.MayReserve() && ValueOf(added, own_added, i, &v)) tally.Reserve(v);
        }
      }
    }
    own.set_tallied(n, count);
    for (int i = 0; i < n; ++i) {
      Tally& tally = own.tally(i);
      if (!fresh) {
        double v = 0.0;
        if (ValueOf(removed, own_removed, i, &v)) tally.Take(v);
        if (ValueOf(added, own_added, i, &v)) tally.Put(v);
      }
      if (tally.Stale()) Rebuild(tally, i, first, end);
      Write(own, i, tally);
    }
    return true;
  }

 public:
  // What sets this manager apart, the aggregate's length, count, time,
  // values and flags, then its tallies. [writer thread]
  void SaveAggregate(ATDD* aggregate, StateWriter& out) override {
    policy_.Save(out);
    const int n = aggregate->GetCount();
    Aggregate* own = Own(aggregate);
    out.U32(static_cast<std::uint32_t>(own != nullptr ? own->length() : element_count_));
    out.U32(static_cast<std::uint32_t>(n));
    out.F64(aggregate->GetTime());
    for (int i = 0; i < n; ++i) out.F64(aggregate->GetValue(i));
    for (int i = 0; i < n; ++i) out.U8(aggregate->IsSet(i) ? 1 : 0);
    // An aggregate of another class has no tallies: the restored one
    // rebuilds its own from the window's items, as this one would.
    const int tallied = own != nullptr ? own->tallied() : -1;
    out.U32(static_cast<std::uint32_t>(tallied));
    out.U32(static_cast<std::uint32_t>(own != nullptr ? own->held() : 0));
    for (int i = 0; i < tallied; ++i) own->tally(i).Save(out);
  }

  // An aggregate as SaveAggregate wrote it, of this manager's length and
  // parameters; null, with in failed, for any other bytes, and null when the
  // memory cannot be had. Allocates the aggregate (of this manager's length, not the
  // bytes') and what the tallies' records hold. [writer thread]
  ATDD* RestoreAggregate(StateReader& in) override {
    const bool matches = policy_.Matches(in);
    const std::uint32_t length = in.U32();
    const std::uint32_t n = in.U32();
    if (in.failed() || !matches || length != static_cast<std::uint32_t>(element_count_) ||
        n > length) {
      in.Fail();
      return nullptr;
    }
    Aggregate* aggregate = Aggregate::Create(element_count_);
    if (aggregate == nullptr) return nullptr;
    try {
      if (Restore(*aggregate, static_cast<int>(n), in)) return aggregate;
    } catch (const std::bad_alloc&) {
    }
    in.Fail();
    aggregate->Release();
    return nullptr;
  }

 private:
  // Comparing the type objects' addresses, as ModuleItem does: an aggregate
  // of another copy of the module is then one of another class.
  static Aggregate* Own(ATDD* aggregate) {
    return &typeid(*aggregate) == &typeid(Aggregate) ? static_cast<Aggregate*>(aggregate) : nullptr;
  }

  // Item is the aggregate's class, so that the module's own are written
  // directly.
  template <class Item>
  TDD_SETS_INLINE void Write(Item& aggregate, int i, Tally& tally) const {
    double value = 0.0;
    if (policy_.Result(tally, &value)) {
      aggregate.SetValue(i, value);
    } else if (aggregate.IsSet(i)) {
      aggregate.SetValue(i, std::numeric_limits<double>::quiet_NaN());
    }
  }

  // Tallies made from [first, end), which already holds the window after
  // this change. Until they are complete the aggregate's say they need
  // rebuilding.
  static void Fresh(Aggregate& aggregate, int n, ItemPosition first, ItemPosition end) {
    aggregate.set_tallied(-1, 0);
    for (int i = 0; i < n; ++i) {
      Tally& tally = aggregate.tally(i);
      tally.Clear();
      Fill(tally, i, first, end);
    }
  }

  // Puts element i of the items from the oldest to the newest.
  static void Fill(Tally& tally, int i, ItemPosition first, ItemPosition end) {
    for (ItemPosition at = end; at != first;) {
      --at;
      double v = 0.0;
      if (ValueOf(*at, i, &v)) {
        tally.Reserve(v);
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

  // An aggregate of another class: its values from tallies of the items.
  [[gnu::noinline]] bool UpdateOther(ATDD* aggregate, ItemPosition first, ItemPosition end) const {
    const int n = aggregate->GetCount();
    if (n <= 0) return true;
    const std::unique_ptr<Tally[]> tallies(new Tally[static_cast<std::size_t>(n)]);
    for (int i = 0; i < n; ++i) Rebuild(tallies[static_cast<std::size_t>(i)], i, first, end);
    for (int i = 0; i < n; ++i) Write(*aggregate, i, tallies[static_cast<std::size_t>(i)]);
    return true;
  }

  static bool Restore(Aggregate& aggregate, int n, StateReader& in) {
    aggregate.Load(n, in.F64());
    for (int i = 0; i < n; ++i) aggregate.LoadValue(i, in.F64());
    for (int i = 0; i < n; ++i) {
      const std::uint8_t set = in.U8();
      if (set > 1) return false;
      aggregate.LoadFlag(i, set == 1);
    }
    const std::uint32_t tallied = in.U32();
    const std::uint32_t held = in.U32();
    if (in.failed() || held > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return false;
    }
    if (tallied == static_cast<std::uint32_t>(-1)) {
      aggregate.set_tallied(-1, 0);
      return true;
    }
    if (tallied > static_cast<std::uint32_t>(aggregate.length())) return false;
    for (std::uint32_t i = 0; i < tallied; ++i) {
      if (!aggregate.tally(static_cast<int>(i)).Restore(in)) return false;
    }
    aggregate.set_tallied(static_cast<int>(tallied), static_cast<int>(held));
    return !in.failed();
  }

  const int element_count_;
  const int kind_;
  const Policy policy_;
};

// The manager of the aggregation named /*in*/ name (tdd/manager_factory.h),
// owned by the caller; null for a null, unknown or malformed name, a
// negative element_count, or no memory.
FactoryManager* MakeSetManager(const char* name, int element_count);

// For a window: its manager's Update for one module item entering (added)
// or leaving (removed; the other null) when the manager is the factory's
// mean, median or a quantile and the update the usual one
// (SetManager::UpdateUsual), done here without the call through the
// manager's table; false, with nothing done, for any other manager or
// update. The aggregate is the window's, which its manager made (or made
// again from a saved state): null, or of the manager's own class. Once the
// update is made here, a stamp (not null) gives the aggregate its time, as
// the window would through the aggregate's table. The mean is asked first.
// [the writer thread of the window's chain]
template <class Policy>
TDD_SETS_INLINE bool UpdateUsualOf(const SetManager<Policy>& manager, ATDD* aggregate, CTDD* added,
                                   CTDD* removed, int count, CTDD* stamp) {
  auto& own = *static_cast<typename SetManager<Policy>::Aggregate*>(aggregate);
  if (!manager.UpdateUsualOwn(own, added, removed, count)) return false;
  if (stamp != nullptr) own.SetTime(stamp->GetTime());
  return true;
}
TDD_SETS_INLINE bool UpdateUsual(ATDDMan& manager, ATDD* aggregate, CTDD* added, CTDD* removed,
                                 int count, CTDD* stamp) {
  if (aggregate == nullptr) return false;
  // The classes are final: a type names the very manager.
  const std::type_info& type = typeid(manager);
  if (&type == &typeid(SetManager<MeanPolicy>)) {
    return UpdateUsualOf(static_cast<const SetManager<MeanPolicy>&>(manager), aggregate, added,
                         removed, count, stamp);
  }
  if (&type == &typeid(SetManager<MedianPolicy>)) {
    return UpdateUsualOf(static_cast<const SetManager<MedianPolicy>&>(manager), aggregate, added,
                         removed, count, stamp);
  }
  if (&type == &typeid(SetManager<QuantilePolicy>)) {
    return UpdateUsualOf(static_cast<const SetManager<QuantilePolicy>&>(manager), aggregate, added,
                         removed, count, stamp);
  }
  return false;
}

}  // namespace tdd::sets

#endif  // TDD_SRC_AGGREGATION_SET_MANAGER_H_
