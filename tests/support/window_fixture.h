// A started module with a recording host and an instance counter, for the
// window tests.
#ifndef TDD_TESTS_SUPPORT_WINDOW_FIXTURE_H_
#define TDD_TESTS_SUPPORT_WINDOW_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "tdd/tdd.h"

namespace tdd::testing {

class WindowFixture : public ::testing::Test {
 protected:
  // A failed ASSERT_EQ ends the test before its body, so no test runs against a module that did
  // not start.
  void SetUp() override { ASSERT_EQ(LoadApp(&host), kTddOk); }
  // Runs while the members still live, so a test has to release its own windows and items before
  // its body ends or the balance check fails.
  void TearDown() override {
    EXPECT_TRUE(counter.Balanced()) << "an instance leaked";
    EXPECT_EQ(host.breaches, std::vector<std::string>{}) << "the host contract was broken";
  }

  ATDD* Item(double time, double value) {
    ATDD* item = host.tdd_factory()->CreateTDD(1, time);
    item->SetValue(0, value);
    return item;
  }
  YKTDDWindow* Window(int width, int period = 1, ATDDMan* manager = nullptr) {
    return host.window_factory()->CreateWindow(width, period, manager);
  }
  // Newest first, as the range runs: items added at 1, 2 and 3 give {3, 2, 1}.
  static std::vector<double> Times(YKTDDWindow* window) {
    std::vector<double> times;
    ItemPosition first, end;
    window->GetItemRange(&first, &end);
    for (ItemPosition p = first; p != end; ++p) times.push_back((*p)->GetTime());
    return times;
  }
  // The window must have an aggregate, since the pointer is read without a test.
  static double Mean(YKTDDWindow* window) {
    ATDD* aggregate = nullptr;
    int count = 0;
    window->GetAggregate(&aggregate, &count);
    return aggregate->GetValue(0);
  }
  static std::vector<int> Codes(const RecordingNotifier& notifier) {
    std::vector<int> codes;
    for (const Notification& n : notifier.heard) codes.push_back(n.code);
    return codes;
  }

  // Order matters: installed takes the address of counter, and members are destroyed in reverse,
  // so counter outlives both installed and host.
  InstanceCounter counter;
  ScopedApplication installed{&counter};
  FakeHost host;
};

}  // namespace tdd::testing

#endif  // TDD_TESTS_SUPPORT_WINDOW_FIXTURE_H_
