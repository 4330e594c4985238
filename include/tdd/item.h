// TDD items: a time stamp and a fixed number of double values, each with a
// set flag. Items take no lock; whoever shares one between threads serialises
// its use: every item operation is [one thread at a time]. Operations verify
// no index: 0 <= i < GetCount() is the caller's obligation.
#ifndef TDD_ITEM_H_
#define TDD_ITEM_H_

#include "tdd/base.h"
#include "tdd/host.h"

class ATDD : public NotifyData {
 public:
  // Clone, Release, QueryAux and GetAuxKind come from NotifyData. Clone
  // answers a deep copy (values and flags) that the caller owns, or null.

  // The time stamp. [one thread at a time]
  virtual double GetTime() = 0;
  virtual void SetTime(double t) = 0;
  // The number of elements. [one thread at a time]
  virtual int GetCount() = 0;
  // Answers i unchanged. [one thread at a time]
  virtual int MapIndex(int i) = 0;
  // True once SetValue stored element i; nothing clears a flag. [one thread
  // at a time]
  virtual bool IsSet(int i) = 0;
  // Element i's value. [one thread at a time]
  virtual double GetValue(int i) = 0;
  // Stores v in element i and marks it set. [one thread at a time]
  virtual void SetValue(int i, double v) = 0;
  // Takes other's count, time and values (not its flags, which stay as they
  // were); answers this item. The arrays never grow: when other has more
  // elements than this item was made with, only as many values as fit are
  // copied and count becomes that number. [one thread at a time]
  virtual ATDD& CopyFrom(const ATDD& other) = 0;

 protected:
  ATDD() : RefCount("ATDD") {}
  ~ATDD() override = default;
};

// The TDD factory, registered under kTDDFactoryId: a static object of the
// module, whose Release answers kTddOk and has no effect.
class YKTDDFactory : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDFactoryId;
  // Answers a new item of count elements, all 0.0 and not set, owned by the
  // caller; null when count is negative or the memory cannot be obtained.
  // [any thread]
  virtual ATDD* CreateTDD(int count, double time) = 0;

 protected:
  ~YKTDDFactory() = default;
};

#endif  // TDD_ITEM_H_
