/*
 * Finds the camera module on disk, loads it at run time and calls its exports by name. DllPath
 * picks the file from an Environment snapshot: the variable first, then the program folder, then
 * an upward walk checked by TrustedChain. Fn loads that file and looks up one symbol, and every
 * wrapper goes through Fn. Supported, Registered and LastError turn every exception into false or
 * none, while Install and Remove let VcamModuleError through. Installed does not load the module
 * at all.
 */
#include "output/vcam/virtual_cam_native.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "output/vcam/vcam_host_lock.h"
#include "platform/base/trusted_path.h"

namespace brenic::engine::output {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Drops the last component: "/opt/app/bin" gives "/opt/app", "/opt" gives "/" (slash at 0), and
// "/" stays "/", which is what ends the walk in DllPath.
std::string Parent(const std::string& dir) {
  const auto slash = dir.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Root is special-cased so "/" and "bin" make "/bin", not "//bin".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

using Int32Fn = int32_t (*)();

// A load failure inside Fn propagates with its loader text; only a missing file or export becomes
// kNotFound.
int32_t CallRequired(const char* name) {
  auto fn = reinterpret_cast<Int32Fn>(VirtualCamNative::Fn(name));
  if (!fn) throw VcamModuleError(VirtualCamNative::kNotFound, true);
  return fn();
}

}  // namespace

VirtualCamNative::Environment VirtualCamNative::Environment::Current() {
  Environment env;
  if (const char* v = std::getenv("BRENIC_VCAM_DLL")) env.DllEnv = v;
  char buf[PATH_MAX];
  // readlink writes no terminator, so n bounds the string; on failure ProgramFolder stays empty
  // and only the variable can name the module.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) env.ProgramFolder = Parent(std::string(buf, static_cast<size_t>(n)));
  env.Uid = ::geteuid();
  return env;
}

std::optional<std::string> VirtualCamNative::DllPath() { return DllPath(Environment::Current()); }

std::optional<std::string> VirtualCamNative::DllPath(const Environment& env) {
  if (env.DllEnv && IsFile(*env.DllEnv)) return env.DllEnv;
  if (env.ProgramFolder.empty() || env.ProgramFolder[0] != '/') return std::nullopt;
  for (const char* name : {"BrenicVCam.so", "vcam/BrenicVCam.so"}) {
    const std::string candidate = Join(env.ProgramFolder, name);
    if (IsFile(candidate)) return candidate;
  }
  // From "/opt/app/bin" this tries "/opt/app/bin/bin/vcam/…", "/opt/app/bin/vcam/…",
  // "/opt/bin/vcam/…" and "/bin/vcam/…", then stops.
  for (std::string folder = env.ProgramFolder;; folder = Parent(folder)) {
    const std::string candidate = Join(folder, "bin/vcam/BrenicVCam.so");
    if (IsFile(candidate) && platform::TrustedChain(folder, candidate, env.Uid)) return candidate;
    if (folder == "/") return std::nullopt;
  }
}

void* VirtualCamNative::Fn(const char* name) {
  const auto path = DllPath();
  if (!path) return nullptr;
  // Loaded on every call (the loader counts), never closed: bound exports stay valid.
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw VcamModuleError(why ? why : "cannot load " + *path, false);
  }
  return ::dlsym(handle, name);
}

bool VirtualCamNative::Supported() {
  try {
    auto fn = reinterpret_cast<Int32Fn>(Fn("VcamSupported"));
    return fn && fn() == 1;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> VirtualCamNative::Registered() {
  try {
    auto fn = reinterpret_cast<int32_t (*)(char*, int32_t)>(Fn("VcamRegistered"));
    if (!fn) return std::nullopt;
    std::vector<char> buffer(PATH_MAX, '\0');
    if (fn(buffer.data(), static_cast<int32_t>(buffer.size())) != 1) return std::nullopt;
    // Terminates the buffer even if the module filled all of it.
    buffer.back() = '\0';
    return std::string(buffer.data());
  } catch (...) {
    return std::nullopt;
  }
}

int32_t VirtualCamNative::Install() { return CallRequired("VcamInstall"); }

int32_t VirtualCamNative::Remove() { return CallRequired("VcamRemove"); }

std::optional<std::string> VirtualCamNative::LastError() {
  try {
    auto fn = reinterpret_cast<int32_t (*)(char*, int32_t)>(Fn("VcamLastError"));
    if (!fn) return std::nullopt;
    std::vector<char> buffer(2048, '\0');
    if (fn(buffer.data(), static_cast<int32_t>(buffer.size())) != 1) return std::nullopt;
    buffer.back() = '\0';
    std::string text(buffer.data());
    // An empty message counts as no error.
    if (text.empty()) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

bool VirtualCamNative::Installed() { return vcam::HostLock::Holder() != 0; }

}  // namespace brenic::engine::output
