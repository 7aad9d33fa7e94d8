// VcamCommands: the virtual camera commands "vcam", "vcamSet", "vcamInstall" and "vcamRemove",
// the "vcam" section of the state document, and the writer's start and stop steps.
// - Start makes the writer unless the engine was started without it (BRENIC_VCAM "0"); a failure
//   there is ignored: the camera then stays absent until a command makes it.
// - Whether the camera is installed is asked of the binding at most once per 5 s (cached under
//   the vcam lock, which is never held during the call), and at once when asked fresh: by
//   "vcam" with "fresh" true, "vcamInstall" and "vcamRemove".
// - Install and remove check, in this order: the module file, the platform (PipeWire), and for
//   install only the registration; the binding's exceptions (with the module's reason when it
//   gives one) and negative codes are "vcam_error". They return once the camera host serves or has
//   ended, so the installed answer they give is the outcome.
// Threads: as CommandHandler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/commands/command_handler.h"
#include "host/commands/vcam_target.h"

namespace brenic::engine::host {

class LiveEngine;

class VcamCommands final : public CommandHandler {
 public:
  static constexpr const char* kCameraName = "Brenic Live Camera";
  static constexpr int64_t kInstalledCacheMs = 5000;
  // "the camera is not registered (run <folder>/brenic-vcam-host --register <module>)": the host
  // beside the module found registers it.
  static std::string NotRegistered(const std::string& module);

  VcamCommands(std::unique_ptr<VcamTarget> target, bool start_writer);

  control::ApiResult Handle(std::string_view type, const boost::json::value* data) override;
  void Start() noexcept override;
  void Stop() noexcept override;
  std::optional<boost::json::value> Section(std::string_view key) override;

  // The writer's status (or the "nothing created" form), then "name".
  boost::json::object VcamJson();
  bool VcamInstalled(bool fresh);

 private:
  control::ApiResult Query(const boost::json::value* data);
  control::ApiResult Set(const boost::json::value* data);
  control::ApiResult InstallOrRemove(bool install);

  std::unique_ptr<VcamTarget> target_;
  const bool start_writer_;
  std::mutex mu_;  // the vcam lock over the installed cache
  bool installed_checked_ = false;  // guarded by mu_
  bool installed_ = false;          // guarded by mu_
  int64_t installed_ms_ = 0;        // guarded by mu_; ms, CLOCK_MONOTONIC
};

std::unique_ptr<CommandHandler> MakeVcamCommands(LiveEngine& engine);

}  // namespace brenic::engine::host
