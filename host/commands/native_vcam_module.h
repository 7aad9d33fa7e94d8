// NativeVcamModule: the module half of VcamTarget over the engine's binding to the camera module
// (output::VirtualCamNative: the module file, dlopen, the camera host's lock) and the monotonic
// clock. A failed install or remove that the module explains throws its reason. The writer half is
// left to the class that owns a writer. Threads: any.
#pragma once

#include "host/commands/vcam_target.h"

namespace brenic::engine::host {

class NativeVcamModule : public VcamTarget {
 public:
  std::optional<std::string> ModulePath() override;
  bool Supported() override;
  std::optional<std::string> Registered() override;
  int32_t Install() override;
  int32_t Remove() override;
  bool Installed() override;
  int64_t NowMs() override;
};

}  // namespace brenic::engine::host
