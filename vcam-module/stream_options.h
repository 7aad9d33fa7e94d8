// StreamOptions: what a source hands its stream: the camera memory's name and the streaming
// thread's clock. The module's own objects use the per-user name and the system clock; tests give
// a private name and a virtual clock.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "output/vcam/vcam_header.h"
#include "vcam-module/stream_clock.h"

namespace brenic::vcam::module {

struct StreamOptions {
  std::string SectionName = VcamSectionName(::geteuid());
  std::function<std::unique_ptr<StreamClock>()> MakeClock = [] { return StreamClock::System(); };
};

}  // namespace brenic::vcam::module
