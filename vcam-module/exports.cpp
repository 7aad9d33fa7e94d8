// The module's exports: the class object, unloading, registration and the calls the engine binds
// by name. Nothing raises across them.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "vcam-module/camera_install.h"
#include "vcam-module/class_factory.h"
#include "vcam-module/module_counts.h"
#include "vcam-module/registration.h"
#include "vcam-module/vcam_abi.h"

using namespace brenic::vcam;
using namespace brenic::vcam::module;

extern "C" {
int32_t DllGetClassObject(const Guid* clsid, const Guid* iid, void** out);
int32_t DllCanUnloadNow();
int32_t DllRegisterServer();
int32_t DllUnregisterServer();
int32_t VcamInstall();
int32_t VcamRemove();
int32_t VcamRegistered(char* buffer, int32_t capacity);
int32_t VcamSupported();
int32_t VcamLastError(char* buffer, int32_t capacity);
}

namespace {

// This library's own file, resolved: dladdr answers the path as given to dlopen.
std::string SelfPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

// Cuts at a UTF-8 character boundary, always terminated; nothing without a buffer.
void CopyOut(const std::string& text, char* buffer, int32_t capacity) {
  if (!buffer || capacity < 1) return;
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string SelfFolder() {
  const std::string self = SelfPath();
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
  if (!out) return kPointer;
  *out = nullptr;
  if (!clsid || !iid) return kInvalidArg;
  if (!(*clsid == kClsidCamera)) return kClassNotAvailable;
  static ClassFactory factory{StreamOptions{}};
  return factory.QueryInterface(*iid, out);
}

__attribute__((visibility("default"))) int32_t DllCanUnloadNow() { return ModuleCounts::Idle() ? kOk : kFalse; }

__attribute__((visibility("default"))) int32_t DllRegisterServer() {
  try {
    const std::string self = SelfPath();
    if (self.empty()) return kFail;
    return Registration::Write(self);
  } catch (...) {
    return kOutOfMemory;
  }
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  try {
    return Registration::Delete();
  } catch (...) {
    return kOutOfMemory;
  }
}

__attribute__((visibility("default"))) int32_t VcamInstall() {
  try {
    return CameraInstall::Install(SelfFolder());
  } catch (...) {
    return kOutOfMemory;
  }
}

__attribute__((visibility("default"))) int32_t VcamRemove() {
  try {
    return CameraInstall::Remove();
  } catch (...) {
    return kOutOfMemory;
  }
}

// Cuts at a UTF-8 character boundary, always terminated.
__attribute__((visibility("default"))) int32_t VcamRegistered(char* buffer, int32_t capacity) {
  try {
    std::string path;
    if (!Registration::Read(path)) return 0;
    CopyOut(path, buffer, capacity);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Why the calling thread's last VcamInstall or VcamRemove failed (for a camera host that died,
// the host's own reason); 0 when it did not fail. Copied as VcamRegistered copies.
__attribute__((visibility("default"))) int32_t VcamLastError(char* buffer, int32_t capacity) {
  try {
    const std::string& text = CameraInstall::LastError();
    if (text.empty()) return 0;
    CopyOut(text, buffer, capacity);
    return 1;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t VcamSupported() {
  try {
    return CameraInstall::Supported(SelfFolder()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
