/*
 * Tests the number helpers: ties-to-even rounding, passing large and non-finite values through
 * unchanged, saturating conversions at both ends, and the three text forms, including their words
 * for NaN and infinities.
 */
#include "platform/base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace brenic::platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RoundHalfEvenTest, RoundsTiesToEvenOnTheBinaryValue) {
  struct Case { double x; int decimals; double expected; };
  // 12.25*10 is exactly 122.5, a tie, so the result goes to the even 122 and gives 12.2.
  // 0.0166666*1000 becomes 17, which gives 0.017.
  const Case cases[] = {
      {2.5, 0, 2.0},     {3.5, 0, 4.0},   {-2.5, 0, -2.0}, {0.125, 2, 0.12},
      {2.675, 2, 2.68},  // 2.675 * 100 is exactly 267.5 in double: the product rounds, then ties go even
       {12.25, 1, 12.2}, {1.0005, 3, 1.0}, {0.0166666, 3, 0.017},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundHalfEven(c.x, c.decimals), c.expected) << c.x;
  // -0.0004*1000 rounds to -0.0 and keeps its sign through the division. EXPECT_EQ passes because
  // -0.0 equals 0.0, so signbit checks the sign.
  const double negative_zero = RoundHalfEven(-0.0004, 3);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
}

TEST(RoundHalfEvenTest, LeavesHugeAndNonFiniteValuesAlone) {
  EXPECT_EQ(RoundHalfEven(1e17 + 0.5, 2), 1e17 + 0.5);
  EXPECT_TRUE(std::isnan(RoundHalfEven(kNaN, 3)));
  EXPECT_EQ(RoundHalfEven(kInf, 3), kInf);
  EXPECT_EQ(RoundHalfEven(-kInf, 3), -kInf);
}

TEST(SaturatingConversionTest, Int32) {
  struct Case { double x; int32_t expected; };
  // Values just inside the range truncate to the limits without saturating. -2.9 truncates toward
  // zero to -2.
  const Case cases[] = {
      {kNaN, 0},
      {2147483648.0, INT32_MAX},
      {2147483647.9, INT32_MAX},
      {-1e300, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {-2147483648.9, INT32_MIN},
      {-2.9, -2},
      {kInf, INT32_MAX},
      {-kInf, INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt32(c.x), c.expected) << c.x;
}

TEST(SaturatingConversionTest, Int64AndRounding) {
  EXPECT_EQ(ToInt64(9223372036854775808.0), INT64_MAX);
  // -2^63 is exactly representable and converts without saturating.
  EXPECT_EQ(ToInt64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(ToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(ToInt64(kNaN), 0);
  EXPECT_EQ(ToInt64(1.9), 1);
  EXPECT_EQ(RoundHalfEvenToInt32(2.5), 2);
  // -3.5 is a tie and goes to the even -4. 1e12 saturates only after rounding.
  EXPECT_EQ(RoundHalfEvenToInt32(-3.5), -4);
  EXPECT_EQ(RoundHalfEvenToInt32(1e12), INT32_MAX);
  EXPECT_EQ(RoundHalfEvenToInt32(kNaN), 0);
  EXPECT_EQ(RoundHalfEvenToInt64(1e300), INT64_MAX);
  EXPECT_EQ(RoundHalfEvenToInt64(-kInf), INT64_MIN);
}

TEST(NumberTextTest, FixedUpToAndShortestForms) {
  // Three fixed decimals give "29.970", and stripping the trailing zero gives "29.97".
  EXPECT_EQ(FormatUpTo(29.97002997, 3), "29.97");
  EXPECT_EQ(FormatUpTo(30, 3), "30");
  EXPECT_EQ(FormatUpTo(0.0004, 3), "0");
  EXPECT_EQ(FormatUpTo(-0.0004, 3), "0");
  EXPECT_EQ(FormatUpTo(23.976023976, 3), "23.976");
  EXPECT_EQ(FormatFixed(-1, 1), "-1.0");
  EXPECT_EQ(FormatFixed(83.33, 1), "83.3");
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");
  // FormatFixed rounds the stored binary value directly, while RoundHalfEven rounds the scaled
  // product, so 2.675 gives "2.67" here but 2.68 above.
  EXPECT_EQ(FormatFixed(2.675, 2), "2.67");
  EXPECT_EQ(FormatShortest(0.1), "0.1");
  EXPECT_EQ(FormatShortest(1e21), "1e+21");
  // The unary + turns each captureless lambda into a function pointer, so the list has one element
  // type.
  for (auto format : {+[](double x) { return FormatFixed(x, 2); }, +[](double x) { return FormatUpTo(x, 3); },
                      +[](double x) { return FormatShortest(x); }}) {
    EXPECT_EQ(format(kNaN), "NaN");
    EXPECT_EQ(format(kInf), "Infinity");
    EXPECT_EQ(format(-kInf), "-Infinity");
  }
}

}  // namespace
}  // namespace brenic::platform
