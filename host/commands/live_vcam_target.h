// LiveVcamTarget: the virtual camera commands' target over the live engine: the real module
// binding (NativeVcamModule) and the engine's one camera writer (output::VirtualCamOutput at the
// canvas size and rate, logging to the output manager's rolling log while there is one). Making
// the writer subscribes the "vcam" notification to its changes and installs its tap on the video
// engine; the tap holds the writer by shared_ptr, so StopWriter may dispose it while a tick is
// inside the tap. The writer reference changes only under the vcam lock; disposal runs outside.
// The engine must outlive it. Threads: any.
#pragma once

#include <memory>
#include <mutex>

#include "host/commands/native_vcam_module.h"

namespace brenic::engine::output {
class VirtualCamOutput;
}  // namespace brenic::engine::output

namespace brenic::engine::host {

class LiveEngine;

class LiveVcamTarget final : public NativeVcamModule {
 public:
  explicit LiveVcamTarget(LiveEngine& engine);
  ~LiveVcamTarget() override;

  void EnsureWriter() override;
  void SetEnabled(bool on) override;
  std::optional<boost::json::object> WriterStatus() override;
  void StopWriter() override;
  void Raise(const std::vector<std::string>& keys) override;

 private:
  std::shared_ptr<output::VirtualCamOutput> Writer();

  LiveEngine& engine_;
  std::mutex mu_;  // the vcam lock
  std::shared_ptr<output::VirtualCamOutput> writer_;  // guarded by mu_
  int subscription_ = -1;                              // guarded by mu_
};

}  // namespace brenic::engine::host
