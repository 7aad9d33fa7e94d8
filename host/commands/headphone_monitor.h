// HeadphoneMonitor: the engine's one headphone output (a WasapiRender) and its place as the
// mixer's monitor sink. Ensure makes a new output (started, installed as the sink) and disposes
// the one it replaces after the swap; the mixer retires a replaced sink, and the sink co-owns its
// output, so the mixing thread never feeds a freed one.
// Threads: any. Ensure calls are serialised; the previous output's bounded join runs outside the
// lock the documents take, so State never waits on a device.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/mixer.h"
#include "audio/wasapi_render.h"

namespace brenic::engine::host {

class HeadphoneMonitor {
 public:
  // server: the sound server ("" = libpulse's default).
  explicit HeadphoneMonitor(std::shared_ptr<audio::Mixer> mixer, std::string server = "");
  ~HeadphoneMonitor();
  HeadphoneMonitor(const HeadphoneMonitor&) = delete;
  HeadphoneMonitor& operator=(const HeadphoneMonitor&) = delete;

  // A new output for device (none = the default output) when only_if_missing is false or none
  // exists; true when one was made. Throws what the output's start throws (nothing replaced then).
  bool Ensure(const std::optional<std::string>& device, bool only_if_missing);
  // volume 0..1 on the current output; nothing without one.
  void SetVolume(double volume);
  // {"on","device","deviceName","running","error","volume" (percent, whole)}.
  boost::json::object Json() const;
  // Removes the sink and disposes the output (repeatable; later Ensure calls make new ones).
  void Stop() noexcept;

 private:
  std::shared_ptr<audio::WasapiRender> Current() const;

  const std::shared_ptr<audio::Mixer> mixer_;
  const std::string server_;
  std::mutex ensure_mu_;  // serialises Ensure and Stop
  mutable std::mutex mu_;
  std::shared_ptr<audio::WasapiRender> current_;  // guarded by mu_
};

}  // namespace brenic::engine::host
