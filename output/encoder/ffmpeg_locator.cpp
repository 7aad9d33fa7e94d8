#include "output/encoder/ffmpeg_locator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/base/trusted_path.h"

namespace brenic::engine::output::ffmpeg {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::vector<std::string> SortedSubfolders(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && IsFolder(Join(dir, name))) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Parent(const std::string& dir) {
  const auto slash = dir.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The development layouts; empty when no folder on the way up has one.
std::optional<std::string> FindDevelopment(const std::string& exe_dir, uid_t uid) {
  if (exe_dir.empty() || exe_dir[0] != '/') return std::nullopt;
  for (std::string d = exe_dir;; d = Parent(d)) {
    const std::string product = Join(d, "third_party/ffmpeg-product/bin/ffmpeg");
    const std::string x = Join(d, "third_party/ffmpeg-dev/x");
    const bool has_x = IsFolder(x);
    if ((IsExecutableFile(product) || has_x) && platform::TrustedPath(d, uid)) {
      std::vector<std::string> candidates{product};
      if (has_x) {
        for (const std::string& sub : SortedSubfolders(x)) candidates.push_back(Join(x, sub + "/bin/ffmpeg"));
      }
      for (const std::string& c : candidates) {
        if (IsExecutableFile(c) && platform::TrustedChain(d, c, uid)) return c;
      }
      return std::nullopt;  // the walk ends at the first layout folder
    }
    if (d == "/") return std::nullopt;
  }
}

}  // namespace

LocatorEnvironment LocatorEnvironment::Current() {
  LocatorEnvironment env;
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) env.exe_dir = Parent(std::string(buf, static_cast<size_t>(n)));
  if (const char* v = std::getenv("BRENIC_FFMPEG")) env.ffmpeg_env = v;
  if (const char* v = std::getenv("PATH")) env.path = v;
  env.uid = geteuid();
  return env;
}

std::optional<std::string> FfmpegLocator::Find(const std::optional<std::string>& configured) {
  return Find(configured, LocatorEnvironment::Current());
}

std::optional<std::string> FfmpegLocator::Find(const std::optional<std::string>& configured,
                                               const LocatorEnvironment& env) {
  for (const auto& c : {configured, env.ffmpeg_env}) {
    if (c && IsExecutableFile(*c)) return c;
  }
  if (!env.exe_dir.empty()) {
    for (const char* name : {"ffmpeg/ffmpeg", "ffmpeg"}) {
      const std::string c = Join(env.exe_dir, name);
      if (IsExecutableFile(c)) return c;
    }
  }
  if (auto dev = FindDevelopment(env.exe_dir, env.uid)) return dev;
  if (env.path) {
    size_t start = 0;
    while (start <= env.path->size()) {
      const size_t end = std::min(env.path->find(':', start), env.path->size());
      const std::string dir = env.path->substr(start, end - start);
      if (!dir.empty() && dir[0] == '/' && IsExecutableFile(Join(dir, "ffmpeg"))) return Join(dir, "ffmpeg");
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FfmpegLocator::FfprobeFor(const std::string& ffmpeg_path) {
  const auto slash = ffmpeg_path.find_last_of('/');
  const std::string probe = slash == std::string::npos ? "ffprobe" : ffmpeg_path.substr(0, slash + 1) + "ffprobe";
  if (IsExecutableFile(probe)) return probe;
  return std::nullopt;
}

}  // namespace brenic::engine::output::ffmpeg
