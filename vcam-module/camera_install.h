// CameraInstall: the persistent per-user camera. Install writes a PipeWire drop-in that starts the
// host with every PipeWire daemon start, and starts the host at once (detached) unless one runs,
// returning once the host serves (holds its lock, has loaded the module) or has died, for at most
// kStartMs; Remove deletes the drop-in, stops the running host (SIGTERM, up to kStopMs for its
// lock) and removes the camera memory. Both take the memory's name from VcamName (the drop-in
// passes one that is not the user's own to the host) and refuse a bad BRENIC_VCAM_NAME before
// touching anything. Supported answers whether PipeWire answers and the host is beside the
// module. A failing Install or Remove leaves its reason (for a host that died, the host's own) in
// LastError of the calling thread.
// Any thread; the spawned host is reaped before Install returns.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::vcam::module {

class CameraInstall {
 public:
  static constexpr const char* kHostName = "brenic-vcam-host";
  static constexpr int kStartMs = 5000;
  static constexpr int kStopMs = 5000;

  static std::string DropInPath();
  static std::string DropInText(const std::string& host_path, const std::string& section_name);
  static int32_t Install(const std::string& module_dir);
  static int32_t Remove();
  static bool Supported(const std::string& module_dir);
  // Why this thread's last Install or Remove failed; empty after a success.
  static const std::string& LastError();
  // $PIPEWIRE_REMOTE when it is a path, else $XDG_RUNTIME_DIR/pipewire-0.
  static std::string PipeWireSocket();
};

}  // namespace brenic::vcam::module
