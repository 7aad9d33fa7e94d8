// The engine's per-user folders: the data folder ("Brenic Live" under $XDG_DATA_HOME, default
// ~/.local/share) that holds the encoder log and the probe cache, and the default recordings
// folder ("Brenic Live" under the user's Videos folder from user-dirs.dirs, else $HOME/Videos).
// The ...From forms are pure (for tests); the plain forms read the environment. Any thread.
#pragma once

#include <string>

namespace brenic::engine::output {

// $XDG_DATA_HOME/Brenic Live (a relative or empty XDG_DATA_HOME counts as unset).
std::string AppDataFolderFrom(const char* xdg_data_home, const char* home);
std::string AppDataFolder();

// XDG_VIDEOS_DIR from <config_home>/user-dirs.dirs ("$HOME" expanded), else <home>/Videos.
std::string VideosFolderFrom(const std::string& config_home, const std::string& home);
// VideosFolder()/Brenic Live, read once per process.
const std::string& DefaultRecordingsFolder();

// Creates path and its missing parents with mode 0700 (private: logs and caches may name
// hosts). True when path is a folder afterwards.
bool EnsurePrivateFolder(const std::string& path);

}  // namespace brenic::engine::output
