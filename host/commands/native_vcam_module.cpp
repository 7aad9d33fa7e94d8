#include "host/commands/native_vcam_module.h"

#include <time.h>

#include <stdexcept>

#include "output/vcam/virtual_cam_native.h"

namespace brenic::engine::host {

using output::VirtualCamNative;

std::optional<std::string> NativeVcamModule::ModulePath() { return VirtualCamNative::DllPath(); }

bool NativeVcamModule::Supported() { return VirtualCamNative::Supported(); }

std::optional<std::string> NativeVcamModule::Registered() { return VirtualCamNative::Registered(); }

namespace {

// A failure the module can explain (a camera host that died gives its own reason) is answered
// with that reason rather than the bare code.
int32_t Explained(int32_t code) {
  if (code < 0) {
    if (auto reason = VirtualCamNative::LastError()) throw std::runtime_error(*reason);
  }
  return code;
}

}  // namespace

int32_t NativeVcamModule::Install() { return Explained(VirtualCamNative::Install()); }

int32_t NativeVcamModule::Remove() { return Explained(VirtualCamNative::Remove()); }

bool NativeVcamModule::Installed() {
  try {
    return VirtualCamNative::Installed();
  } catch (...) {
    return false;
  }
}

int64_t NativeVcamModule::NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace brenic::engine::host
