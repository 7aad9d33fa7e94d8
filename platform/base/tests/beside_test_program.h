// Paths the tests take from the build: helper programs, modules and source files, handed over as
// macros whose text is a path relative to the test program's own folder (see brenic_test_path in
// cmake/Brenic.cmake). The compile line then holds no absolute path, so a clone in another folder
// reuses what the compiler cache holds. Header-only; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace brenic::testing {

// `relative` resolved against the folder of the running program; the text lives as long as the
// program, so it can stand where a string literal stood.
inline const char* BesideTestProgram(const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string> resolved;  // guarded by mu; nodes never move
  std::lock_guard lock(mu);
  auto [it, added] = resolved.try_emplace(relative);
  if (added) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    it->second = (self.parent_path() / relative).lexically_normal().string();
  }
  return it->second.c_str();
}

}  // namespace brenic::testing
