/*
 * Builds the short text that names a synthetic source's wire, format and clock error.
 */
#include "capture/synthetic_options.h"

#include <cmath>

#include "platform/base/numbers.h"

namespace brenic::engine::capture {

std::string SyntheticOptions::Describe() const {
  std::string text = Wire == SyntheticWire::Mjpeg ? "MJPEG->" : "";
  text += Format().ToString();
  if (ClockPpm != 0) {
    text += ' ';
    if (!std::isfinite(ClockPpm)) {
      text += platform::NonFiniteText(ClockPpm);
    } else {
      // A value that rounds to zero takes the positive form, "+0".
      const int64_t ppm = platform::RoundHalfEvenToInt64(ClockPpm);
      text += ppm < 0 ? "-" : "+";
      // The magnitude is negated as unsigned, so even the most negative int64 prints without
      // overflow. For example, ClockPpm -150.4 gives "-150".
      text += std::to_string(ppm < 0 ? -static_cast<uint64_t>(ppm) : static_cast<uint64_t>(ppm));
    }
    text += "ppm";
  }
  return text;
}

}  // namespace brenic::engine::capture
