// The host's side of the contract: its component model, registry, notifier
// source and notifiers, the application object with its optional instance
// counter, the holder that fetches one host interface, and the module entry.
//
// The host implements every interface in this header; the module calls them.
// Operation order is the binary contract: a released interface never changes,
// a later extension is a new interface with a new id. Interfaces have no
// virtual destructor (they are ended by Release); their destructors are
// protected so that nobody deletes one through an interface pointer.
//
// Thread tags: [any thread]; [writer thread], the thread running the Add of
// the window's chain; [host thread], the thread that loads the module.
#ifndef TDD_HOST_H_
#define TDD_HOST_H_

#include "tdd/types.h"

class ATDD;
class YKTDDWindow;

// Root of the host's component model.
class YKUnknown {
 public:
  // Answers the interface with this id, carrying one reference that the
  // caller ends with Release, or null when there is none. [any thread]
  virtual YKUnknown* GetInterface(int id) = 0;
  // Ends one reference. The module never looks at the answer. [any thread]
  virtual int Release() = 0;

 protected:
  ~YKUnknown() = default;
};

// The host's factory registry, answered for kHostRegistryId.
class HostRegistry : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kHostRegistryId;
  // Enters /*in*/ factory under id. The module's factories are static objects:
  // the registry may keep the pointers until the module is unloaded and
  // release them any number of times. The answer is not used. [host thread,
  // inside LoadApp]
  virtual int Register(int id, YKUnknown* factory) = 0;

 protected:
  ~HostRegistry() = default;
};

// One notification sink per window. Calls are synchronous and come from the
// writer thread of the window's chain only, never from two threads at once.
class Notifier : public YKUnknown {
 public:
  // Slots kept for the host's own use. [never called by the module]
  virtual int HostReserved0() = 0;
  virtual int HostReserved1() = 0;
  // (code, window, 0, 0): kNotifyWindowUpdated at the end of each applied Add.
  // The answer is not used. [writer thread]
  virtual int NotifyWindow(int code, YKTDDWindow* window, int arg1, int arg2) = 0;
  // (code, item, window, 0): kNotifyItemAdded or kNotifyItemExpired. The item
  // stays the window's; an expired item is released before the Add that
  // reported it returns, so keep a Clone, never the pointer. The answer is
  // not used. [writer thread]
  virtual int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int arg) = 0;

 protected:
  ~Notifier() = default;
};

// The host's notifier source, answered for kNotifyFactoryId.
class YKNotifyFactory : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kNotifyFactoryId;
  // Slots kept for the host's own use. [never called by the module]
  virtual int HostReserved0() = 0;
  virtual int HostReserved1() = 0;
  // Answers a new notifier for the calling window, carrying one reference
  // that the window ends with Release when it is destroyed; null for none.
  // Called from CreateWindow. [any thread]
  virtual Notifier* CreateNotifier() = 0;

 protected:
  ~YKNotifyFactory() = default;
};

// The host's instance counter, implemented by the application object if the
// host counts instances. Both calls are made while the module holds one of
// its counting locks, which are not re-entrant: the counter must not build or
// destroy a counted instance from inside them. The name is valid for the
// duration of the call only. [any thread]
class ARefCountMan {
 public:
  // One call per counted instance built; the first argument is always 0.
  // [any thread]
  virtual int IncrementCount(int reserved, const char* name) = 0;
  // One call per counted instance destroyed, under the name it carries then.
  // It is made from a destructor: it must not throw. [any thread]
  virtual int DecrementCount(int reserved, const char* name) = 0;

 protected:
  ~ARefCountMan() = default;
};

// The host application object. A host that counts instances derives its
// application object from both HostApplication and ARefCountMan; the module
// finds the counter by a run-time type query on the installed object.
class HostApplication {
 public:
  virtual ~HostApplication() = default;
};

extern "C" {
// Installs /*in*/ app as the process's current application object, or none
// for null. The module does not own it; the host keeps it alive while it is
// installed. Every birth or death reported after this call returns goes to
// the new object. [any thread]
TDD_EXPORT void TDDSetApplication(HostApplication* app);
// Answers the current application object, or null. [any thread]
TDD_EXPORT HostApplication* TDDGetApplication(void);

// The module's entry. /*in*/ host is borrowed and must stay valid while the
// module is loaded. Fetches the registry (kHostRegistryId), stores host in
// both factories, registers them under kTDDFactoryId and kTDDWindowFacId and
// releases the registry. Answers kTddOk, or kTddNotDone for a null host or a
// host without a registry (then nothing was stored or registered). Exceptions
// thrown by the host pass through. Call it before handing out either
// factory. [host thread]
TDD_EXPORT int LoadApp(YKUnknown* host);
}

// Holds one host interface, fetched by that interface's own id, and releases
// it when the holder ends (also when an exception leaves its scope). Test the
// pointer for null before calling through it. [the holder's thread]
template <class Interface>
class YKPtr {
 public:
  explicit YKPtr(YKUnknown* source) : target_(nullptr), source_(source) { target_ = Fetch(); }
  YKPtr(const YKPtr&) = delete;
  YKPtr& operator=(const YKPtr&) = delete;
  ~YKPtr() {
    if (target_ != nullptr) target_->Release();
  }

  Interface* get() const { return target_; }
  Interface* operator->() const { return target_; }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  // Answers source's interface for Interface::kInterfaceId; stores nothing.
  Interface* Fetch() const {
    return static_cast<Interface*>(source_->GetInterface(Interface::kInterfaceId));
  }

  Interface* target_;
  YKUnknown* source_;
};

#endif  // TDD_HOST_H_
