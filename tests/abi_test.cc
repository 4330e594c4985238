// The binary contract with hosts and plug-ins built elsewhere: the table slot
// of every interface operation, the layout of the types that cross the
// boundary, the fixed ids and codes, and the module's exported symbols.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "support/alloc_failure.h"
#include "support/fake_host.h"
#include "tdd/tdd.h"

namespace tdd::testing {
namespace {

// ---- Operation slots ------------------------------------------------------

struct Slot {
  const char* operation;
  std::ptrdiff_t index;  // -1: not a virtual function, or this is adjusted
};

// Under the Itanium ABI a pointer to a virtual member function holds 1 plus
// the operation's byte offset in the table, and an adjustment of this (0 for
// operations of a primary base). ARM keeps the offset unshifted and marks
// virtual functions in the adjustment's low bit instead.
template <class MemberFunction>
Slot SlotOf(const char* operation, MemberFunction function) {
  struct Raw {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(MemberFunction) == sizeof(Raw));
  Raw raw;
  std::memcpy(&raw, &function, sizeof raw);
#if defined(__arm__) || defined(__aarch64__)
  if ((raw.adj & 1) == 0 || (raw.adj >> 1) != 0) return {operation, -1};
  return {operation, static_cast<std::ptrdiff_t>(raw.ptr / sizeof(void*))};
#else
  if ((raw.ptr & 1) == 0 || raw.adj != 0) return {operation, -1};
  return {operation, static_cast<std::ptrdiff_t>((raw.ptr - 1) / sizeof(void*))};
#endif
}

// Spelling the signature out makes a changed signature fail to compile: a
// pointer to member converts only to a type with exactly its parameters and
// result.
#define TDD_SLOT(Class, Operation, Result, Parameters) \
  SlotOf<Result(Class::*) Parameters>(#Operation, &Class::Operation)

void ExpectSlotsFrom(std::ptrdiff_t first, std::initializer_list<Slot> slots) {
  for (const Slot& slot : slots) EXPECT_EQ(slot.index, first++) << slot.operation;
}

// One operation a line, in table order.
// clang-format off
TEST(InterfaceSlots, HostInterfaces) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKUnknown, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKUnknown, Release, int, ())});
  ExpectSlotsFrom(0, {TDD_SLOT(HostRegistry, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(HostRegistry, Release, int, ()),
                      TDD_SLOT(HostRegistry, Register, int, (int, YKUnknown*))});
  ExpectSlotsFrom(0, {TDD_SLOT(YKNotifyFactory, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKNotifyFactory, Release, int, ()),
                      TDD_SLOT(YKNotifyFactory, HostReserved0, int, ()),
                      TDD_SLOT(YKNotifyFactory, HostReserved1, int, ()),
                      TDD_SLOT(YKNotifyFactory, CreateNotifier, Notifier*, ())});
  ExpectSlotsFrom(0, {TDD_SLOT(Notifier, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(Notifier, Release, int, ()),
                      TDD_SLOT(Notifier, HostReserved0, int, ()),
                      TDD_SLOT(Notifier, HostReserved1, int, ()),
                      TDD_SLOT(Notifier, NotifyWindow, int, (int, YKTDDWindow*, int, int)),
                      TDD_SLOT(Notifier, NotifyItem, int, (int, ATDD*, YKTDDWindow*, int))});
  ExpectSlotsFrom(0, {TDD_SLOT(ARefCountMan, IncrementCount, int, (int, const char*)),
                      TDD_SLOT(ARefCountMan, DecrementCount, int, (int, const char*))});
}

TEST(InterfaceSlots, Factories) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDFactory, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDFactory, Release, int, ()),
                      TDD_SLOT(YKTDDFactory, CreateTDD, ATDD*, (int, double))});
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDWindowFac, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDWindowFac, Release, int, ()),
                      TDD_SLOT(YKTDDWindowFac, CreateWindow, YKTDDWindow*, (int, int, ATDDMan*))});
}

// RefCount is a virtual base that is not nearly empty (it holds the name), so
// NotifyData cannot share its table and has a table of its own, first in the
// object. The destructor that NotifyData declares overrides RefCount's, which
// lives in that virtual base's separate table, so it also takes two entries
// (complete object, then deleting) in NotifyData's own table, after the four
// operations declared before it. ATDD's operations follow those six entries.
TEST(InterfaceSlots, NotificationDataAndItems) {
  ExpectSlotsFrom(0, {TDD_SLOT(NotifyData, Clone, NotifyData*, ()),
                      TDD_SLOT(NotifyData, Release, int, ()),
                      TDD_SLOT(NotifyData, QueryAux, int, (int)),
                      TDD_SLOT(NotifyData, GetAuxKind, int, ())});
  ExpectSlotsFrom(0, {TDD_SLOT(ATDD, Clone, NotifyData*, ()), TDD_SLOT(ATDD, Release, int, ()),
                      TDD_SLOT(ATDD, QueryAux, int, (int)), TDD_SLOT(ATDD, GetAuxKind, int, ())});
  ExpectSlotsFrom(6, {TDD_SLOT(ATDD, GetTime, double, ()),
                      TDD_SLOT(ATDD, SetTime, void, (double)),
                      TDD_SLOT(ATDD, GetCount, int, ()),
                      TDD_SLOT(ATDD, MapIndex, int, (int)),
                      TDD_SLOT(ATDD, IsSet, bool, (int)),
                      TDD_SLOT(ATDD, GetValue, double, (int)),
                      TDD_SLOT(ATDD, SetValue, void, (int, double)),
                      TDD_SLOT(ATDD, CopyFrom, ATDD&, (const ATDD&))});
}

TEST(InterfaceSlots, AggregationManager) {
  ExpectSlotsFrom(
      0, {TDD_SLOT(ATDDMan, CreateAggregate, ATDD*, ()),
          TDD_SLOT(ATDDMan, Update, bool, (ATDD*, ATDD*, ATDD*, int, ItemPosition, ItemPosition)),
          TDD_SLOT(ATDDMan, GetKind, int, ())});
}

TEST(InterfaceSlots, WindowHasItsSixteenOperationsInOrder) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDWindow, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDWindow, Release, int, ()),
                      TDD_SLOT(YKTDDWindow, Add, int, (ATDD*)),
                      TDD_SLOT(YKTDDWindow, AttachChild, int, (YKTDDWindow*)),
                      TDD_SLOT(YKTDDWindow, GetInfo, int, (int, double*)),
                      TDD_SLOT(YKTDDWindow, GetAggregate, int, (ATDD**, int*)),
                      TDD_SLOT(YKTDDWindow, GetItemRange, int, (ItemPosition*, ItemPosition*)),
                      TDD_SLOT(YKTDDWindow, GetConstItemRange, int, (ItemPosition*, ItemPosition*)),
                      TDD_SLOT(YKTDDWindow, FindByTime, ATDD*, (double, int, int*)),
                      TDD_SLOT(YKTDDWindow, GetChild, int, (YKTDDWindow**)),
                      TDD_SLOT(YKTDDWindow, GetNotifier, int, (Notifier**)),
                      TDD_SLOT(YKTDDWindow, GetManagerKind, int, (int*)),
                      TDD_SLOT(YKTDDWindow, Lock, int, ()),
                      TDD_SLOT(YKTDDWindow, Unlock, int, ()),
                      TDD_SLOT(YKTDDWindow, IsLocked, bool, ()),
                      TDD_SLOT(YKTDDWindow, IsRoot, bool, ())});
}

TEST(InterfaceSlots, WindowQueueExtension) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDWindowQueue, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDWindowQueue, Release, int, ()),
                      TDD_SLOT(YKTDDWindowQueue, ApplyQueue, int, ())});
}

TEST(InterfaceSlots, CheckpointExtension) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDCheckpoint, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDCheckpoint, Release, int, ()),
                      TDD_SLOT(YKTDDCheckpoint, GetStateSize, int, (std::uint64_t*)),
                      TDD_SLOT(YKTDDCheckpoint, Save, int,
                               (unsigned char*, std::uint64_t, std::uint64_t*)),
                      TDD_SLOT(YKTDDCheckpoint, Restore, int,
                               (const unsigned char*, std::uint64_t))});
}

TEST(InterfaceSlots, ManagerFactory) {
  ExpectSlotsFrom(0, {TDD_SLOT(YKTDDManagerFactory, GetInterface, YKUnknown*, (int)),
                      TDD_SLOT(YKTDDManagerFactory, Release, int, ()),
                      TDD_SLOT(YKTDDManagerFactory, CreateManager, ATDDMan*, (const char*, int)),
                      TDD_SLOT(YKTDDManagerFactory, DestroyManager, int, (ATDDMan*))});
}
// clang-format on

// ---- Destructor entries -----------------------------------------------------

// Destructors have no member pointers, so their entries are checked by
// calling them through the table, the way code built elsewhere would.
using TableDestructor = void (*)(void*);

TableDestructor EntryOf(void* object, std::ptrdiff_t slot) {
  void* const* table;
  std::memcpy(&table, object, sizeof table);
  TableDestructor entry;
  std::memcpy(&entry, &table[slot], sizeof entry);
  return entry;
}

// Ends an object placed in storage the test owns, or on the heap.
template <class Probe>
void ExpectDestructorEntries(std::ptrdiff_t complete, std::ptrdiff_t deleting) {
  bool ended = false;
  alignas(Probe) unsigned char storage[sizeof(Probe)];
  auto* placed = new (storage) Probe(&ended);
  EntryOf(placed, complete)(placed);
  EXPECT_TRUE(ended) << "slot " << complete << " is not the complete-object destructor";

  ended = false;
  const long before = LiveBlocks();
  auto* owned = new Probe(&ended);
  EntryOf(owned, deleting)(owned);
  EXPECT_TRUE(ended) << "slot " << deleting << " is not the deleting destructor";
  EXPECT_EQ(LiveBlocks(), before) << "slot " << deleting << " did not free the object";
}

class ProbeItem final : public ATDD {
 public:
  explicit ProbeItem(bool* ended) : RefCount("ProbeItem"), ended_(ended) {}
  ~ProbeItem() override { *ended_ = true; }
  NotifyData* Clone() override { return nullptr; }
  int Release() override { return 0; }
  int QueryAux(int) override { return 0; }
  int GetAuxKind() override { return 0; }
  double GetTime() override { return 0; }
  void SetTime(double) override {}
  int GetCount() override { return 0; }
  int MapIndex(int i) override { return i; }
  bool IsSet(int) override { return false; }
  double GetValue(int) override { return 0; }
  void SetValue(int, double) override {}
  ATDD& CopyFrom(const ATDD&) override { return *this; }

 private:
  bool* ended_;
};

class ProbeCounted final : public RefCount {
 public:
  explicit ProbeCounted(bool* ended) : RefCount("ProbeCounted"), ended_(ended) {}
  ~ProbeCounted() override { *ended_ = true; }

 private:
  bool* ended_;
};

class ProbeManager final : public ATDDMan {
 public:
  explicit ProbeManager(bool* ended) : ended_(ended) {}
  ~ProbeManager() override { *ended_ = true; }
  ATDD* CreateAggregate() override { return nullptr; }
  bool Update(ATDD*, ATDD*, ATDD*, int, ItemPosition, ItemPosition) override { return false; }
  int GetKind() override { return 9; }

 private:
  bool* ended_;
};

TEST(DestructorEntries, FollowTheOperationsDeclaredBeforeThem) {
  // The counting base's table holds only its destructor.
  ExpectDestructorEntries<ProbeCounted>(0, 1);
  // An item's own table: NotifyData's four operations, then the destructor.
  ExpectDestructorEntries<ProbeItem>(4, 5);
  // A manager's virtual destructor comes last, after its three operations.
  ExpectDestructorEntries<ProbeManager>(3, 4);
}

// Interfaces declare no virtual destructor (it would take two table entries
// and invite deleting through an interface); they are ended by Release.
static_assert(!std::has_virtual_destructor_v<YKUnknown>);
static_assert(!std::has_virtual_destructor_v<HostRegistry>);
static_assert(!std::has_virtual_destructor_v<YKNotifyFactory>);
static_assert(!std::has_virtual_destructor_v<Notifier>);
static_assert(!std::has_virtual_destructor_v<ARefCountMan>);
static_assert(!std::has_virtual_destructor_v<YKTDDFactory>);
static_assert(!std::has_virtual_destructor_v<YKTDDWindowFac>);
static_assert(!std::has_virtual_destructor_v<YKTDDWindow>);
static_assert(std::has_virtual_destructor_v<RefCount>);
static_assert(std::has_virtual_destructor_v<ATDDMan>);

// ---- Layout of what crosses the boundary -----------------------------------

// An interface is one table pointer and nothing else.
static_assert(sizeof(YKUnknown) == sizeof(void*));
static_assert(sizeof(HostRegistry) == sizeof(void*));
static_assert(sizeof(YKNotifyFactory) == sizeof(void*));
static_assert(sizeof(Notifier) == sizeof(void*));
static_assert(sizeof(ARefCountMan) == sizeof(void*));
static_assert(sizeof(YKTDDFactory) == sizeof(void*));
static_assert(sizeof(YKTDDWindowFac) == sizeof(void*));
static_assert(sizeof(YKTDDWindow) == sizeof(void*));
static_assert(sizeof(ATDDMan) == sizeof(void*));

// Plug-ins derive from the counting base and the payload: their sizes are
// part of every derived class's layout. RefCount is a table pointer and the
// name; NotifyData and ATDD add their own table pointer before it.
static_assert(sizeof(RefCount) == 2 * sizeof(void*));
static_assert(sizeof(NotifyData) == 3 * sizeof(void*));
static_assert(sizeof(ATDD) == 3 * sizeof(void*));

// A position is a plain value that plug-ins built elsewhere copy and walk.
static_assert(std::is_standard_layout_v<ItemPosition>);
static_assert(std::is_trivially_copyable_v<ItemPosition>);
static_assert(std::is_trivially_destructible_v<ItemPosition>);
static_assert(std::is_aggregate_v<ItemPosition>);
static_assert(sizeof(ItemPosition) == sizeof(void*) + 2 * sizeof(std::uint32_t));
static_assert(alignof(ItemPosition) == alignof(void*));
static_assert(offsetof(ItemPosition, slots) == 0);
static_assert(offsetof(ItemPosition, mask) == sizeof(void*));
static_assert(offsetof(ItemPosition, index) == sizeof(void*) + sizeof(std::uint32_t));
static_assert(std::is_same_v<decltype(ItemPosition::slots), ATDD* const*>);
static_assert(std::is_same_v<decltype(ItemPosition::mask), std::uint32_t>);
static_assert(std::is_same_v<decltype(ItemPosition::index), std::uint32_t>);

// ---- Ids and codes ----------------------------------------------------------

static_assert(kHostRegistryId == 102 && HostRegistry::kInterfaceId == 102);
static_assert(kNotifyFactoryId == 138 && YKNotifyFactory::kInterfaceId == 138);
static_assert(kTDDFactoryId == 338 && YKTDDFactory::kInterfaceId == 338);
static_assert(kTDDWindowFacId == 339 && YKTDDWindowFac::kInterfaceId == 339);
static_assert(kTDDWindowQueueId == 340 && YKTDDWindowQueue::kInterfaceId == 340);
static_assert(kTDDCheckpointId == 342 && YKTDDCheckpoint::kInterfaceId == 342);
static_assert(kTDDManagerFactoryId == 341 && YKTDDManagerFactory::kInterfaceId == 341);
static_assert(kSetMeanManKind == 1 && kSetSumManKind == 2 && kSetCountManKind == 3 &&
              kSetMinManKind == 4 && kSetMaxManKind == 5 && kSetVarManKind == 6 &&
              kSetStdManKind == 7 && kSetMedianManKind == 8 && kSetQuantileManKind == 9);
static_assert(kTddOk == 0 && kTddNotDone == -1 && kTddNotOffered == -2);
static_assert(kNotifyWindowUpdated == 4 && kNotifyItemAdded == 7 && kNotifyItemExpired == 8);
static_assert(kInfoNewestTime == 0 && kInfoOldestTime == 1 && kInfoWidth == 2 && kInfoPeriod == 3 &&
              kInfoAggregateCount == 4);
static_assert(kLockWaitMs == 60000);

// ---- Exported symbols -------------------------------------------------------

std::string Demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0) return name;
  std::string result = text;
  std::free(text);
  return result;
}

// The names of the dynamic symbols a library defines.
struct DynamicSymbols {
  std::set<std::string> names;
  std::set<std::string> unique;  // GNU unique symbols, which pin a module in memory
  bool read = false;
};

DynamicSymbols ReadDynamicSymbols(const std::string& library) {
  DynamicSymbols symbols;
  const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string field, type, name;
    while (fields >> field) {
      type = name;
      name = field;
    }
    if (name.empty()) continue;
    symbols.names.insert(name);
    if (type == "u") symbols.unique.insert(name);
  }
  symbols.read = pclose(pipe) == 0;
  return symbols;
}

struct ExpectedSymbols {
  std::set<std::string> required;
  std::set<std::string> optional;  // a compiler may leave these out
};

ExpectedSymbols ReadExpectedSymbols() {
  std::ifstream file(TDD_SOURCE_DIR "/tests/exported_symbols.txt");
  ExpectedSymbols names;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '?') {
      names.optional.insert(line.substr(1));
    } else {
      names.required.insert(line);
    }
  }
  return names;
}

TEST(ExportedSymbols, AreExactlyTheCheckedInList) {
  const DynamicSymbols actual = ReadDynamicSymbols(TDD_MODULE_PATH);
  ASSERT_TRUE(actual.read) << "could not run nm on " << TDD_MODULE_PATH;
  const ExpectedSymbols expected = ReadExpectedSymbols();
  ASSERT_FALSE(expected.required.empty()) << "tests/exported_symbols.txt is missing or empty";

  std::string unexpected, missing;
  for (const std::string& name : actual.names) {
    if (!expected.required.count(name) && !expected.optional.count(name)) {
      unexpected += "\n  " + name + "  (" + Demangled(name) + ")";
    }
  }
  for (const std::string& name : expected.required) {
    if (!actual.names.count(name)) missing += "\n  " + name + "  (" + Demangled(name) + ")";
  }
  EXPECT_TRUE(unexpected.empty()) << "exported but not in tests/exported_symbols.txt:"
                                  << unexpected;
  EXPECT_TRUE(missing.empty()) << "in tests/exported_symbols.txt but not exported:" << missing;
  EXPECT_TRUE(actual.unique.empty())
      << "GNU unique symbols keep the module loaded: " << *actual.unique.begin();
}

}  // namespace
}  // namespace tdd::testing
