/*
 * Computes frame times from a frame rate with 128-bit products, formats rates, reduces fractions,
 * and maps decimal rates onto exact fractions.
 */
#include "core/rational.h"

#include <cmath>
#include <cstdlib>

#include "core/mono_clock.h"
#include "platform/base/numbers.h"

namespace brenic::engine {

namespace {

__extension__ typedef __int128 Int128;

// Frame 1 at 30000/1001: 1e9 times 1001 over 30000 is 33,366,666.67, truncated to 33,366,666. In
// 64 bits, n times 1e9 times 1001 would overflow above about 9.2 million frames.
int64_t ScaleDiv(int64_t n, int64_t per_second, int32_t den, int32_t num) {
  const Int128 product = static_cast<Int128>(n) * per_second * den;
  return static_cast<int64_t>(product / num);  // C++ division truncates toward zero
}

}  // namespace

int64_t Rational::QpcAt(int64_t n) const { return ScaleDiv(n, MonoClock::Frequency, Den, Num); }

int64_t Rational::PtsAt(int64_t n) const { return ScaleDiv(n, 10'000'000, Den, Num); }

std::string Rational::ToString() const {
  if (Den == 1) return std::to_string(Num);
  return platform::FormatUpTo(static_cast<double>(Num) / Den, 3);
}

Rational Rational::Reduce() const {
  int64_t a = Num, b = Den;
  // Euclid's algorithm; the result may be negative, so its absolute value is taken. 120000/2002
  // gives g 2 and reduces to 60000/1001.
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  const int64_t g = std::llabs(a);
  // Only 0/0 leaves g at 0; returning early avoids dividing by zero.
  if (g == 0) return *this;
  return Rational{static_cast<int32_t>(Num / g), static_cast<int32_t>(Den / g)};
}

Rational Rational::Fps(double x) {
  if (std::fabs(x - 59.94) < 0.01) return {60000, 1001};
  if (std::fabs(x - 29.97) < 0.01) return {30000, 1001};
  if (std::fabs(x - 23.976) < 0.01) return {24000, 1001};
  // 25 becomes 25000/1000, reduced to 25/1; 12.5 becomes 12500/1000, reduced to 25/2.
  return Rational{platform::RoundHalfEvenToInt32(x * 1000.0), 1000}.Reduce();
}

}  // namespace brenic::engine
