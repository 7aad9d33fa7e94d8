/*
 * Works out the engine's per-user paths from the XDG variables and HOME, and creates folders with
 * owner-only permissions. The ...From functions take the environment values as arguments.
 * AppDataFolder reads getenv on every call; DefaultRecordingsFolder reads it only once per
 * process.
 */
#include "output/encoder/app_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace brenic::engine::output {

namespace {

// A null or empty HOME falls back to the root folder.
std::string Home(const char* home) { return home && *home ? home : "/"; }

bool Absolute(const char* path) { return path && path[0] == '/'; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Adds a separator only when dir lacks a trailing one; an empty dir gives "/name".
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::string AppDataFolderFrom(const char* xdg_data_home, const char* home) {
  const std::string base = Absolute(xdg_data_home) ? xdg_data_home : JoinPath(Home(home), ".local/share");
  return JoinPath(base, "Brenic Live");
}

std::string AppDataFolder() { return AppDataFolderFrom(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

std::string VideosFolderFrom(const std::string& config_home, const std::string& home) {
  std::ifstream in(JoinPath(config_home, "user-dirs.dirs"));
  std::string line;
  const std::string key = "XDG_VIDEOS_DIR=";
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    // Surrounding double quotes are removed before $HOME is expanded: a quoted $HOME/Movies with
    // home /home/u becomes /home/u/Movies.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // The file's rules: "$HOME/..." or an absolute path; anything else is ignored.
    if (!value.empty() && value.front() == '/') return value;
  }
  // Also reached when the file is missing or holds no usable entry.
  return JoinPath(home, "Videos");
}

const std::string& DefaultRecordingsFolder() {
  // A function-local static is initialised once and thread-safely, so later changes to the
  // environment are not seen.
  static const std::string folder = [] {
    const std::string home = Home(std::getenv("HOME"));
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string config_home = Absolute(config) ? config : JoinPath(home, ".config");
    return JoinPath(VideosFolderFrom(config_home, home), "Brenic Live");
  }();
  return folder;
}

bool EnsurePrivateFolder(const std::string& path) {
  struct stat st {};
  // An existing path succeeds only if it is a directory; its mode is left unchanged.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = path.find_last_of('/');
  // Parents are created first, recursing towards the root; slash > 0 stops at the empty prefix of
  // an absolute path.
  if (slash != std::string::npos && slash > 0 && !EnsurePrivateFolder(path.substr(0, slash))) return false;
  // EEXIST counts as success when another creator made the folder in between. The 0700 mode is
  // further reduced by the process umask.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace brenic::engine::output
