/*
 * Manages a per-user file that registers the camera, holding name=, module= and threading= lines.
 * Write validates the module path, creates the folder chain with mode 0700, then writes the file
 * atomically. It writes a temporary file, fsyncs it and renames it over the target, so readers see
 * either the old or the new complete file. Read takes the first module= line, and Delete treats an
 * absent file as success.
 */
#include "vcam-module/registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "vcam-module/vcam_abi.h"

namespace brenic::vcam::module {

// XDG_CONFIG_HOME is used only when absolute. Otherwise the base is HOME, or the effective user's
// passwd home. If all are missing, the result is "/.config".
std::string Registration::ConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid())) base = pw->pw_dir ? pw->pw_dir : "";
  }
  return base + "/.config";
}

std::string Registration::FilePath() {
  return ConfigHome() + "/Brenic Live/vcam/" + kClsidCameraText + ".conf";
}

int32_t Registration::MakeFolders(const std::string& path, unsigned mode) {
  // The search starts at 1 to skip the leading slash, and each prefix is created in turn. For
  // "/a/b" the loop tries "/a", then "/a/b". EEXIST is accepted, so existing folders pass.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return ErrnoResult(errno);
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST is also returned for a plain file, so the final path is checked to be a directory.
  if (::stat(path.c_str(), &st) != 0) return ErrnoResult(errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoResult(ENOTDIR);
  return kOk;
}

int32_t Registration::WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  // The temporary name is in the same folder as the target, so the rename stays on one filesystem.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // EINTR and short writes repeat the write from where it stopped.
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // Any failure removes the temporary file, leaving the previous registration untouched.
  if (error != 0) {
    ::unlink(temp.c_str());
    return ErrnoResult(error);
  }
  return kOk;
}

int32_t Registration::Write(const std::string& module_path) {
  if (module_path.size() > kMaxPath) return ErrnoResult(ENAMETOOLONG);
  // A newline in the path would add extra lines to the key=value file, so it is rejected.
  if (module_path.empty() || module_path.find('\n') != std::string::npos) return kInvalidArg;
  const std::string folder = ConfigHome() + "/Brenic Live/vcam";
  if (const int32_t made = MakeFolders(folder, 0700); made < 0) return made;
  return WriteFileAtomically(FilePath(), std::string("name=") + kCameraName + "\nmodule=" + module_path +
                                             "\nthreading=Both\n");
}

int32_t Registration::Delete() {
  if (::unlink(FilePath().c_str()) != 0 && errno != ENOENT) return ErrnoResult(errno);
  return kOk;
}

bool Registration::Read(std::string& module_path) {
  std::ifstream in(FilePath());
  std::string line;
  while (std::getline(in, line)) {
    // rfind at 0 is a prefix test, and size > 7 rejects an empty value.
    if (line.rfind("module=", 0) == 0 && line.size() > 7) {
      module_path = line.substr(7);
      return true;
    }
  }
  return false;
}

}  // namespace brenic::vcam::module
