/*
 * Checks that WriteDouble gives, byte for byte, the text std::to_chars gives for the same double.
 * Two helpers turn a value into a string, one through each route, and the tests compare the
 * strings over hand-picked edge cases, generated values and the surroundings of powers of two. A
 * last test covers the overload that takes a precision, against literal texts.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "output.h"
#include "test_sequence.h"

namespace tdd::host {
namespace {

// WriteDouble answers the end of what it wrote, so the string is built from the range and no
// terminator is needed.
std::string Written(double v) {
  char text[kMaxDoubleLength];
  return std::string(text, WriteDouble(v, text));
}

// With neither format nor precision, to_chars picks the shortest text that reads back as the same
// double. The error code is not looked at, so kMaxDoubleLength must hold the longest such text.
std::string General(double v) {
  char text[kMaxDoubleLength];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// Rows must keep the shortest round-trip text of the general conversion,
// byte for byte, whichever way it is found.
TEST(WriteDoubleTest, WritesTheGeneralShortestText) {
  // The large values sit where fractions run out: from 2^51 to 2^52 doubles are 0.5 apart, and
  // from 2^52 on they are whole. 9007199254740993.0 is 2^53 + 1, which no double holds, so it
  // becomes 9007199254740992.
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          1.5,
                          2.5,
                          12.4,
                          -12.4,
                          1010.9,
                          0.1,
                          0.001,
                          0.0001,
                          1000000.0,
                          1234567.0,
                          1.9999999999999998,
                          9.9999999999999982,
                          2251799813685248.5,
                          2251799813685247.5,
                          4503599627370495.5,
                          4503599627370496.0,
                          9007199254740993.0,
                          1e20,
                          0.1 + 0.2,
                          1 + 0.1 + 0.2,
                          (12.4 + 25.9) / 2,
                          (12.4 + 25.9 + 18.5) / 3,
                          (1010.9 + 1014.7 + 1032.3) / 3,
                          4.0 / 3,
                          2.0 / 3 * 1000,
                          123.456789012,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::nextafter(1.0, 2.0),
                          std::nextafter(2.0, 1.0),
                          std::nextafter(1024.0, 0.0),
                          std::nextafter(4503599627370496.0, 0.0)};
  for (const double v : cases) EXPECT_EQ(Written(v), General(v)) << General(v);
  EXPECT_EQ(Written(std::numeric_limits<double>::quiet_NaN()),
            General(std::numeric_limits<double>::quiet_NaN()));
}

// Decimals of every length, their neighbours, means and every power of
// two's neighbours over the magnitudes, from a fixed sequence.
TEST(WriteDoubleTest, WritesTheGeneralShortestTextOfGeneratedValues) {
  TestSequence next;
  constexpr double kScales[] = {1,   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  for (int i = 0; i < 300000; ++i) {
    // Below 1e11 the integer is exact in a double, and so is each scale, so the division rounds
    // once: 124 over 1e1 gives the same double as the literal 12.4.
    const double whole = static_cast<double>(next() % 100000000000ULL);
    const double scale = kScales[next() % (sizeof kScales / sizeof kScales[0])];
    const double v = (next() % 2 == 0 ? whole : -whole) / scale;
    const double others[] = {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300),
                             (v + whole / 7) / 3};
    // ASSERT ends the test at the first mismatch, where EXPECT could flood the log over 300000
    // rounds.
    for (const double w : others) ASSERT_EQ(Written(w), General(w)) << General(w);
    double raw = 0;
    const std::uint64_t bits = next();
    // Raw bits also reach subnormals, infinities and NaNs; comparing texts keeps NaN usable, as it
    // never equals itself.
    std::memcpy(&raw, &bits, sizeof raw);
    ASSERT_EQ(Written(raw), General(raw)) << General(raw);
  }
  // Just below a power of two doubles lie twice as close as just above it, so the range that
  // rounds back to it is lopsided.
  for (int power = -4; power < 60; ++power) {
    const double two = std::ldexp(1.0, power);
    for (const double w : {two, std::nextafter(two, 0.0), std::nextafter(two, 1e300), two * 1.5})
      ASSERT_EQ(Written(w), General(w)) << General(w);
  }
}

TEST(WriteDoubleTest, RoundsToThePrecisionAskedFor) {
  char text[kMaxDoubleLength];
  EXPECT_EQ(std::string(text, WriteDouble(12.345, 3, text)), "12.3");
  // Precision 0 asks for the shortest round-trip text, not for zero digits.
  EXPECT_EQ(std::string(text, WriteDouble(12.4, 0, text)), "12.4");
}

}  // namespace
}  // namespace tdd::host
