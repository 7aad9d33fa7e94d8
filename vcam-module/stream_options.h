// StreamOptions: what a source hands its stream: the camera memory's name and the streaming
// thread's clock. The module's own objects use the name VcamName gives ($BRENIC_VCAM_NAME, else the
// per-user one; empty for a bad value, so the stream makes no memory and shows its placeholder) and
// the system clock; tests give a private name and a virtual clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "output/vcam/vcam_name.h"
#include "vcam-module/stream_clock.h"

namespace brenic::vcam::module {

struct StreamOptions {
  std::string SectionName = VcamName::FromEnvironment().Name;
  std::function<std::unique_ptr<StreamClock>()> MakeClock = [] { return StreamClock::System(); };
};

}  // namespace brenic::vcam::module
