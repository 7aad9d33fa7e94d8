// VirtualCamNative: the engine's binding to the camera module. The engine never links the module:
// it finds BrenicVCam.so at run time, dlopens it (RTLD_NOW | RTLD_LOCAL, on every call; the loader
// keeps one copy; never closed) and binds its exports by name.
// Search (DllPath), first existing file wins:
//   1. $BRENIC_VCAM_DLL, when set, not empty and a regular file;
//   2. <program folder>/BrenicVCam.so; 3. <program folder>/vcam/BrenicVCam.so;
//   4. from the program folder up to "/": <folder>/bin/vcam/BrenicVCam.so, skipped (the walk
//      goes on upward) unless the folder, every folder below it on the way and the file belong to
//      this user or root and are not writable by group or others: a parent another user can
//      write must not plant code that runs as the engine's user.
// "Installed" is asked of the host's lock, not of the camera list (the PipeWire camera never shows
// among V4L2 cameras). Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace brenic::engine::output {

// A module that cannot be found (NotFound) or loaded (the loader's text).
class VcamModuleError : public std::runtime_error {
 public:
  VcamModuleError(const std::string& message, bool not_found) : std::runtime_error(message), not_found_(not_found) {}
  bool NotFound() const { return not_found_; }

 private:
  bool not_found_;
};

class VirtualCamNative {
 public:
  static constexpr const char* kFileName = "BrenicVCam.so";
  static constexpr const char* kNotFound = "BrenicVCam.so not found";
  static constexpr const char* kNotInstalled = "the camera module is not installed";
  static constexpr const char* kNeedsPipeWire = "virtual cameras need PipeWire";

  // What the search reads from the process; injectable for tests.
  struct Environment {
    std::optional<std::string> DllEnv;  // BRENIC_VCAM_DLL
    std::string ProgramFolder;          // folder of /proc/self/exe
    uid_t Uid = 0;
    static Environment Current();
  };

  static std::optional<std::string> DllPath();
  static std::optional<std::string> DllPath(const Environment& env);
  // The export's address, or null when no module or no such export; throws VcamModuleError when
  // the module exists but cannot be loaded.
  static void* Fn(const char* name);
  // Never throws.
  static bool Supported();
  // The registered module path, or none; never throws.
  static std::optional<std::string> Registered();
  // The module's result code; throws VcamModuleError (kNotFound) without module or export.
  static int32_t Install();
  static int32_t Remove();
  // Why this thread's last Install or Remove failed, as the module words it (for a camera host
  // that died, the host's own reason); none when it did not fail or the module cannot say.
  // Never throws.
  static std::optional<std::string> LastError();
  // The camera host runs (it holds its lock).
  static bool Installed();
};

}  // namespace brenic::engine::output
