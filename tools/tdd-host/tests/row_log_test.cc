#include "row_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "module_host.h"

namespace tdd::host {
namespace {

struct Released {
  void operator()(ATDD* item) const { item->Release(); }
};

// Rows keep their kind, level, time, count and values, NaN for an element
// that is not set, however many rows the log holds; and a long log moves its
// values only a logarithmic number of times as it grows, not once a row.
TEST(RowLog, KeepsEveryRowAndGrowsGeometrically) {
  std::string error;
  std::unique_ptr<ModuleHost> host = ModuleHost::Load(TDD_MODULE_PATH, &error);
  ASSERT_NE(host, nullptr) << error;
  {
    std::unique_ptr<ATDD, Released> item(host->tdd_factory()->CreateTDD(3, 0));
    ASSERT_NE(item, nullptr);
    item->SetValue(0, 1.5);
    item->SetValue(2, -2);

    constexpr int kRows = 2000;
    RowLog log;
    // How often the values moved: the first row's values lie elsewhere
    // after an Add.
    const double* last = nullptr;
    int moves = 0;
    for (int i = 0; i < kRows; ++i) {
      log.Add(i % 2 == 0 ? RowLog::Kind::kItem : RowLog::Kind::kAggregate, i % 7, i, i * 3,
              item.get());
      bool first = true;
      log.ForEach([&](const RowLog::Row& row) {
        if (first && row.values != last) ++moves;
        if (first) last = row.values;
        first = false;
      });
    }
    EXPECT_LE(moves, 40);

    int at = 0;
    log.ForEach([&](const RowLog::Row& row) {
      EXPECT_EQ(row.kind, at % 2 == 0 ? RowLog::Kind::kItem : RowLog::Kind::kAggregate);
      EXPECT_EQ(row.level, at % 7);
      EXPECT_EQ(row.time, at);
      EXPECT_EQ(row.count, at * 3);
      ASSERT_EQ(row.value_count, 3);
      EXPECT_EQ(row.values[0], 1.5);
      EXPECT_TRUE(std::isnan(row.values[1]));
      EXPECT_EQ(row.values[2], -2);
      ++at;
    });
    EXPECT_EQ(at, kRows);

    log.Clear();
    EXPECT_TRUE(log.empty());
    log.Add(RowLog::Kind::kItem, 1, 5, 0, item.get());
    at = 0;
    log.ForEach([&](const RowLog::Row& row) {
      EXPECT_EQ(row.time, 5);
      ++at;
    });
    EXPECT_EQ(at, 1);
  }
  EXPECT_FALSE(host->Unload().Leaked());
}

}  // namespace
}  // namespace tdd::host
