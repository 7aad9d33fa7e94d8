// Rational: a frame rate as a fraction Num frames per Den seconds. Equality is field by field, so
// 60000/1001 and 120000/2002 differ. Value type, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::engine {

struct Rational {
  int32_t Num = 0;
  int32_t Den = 1;

  bool operator==(const Rational&) const = default;

  double Value() const { return static_cast<double>(Num) / Den; }
  double PeriodMs() const { return static_cast<double>(Den) * 1000.0 / Num; }
  // Counter-tick offset of frame n from frame 0: n * Frequency * Den / Num with a 128-bit
  // intermediate, truncated toward zero. Num must not be 0.
  int64_t QpcAt(int64_t n) const;
  // Presentation time of frame n in 100-ns units, computed the same way.
  int64_t PtsAt(int64_t n) const;
  // "30" when Den is 1, else Num/Den in the "0.###" form ("29.97").
  std::string ToString() const;
  // Divided by the positive gcd of Num and Den; 0/0 is returned unchanged.
  Rational Reduce() const;

  // A decimal rate: 59.94, 29.97 and 23.976 (within 0.01) map to x000/1001; anything else is
  // x*1000 rounded half to even (saturating, NaN -> 0) over 1000, reduced.
  static Rational Fps(double x);
};

}  // namespace brenic::engine
