#include "chain.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "aggregations.h"
#include "module_host.h"

namespace tdd::host {
namespace {

// The last aggregate each level wrote, for ones fed every unit into a
// chain whose level 1 takes the root's items, level 2 hand-offs of level
// 1's aggregate, and level 3 what level 2 takes; the root counts.
std::map<int, double> LastAggregates(const std::string& below) {
  std::string error;
  std::unique_ptr<ModuleHost> host = ModuleHost::Load(TDD_MODULE_PATH, &error);
  EXPECT_NE(host, nullptr) << error;
  if (host == nullptr) return {};
  std::map<int, double> last;
  {
    Chain::Config config;
    config.windows = {{2, 1}, {2, 1}, {4, 2}, {4, 2}};
    config.aggregations = {{"count", below}};
    config.value_count = 1;
    config.record_aggregates = true;
    const std::unique_ptr<ChainShape> shape = ChainShape::Make(host.get(), config, &error);
    EXPECT_NE(shape, nullptr) << error;
    if (shape == nullptr) return {};
    auto chain = std::make_unique<Chain>(shape.get());
    EXPECT_TRUE(chain->Build(&error)) << error;
    const double one = 1;
    const unsigned char set = 1;
    for (int t = 0; t < 12; ++t) EXPECT_TRUE(chain->Add(t, &one, &set));
    chain->rows().ForEach([&](const RowLog::Row& row) { last[row.level] = row.values[0]; });
  }
  EXPECT_FALSE(host->Unload().Leaked());
  return last;
}

// Windows fed with aggregates take the second manager, and the ones below
// them too: counts below a hand-off are summed, not counted again.
TEST(Chain, WindowsFedWithAggregatesTakeTheManagerForThem) {
  EXPECT_EQ(LastAggregates("sum"), (std::map<int, double>{{0, 2}, {1, 2}, {2, 4}, {3, 4}}));
  EXPECT_EQ(LastAggregates(""), (std::map<int, double>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
}

}  // namespace
}  // namespace tdd::host
