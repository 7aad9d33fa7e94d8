// Registration: the per-user record that names the camera module's file:
// $XDG_CONFIG_HOME/Brenic Live/vcam/{CLSID}.conf (a relative or empty XDG_CONFIG_HOME counts as
// unset: ~/.config), lines "name=", "module=" and "threading=". Written through a temporary file,
// synced and renamed, so a reader sees the old record or the whole new one; every failing step
// is returned as a result code, and a path that does not fit PATH_MAX is refused, never cut.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::vcam::module {

class Registration {
 public:
  static constexpr std::size_t kMaxPath = 4095;  // bytes, without the terminator

  // $XDG_CONFIG_HOME, or ~/.config.
  static std::string ConfigHome();
  static std::string FilePath();
  static int32_t Write(const std::string& module_path);
  // Success also when there was nothing to delete.
  static int32_t Delete();
  // True with the registered module path when a record exists and names one.
  static bool Read(std::string& module_path);
  // Writes whole to a temporary file beside path, syncs it and renames it over path.
  static int32_t WriteFileAtomically(const std::string& path, const std::string& text);
  // mkdir -p with mode for every folder it makes.
  static int32_t MakeFolders(const std::string& path, unsigned mode);
};

}  // namespace brenic::vcam::module
