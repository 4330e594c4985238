// The module entry, the factories' host-facing operations and the holder of
// one host interface, against a host that records every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "entry/statics.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"

namespace tdd::testing {
namespace {

// Converts to the common base, so that factories of two different classes can stand in one list
// and be compared with the recorded calls.
YKUnknown* AsUnknown(YKUnknown* factory) { return factory; }

TEST(LoadApp, RegistersBothFactoriesWithTheRegistryAndReleasesItOnce) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  // The order is part of the check: the registry is fetched first, the TDD factory goes in before
  // the window factory, and the release comes last. The object of the last entry is read from the
  // recorded call itself, so for the release only the kind of call and its place are really
  // tested.
  const std::vector<HostCall> kExpected = {
      {"GetInterface", kHostRegistryId, nullptr},
      {"Register", kTDDFactoryId, AsUnknown(&tdd::tdd_factory)},
      {"Register", kTDDWindowFacId, AsUnknown(&tdd::window_factory)},
      {"Release registry", 0, host.calls.back().object},
  };
  EXPECT_EQ(host.calls, kExpected);
  // The reference that came with the registry was given back, while the host itself is only
  // borrowed and must not be released.
  EXPECT_EQ(host.registry_refs, 0);
  EXPECT_EQ(host.host_releases, 0);
}

TEST(LoadApp, HostWithoutRegistryGetsNotDoneAndNothingIsStored) {
  // A successful load comes first, so that both factories hold a known host. LoadApp looks for the
  // registry before it calls Init, which is why the refused host below cannot replace that one.
  FakeHost started;
  ASSERT_EQ(LoadApp(&started), kTddOk);
  FakeHost without;
  without.has_registry = false;
  EXPECT_EQ(LoadApp(&without), kTddNotDone);
  EXPECT_EQ(without.calls, (std::vector<HostCall>{{"GetInterface", kHostRegistryId, nullptr}}));
  EXPECT_TRUE(without.registered.empty());
  EXPECT_EQ(without.host_releases, 0);

  // Both factories still ask the host that was stored before.
  started.calls.clear();
  started.tdd_factory()->GetInterface(7);
  started.window_factory()->GetInterface(8);
  EXPECT_EQ(started.calls,
            (std::vector<HostCall>{{"GetInterface", 7, nullptr}, {"GetInterface", 8, nullptr}}));
  // Still only the lookup made by LoadApp: neither factory has turned to the refused host.
  EXPECT_EQ(without.calls.size(), 1u);
}

TEST(LoadApp, NullHostGetsNotDone) {
  FakeHost started;
  ASSERT_EQ(LoadApp(&started), kTddOk);
  // Null is turned away before either factory's Init, so the earlier host must still answer below.
  EXPECT_EQ(LoadApp(nullptr), kTddNotDone);
  started.calls.clear();
  started.tdd_factory()->GetInterface(7);
  EXPECT_EQ(started.calls, (std::vector<HostCall>{{"GetInterface", 7, nullptr}}));
}

TEST(LoadApp, AgainStoresTheNewHostAndRegistersWithItsRegistry) {
  FakeHost first;
  FakeHost second;
  ASSERT_EQ(LoadApp(&first), kTddOk);
  ASSERT_EQ(LoadApp(&second), kTddOk);
  // The factories are static objects, so both hosts were handed the same addresses and only the
  // stored host changes.
  EXPECT_EQ(second.tdd_factory(), first.tdd_factory());
  EXPECT_EQ(second.window_factory(), first.window_factory());
  // Both records are emptied so that what follows counts the forwarded call alone.
  first.calls.clear();
  second.calls.clear();
  second.tdd_factory()->GetInterface(7);
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(second.calls.size(), 1u);
}

// A host whose registry refuses the second registration by throwing.
TEST(LoadApp, RegistryThatThrowsIsStillReleasedOnce) {
  FakeHost host;
  // The first registration has already succeeded when this one throws, so the exception leaves
  // LoadApp with the registry still held.
  host.registry_throws_on = kTDDWindowFacId;
  EXPECT_THROW(LoadApp(&host), std::runtime_error);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(),
                       HostCall{"Release registry", 0, host.calls.back().object}),
            1);
  EXPECT_EQ(host.registry_refs, 0);
  EXPECT_EQ(host.host_releases, 0);
}

TEST(Factories, AnswerWhatTheHostAnswersForEveryId) {
  FakeHost host;
  // With this off the host answers null even for the ids of the registered factories, so a factory
  // that answered its own id would be noticed.
  host.answers_registered = false;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  for (YKUnknown* factory : {AsUnknown(host.tdd_factory()), AsUnknown(host.window_factory())}) {
    // Zero and -1 are included because a factory passes on an id without checking it.
    for (int id : {kHostRegistryId, kNotifyFactoryId, kTDDFactoryId, kTDDWindowFacId, 0, -1}) {
      // The host is asked directly for the expected answer, and that call is then cleared, leaving
      // only the factory's own call to compare.
      YKUnknown* expected = host.GetInterface(id);
      host.calls.clear();
      EXPECT_EQ(factory->GetInterface(id), expected) << id;
      EXPECT_EQ(host.calls, (std::vector<HostCall>{{"GetInterface", id, nullptr}})) << id;
    }
    // The factory answers no id by itself, not even its own.
    EXPECT_EQ(factory->GetInterface(kTDDFactoryId), nullptr);
    EXPECT_EQ(factory->GetInterface(kTDDWindowFacId), nullptr);
  }
}

TEST(Factories, WithoutAStoredHostAnswerNull) {
  // Local factories are used because the static ones may hold a host from an earlier LoadApp.
  CTDDFac items;
  CTDDWndFac windows;
  for (int id : {kHostRegistryId, kNotifyFactoryId, kTDDFactoryId}) {
    EXPECT_EQ(items.GetInterface(id), nullptr) << id;
    EXPECT_EQ(windows.GetInterface(id), nullptr) << id;
  }
  // Items need no host; windows need one for their notifier.
  ATDD* item = items.CreateTDD(1, 0.0);
  ASSERT_NE(item, nullptr);
  item->Release();
  // Installed after the item has ended, so the balance covers only what the refused CreateWindow
  // may have built.
  InstanceCounter counter;
  ScopedApplication installed(&counter);
  EXPECT_EQ(windows.CreateWindow(10, 1, nullptr), nullptr);
  EXPECT_TRUE(counter.Balanced());
}

TEST(Factories, ReleaseHasNoEffect) {
  FakeHost host;
  ASSERT_EQ(LoadApp(&host), kTddOk);
  // Repeated releases would end an object that kept a count. The factories must still make items
  // and forward calls afterwards.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.tdd_factory()->Release(), kTddOk);
    EXPECT_EQ(host.window_factory()->Release(), kTddOk);
  }
  ATDD* item = host.tdd_factory()->CreateTDD(2, 1.0);
  ASSERT_NE(item, nullptr);
  item->Release();
  host.calls.clear();
  host.tdd_factory()->GetInterface(5);
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.host_releases, 0);
}

TEST(InterfaceHolder, FetchesByTheInterfacesIdAndReleasesOnce) {
  FakeHost host;
  {
    YKPtr<YKNotifyFactory> source(&host);
    ASSERT_TRUE(source);
    EXPECT_EQ(host.calls, (std::vector<HostCall>{{"GetInterface", kNotifyFactoryId, nullptr}}));
    EXPECT_EQ(host.notify_factory_refs, 1);
    // A second holder asks again and holds a reference of its own.
    {
      // The same object is answered, but the count goes from 1 to 2, and the end of the inner
      // scope gives back exactly one.
      YKPtr<YKNotifyFactory> again(&host);
      EXPECT_EQ(again.get(), source.get());
      EXPECT_EQ(host.notify_factory_refs, 2);
    }
    EXPECT_EQ(host.notify_factory_refs, 1);
  }
  EXPECT_EQ(host.notify_factory_refs, 0);
  EXPECT_EQ(host.host_releases, 0);
}

TEST(InterfaceHolder, ReleasesNothingWhenTheHostHasNoSuchInterface) {
  FakeHost host;
  host.has_notify_factory = false;
  {
    YKPtr<YKNotifyFactory> source(&host);
    EXPECT_FALSE(source);
  }
  // The lookup is the only call: a holder that got null has nothing to release at the end of its
  // scope.
  EXPECT_EQ(host.calls, (std::vector<HostCall>{{"GetInterface", kNotifyFactoryId, nullptr}}));
  EXPECT_EQ(host.host_releases, 0);
}

TEST(InterfaceHolder, ReleasesWhenAnExceptionLeavesItsScope) {
  FakeHost host;
  try {
    YKPtr<HostRegistry> registry(&host);
    // Unwinding destroys the holder before the handler is entered, so the release is already
    // recorded when the checks run.
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(host.registry_refs, 0);
  EXPECT_EQ(host.calls.back().what, "Release registry");
}

}  // namespace
}  // namespace tdd::testing
