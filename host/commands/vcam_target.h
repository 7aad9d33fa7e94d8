// VcamTarget: what the virtual camera commands need of the engine: the camera module binding
// (found, supported, registered, install, remove, installed), the monotonic clock of the
// installed cache, and the engine's camera writer (made on first use, enabled, its status,
// stopped with the engine). The live engine's version is live_vcam_target.h; tests put a fake in
// its place, or keep the real binding (NativeVcamModule) over a stand-in module.
// Threads: every member from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace brenic::engine::host {

class VcamTarget {
 public:
  virtual ~VcamTarget() = default;

  // The module binding.
  // The module file, or none when it is not installed.
  virtual std::optional<std::string> ModulePath() = 0;
  virtual bool Supported() = 0;
  // The module path the camera host is registered with, or none.
  virtual std::optional<std::string> Registered() = 0;
  // The module's result code; throw what the binding throws.
  virtual int32_t Install() = 0;
  virtual int32_t Remove() = 0;
  // The camera is there for applications (the camera host runs). Never throws.
  virtual bool Installed() = 0;
  // ms, CLOCK_MONOTONIC.
  virtual int64_t NowMs() = 0;

  // The writer.
  // Makes the writer when there is none; throws when it cannot (also once the engine stops).
  virtual void EnsureWriter() = 0;
  // Switches the writer on or off; nothing without a writer.
  virtual void SetEnabled(bool on) = 0;
  // The writer's status document, or none without a writer.
  virtual std::optional<boost::json::object> WriterStatus() = 0;
  // Takes the writer out of the video engine and disposes it. Never throws.
  virtual void StopWriter() = 0;

  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
