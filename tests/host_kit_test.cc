// The SDK's ready host (tdd/host_kit.h) with the real shared module: loaded,
// used for a window with the host's own notifiers, and closed again; and the
// loader's answers when there is no module to load.
#include "tdd/host_kit.h"

#include <gtest/gtest.h>

#include <string>

#include "tdd/tdd.h"

namespace tdd::testing::host_kit_test {
namespace {

// Checks the SDK's host from both ends: what it answers when asked directly, and what a window's
// notifier hears while the module runs. Each notifier writes into a Heard owned by the test body,
// so the tallies can still be read after the window has destroyed its notifier. Reference counts
// and interface lookups on the host then show whether anything was left behind.
struct Heard {
  int added = 0;
  int expired = 0;
  int updated = 0;
  int notifiers_ended = 0;
};

class CountingNotifier final : public YKKitNotifier {
 public:
  explicit CountingNotifier(Heard& heard) : heard_(heard) {}
  ~CountingNotifier() override { ++heard_.notifiers_ended; }

  // Window codes other than kNotifyWindowUpdated are ignored, so they cannot disturb the count.
  int NotifyWindow(int code, YKTDDWindow*, int, int) override {
    if (code == kNotifyWindowUpdated) ++heard_.updated;
    return 0;
  }
  int NotifyItem(int code, ATDD*, YKTDDWindow*, int) override {
    // Every item code other than kNotifyItemAdded lands in expired.
    ++(code == kNotifyItemAdded ? heard_.added : heard_.expired);
    return 0;
  }

 private:
  // Written to even by the destructor, so the Heard must outlive every notifier; the test declares
  // it before the host for that reason.
  Heard& heard_;
};

TEST(HostKit, RunsAWindowOfTheModuleAndGivesEverythingBack) {
  Heard heard;
  YKHostKit host([&heard] { return new CountingNotifier(heard); });
  {
    // The inner scope ends before the host does. Locals go in reverse order, so both factory
    // pointers are dropped while the module is still loaded.
    YKModuleLoader module(host, TDD_MODULE_PATH);
    ASSERT_TRUE(module) << module.error();
    EXPECT_STREQ(module.error(), "");
    YKPtr<YKTDDFactory> items(host.unknown());
    YKPtr<YKTDDWindowFac> windows(host.unknown());
    ASSERT_TRUE(items && windows);
    YKTDDWindow* window = windows->CreateWindow(/*width=*/2, /*period=*/1, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(host.references(), 0) << "the window keeps no reference to the notifier source";
    const double readings[] = {1, 2, 6};
    for (int hour = 0; hour < 3; ++hour) {
      ATDD* reading = items->CreateTDD(1, hour);
      ASSERT_NE(reading, nullptr);
      reading->SetValue(0, readings[hour]);
      window->Add(reading);
    }
    ATDD* mean = nullptr;
    int held = 0;
    ASSERT_EQ(window->GetAggregate(&mean, &held), kTddOk);
    // Width 2 with readings at 0, 1 and 2: the last Add expires the one at 0, as its age equals
    // the width. The values 2 and 6 stay, with mean 4.
    EXPECT_EQ(held, 2);
    EXPECT_EQ(mean->GetValue(0), 4);
    // The aggregate is read before this and not released by the test.
    window->Release();
    EXPECT_EQ(heard.added, 3);
    EXPECT_EQ(heard.expired, 1);
    EXPECT_EQ(heard.updated, 3);
    EXPECT_EQ(heard.notifiers_ended, 1);
  }
  // The loader forgot the module's factories before it closed the module.
  EXPECT_EQ(host.GetInterface(kTDDFactoryId), nullptr);
  EXPECT_EQ(host.GetInterface(kTDDWindowFacId), nullptr);
  EXPECT_EQ(host.references(), 0);
}

TEST(HostKit, WithoutAMakerEveryWindowGetsAnEmptyNotifier) {
  YKHostKit host;
  Notifier* notifier = host.CreateNotifier();
  EXPECT_EQ(notifier->NotifyWindow(kNotifyWindowUpdated, nullptr, 0, 0), 0);
  EXPECT_EQ(notifier->GetInterface(kNotifyFactoryId), nullptr);
  notifier->Release();
}

TEST(HostKit, RefusalsLeaveTheHostEmpty) {
  struct Case {
    const char* path;
    const char* error_part;
  };
  const Case cases[] = {
      {"/nonexistent/libtdd.so.1", "/nonexistent/libtdd.so.1"},
      // A library that is no module of this kind.
      {"libm.so.6", "exports no LoadApp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh host per case, so no entry from one refusal can affect the next.
    YKHostKit host;
    YKModuleLoader module(host, c.path);
    EXPECT_FALSE(module);
    EXPECT_NE(std::string(module.error()).find(c.error_part), std::string::npos) << module.error();
    EXPECT_EQ(host.GetInterface(kTDDFactoryId), nullptr);
    EXPECT_EQ(host.references(), 0);
  }
}

TEST(HostKit, RegistryRefusesANullFactoryAndKeepsTheEntryBefore) {
  YKHostKit host;
  YKHostKit other;
  // The other host merely supplies a distinct non-null pointer to compare with.
  ASSERT_EQ(host.Register(kTDDFactoryId, other.unknown()), kTddOk);
  EXPECT_EQ(host.Register(kTDDFactoryId, nullptr), kTddNotDone);
  EXPECT_EQ(host.GetInterface(kTDDFactoryId), other.unknown());
  YKUnknown* registry = host.GetInterface(kHostRegistryId);
  ASSERT_NE(registry, nullptr);
  // The registry lookup took one reference on the host, which the Release below brings back to 0.
  EXPECT_EQ(host.references(), 1);
  EXPECT_EQ(registry->Release(), 0);
}

}  // namespace
}  // namespace tdd::testing::host_kit_test
