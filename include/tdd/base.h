// The exported counting base and the abstract notification payload. Other
// plug-ins derive from both and link against the module for their members.
#ifndef TDD_BASE_H_
#define TDD_BASE_H_

#include "tdd/types.h"

class CTDD;

// Reports every instance's birth and death, by the name the instance carries,
// to the current application object's counter (ARefCountMan), if there is
// one. It counts instances, not holders: it keeps nothing alive.
//
// Each report is made under a counting lock, so reports under the same lock
// never overlap. An exception thrown by IncrementCount leaves the constructor
// (the name is freed); DecrementCount runs in a destructor and must not
// throw. An allocation failure while copying the name leaves the constructor
// with nothing reported.
class TDD_EXPORT RefCount {
 public:
  // Copies /*in*/ name (null counts as "") and reports the birth under it.
  // [any thread]
  explicit RefCount(const char* name);
  // A copy is a new instance of the source's class: copies the name, reports.
  // [any thread]
  RefCount(const RefCount& other);
  // Reports the death under the name carried now, then frees the name.
  // [any thread]
  virtual ~RefCount();
  // Takes other's name; reports nothing. The death is reported under it.
  // [one thread at a time]
  RefCount& operator=(const RefCount& other);

  // The name this instance is counted under; valid while the instance lives.
  // [one thread at a time]
  const char* InstanceName() const { return instanceName; }

 private:
  friend class CTDD;
  struct ItemLockTag {};
  // The module's items are named "CTDD" and report their births under the
  // item counting lock.
  TDD_HIDDEN explicit RefCount(ItemLockTag);
  // The same name, for items made a batch at a time: their maker reports
  // the births itself, under one hold of the item counting lock.
  struct ItemBatchTag {};
  TDD_HIDDEN explicit RefCount(ItemBatchTag);

  TDD_HIDDEN void FreeName();

  // A heap copy of the name, or one of the module's static names, which are
  // never freed: the module's own items carry "CTDD" without a copy.
  const char* instanceName;
};

// Abstract base of the payloads that windows hand to notifiers. RefCount is
// its virtual base, built and named by the most-derived class; since
// NotifyData is abstract it never names an instance itself.
class TDD_EXPORT NotifyData : public virtual RefCount {
 public:
  // Names nothing: the most-derived class names the instance. [any thread]
  NotifyData();
  // Assigns nothing of the counting base: the name belongs to the most-derived
  // class, and NotifyData never is one. Answers this instance. [one thread
  // at a time]
  NotifyData& operator=(const NotifyData& other);

  // A new instance equal to this one, owned by the caller; null when the
  // memory for it cannot be obtained. [one thread at a time]
  virtual NotifyData* Clone() = 0;
  // Ends the instance; answers kTddOk. No holder may use it afterwards. [one
  // thread at a time]
  virtual int Release() = 0;
  // For the host and other plug-ins; the module's items answer 0. [one
  // thread at a time]
  virtual int QueryAux(int what) = 0;
  virtual int GetAuxKind() = 0;

 protected:
  // Payloads are ended by Release, not deleted by their holders.
  ~NotifyData() override;

 private:
  NotifyData(const NotifyData& other);
};

#endif  // TDD_BASE_H_
