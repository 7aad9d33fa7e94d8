/*
 * Turns libpulse error codes into readable text and into a PulseError that keeps the code.
 */
#include "platform/pulse/pulse_error.h"

#include <pulse/error.h>

namespace brenic::platform {

std::string PulseErrorText(int code) {
  const char* text = pa_strerror(code);
  return text ? text : "Unknown error code";
}

PulseError::PulseError(int code) : std::runtime_error(PulseErrorText(code)), code_(code) {}

}  // namespace brenic::platform
