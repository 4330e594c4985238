#include "plot_reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace tdd::host {
namespace {

// One point or a gap, as Emit hands it out.
struct Drawn {
  double x;
  double y;  // NaN: a gap
  bool operator==(const Drawn& other) const {
    return x == other.x && (y == other.y || (std::isnan(y) && std::isnan(other.y)));
  }
};

std::vector<Drawn> Emitted(const ColumnReducer& reducer) {
  std::vector<Drawn> drawn;
  reducer.Emit(
      [&](double x, double y) {
        drawn.push_back({x, y});
      },
      [&] {
        drawn.push_back({0, std::nan("")});
      });
  return drawn;
}

// A series that fits in the columns comes out as it went in.
TEST(ColumnReducer, KeepsASeriesThatFitsAsItIs) {
  ColumnReducer reducer(1200);
  std::vector<Drawn> expected;
  for (int i = 0; i < 300; ++i) {
    const Drawn point{1262304000.0 + 3600.0 * i, std::sin(i)};
    reducer.Add(point.x, point.y);
    expected.push_back(point);
  }
  EXPECT_EQ(Emitted(reducer), expected);
}

// A long series comes out as at most two points per column, in the order
// of x, all of them its own, with its extremes and a lone spike kept.
TEST(ColumnReducer, KeepsTheExtremesOfEveryColumn) {
  constexpr int kColumns = 600;
  ColumnReducer reducer(kColumns);
  std::mt19937 random(16);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < 1000000; ++i) {
    const double y = i == 654321 ? 1000.0 : i == 123456 ? -1000.0 : noise(random);
    points.push_back({-5e5 + i * 0.25, y});
    reducer.Add(points.back().first, y);
  }
  const std::vector<Drawn> drawn = Emitted(reducer);
  EXPECT_LE(drawn.size(), 2u * kColumns);
  EXPECT_GE(drawn.size(), kColumns);
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end(),
                             [](const Drawn& a, const Drawn& b) { return a.x < b.x; }));
  for (const Drawn& d : drawn) {
    const auto at = static_cast<std::size_t>((d.x + 5e5) * 4);
    ASSERT_LT(at, points.size());
    ASSERT_EQ(points[at].first, d.x);
    ASSERT_EQ(points[at].second, d.y);
  }
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), Drawn{points[654321].first, 1000.0}),
            drawn.end());
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), Drawn{points[123456].first, -1000.0}),
            drawn.end());
}

// The columns are laid out by x: the order of arrival does not matter.
TEST(ColumnReducer, LaysColumnsOutByXWhateverTheOrder) {
  ColumnReducer forward(100), backward(100), shuffled(100);
  std::vector<int> order(20000);
  for (int i = 0; i < 20000; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto y = [](int i) { return std::cos(i * 0.01) + (i % 97 == 0 ? 3 : 0); };
  for (int i = 0; i < 20000; ++i) {
    forward.Add(i, y(i));
    backward.Add(19999 - i, y(19999 - i));
    shuffled.Add(order[static_cast<std::size_t>(i)], y(order[static_cast<std::size_t>(i)]));
  }
  EXPECT_EQ(Emitted(backward), Emitted(forward));
  EXPECT_EQ(Emitted(shuffled), Emitted(forward));
}

// A gap breaks the line once, where it fell; leading and trailing gaps, and
// gaps within a run of gaps, add nothing more.
TEST(ColumnReducer, BreaksTheLineAtGaps) {
  ColumnReducer reducer(1000);
  const double nan = std::nan("");
  const std::pair<double, double> points[] = {{0, nan}, {1, 1}, {2, 2},  {3, nan},
                                              {4, nan}, {5, 5}, {6, nan}};
  for (const auto& [x, y] : points) reducer.Add(x, y);
  EXPECT_EQ(Emitted(reducer), (std::vector<Drawn>{{1, 1}, {2, 2}, {0, nan}, {5, 5}}));
}

}  // namespace
}  // namespace tdd::host
