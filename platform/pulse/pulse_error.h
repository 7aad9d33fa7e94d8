// PulseError: a failed PulseAudio call, with libpulse's error code (PA_ERR_*) and its text
// ("Connection refused", "No such entity", "Entity killed", "Timeout"...). PulseStopped: a wait of
// the layer ended because the caller's stop flag was set. Value types; any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace brenic::platform {

class PulseError : public std::runtime_error {
 public:
  // The message is pa_strerror(code).
  explicit PulseError(int code);
  int Code() const { return code_; }

 private:
  int code_;
};

class PulseStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped"; }
};

// pa_strerror(code), or "Unknown error code" when libpulse has no text for it.
std::string PulseErrorText(int code);

}  // namespace brenic::platform
