// TempDir: a private folder for one test, removed with everything in it afterwards; ReadFile.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brenic::engine::output {

// Reads the whole file as raw bytes; a file that can't be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns one folder under /tmp made by mkdtemp. Copies are deleted so that only one destructor
// removes it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/brenic-enc-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself and creates the folder with mode 0700; on failure
    // path_ stays empty.
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Joins with a plain '/', so a rel that starts with '/' gives a double slash; the path is not
  // normalised.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (parents created 0755) with the given mode.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    // chmod after writing sets the exact mode, whatever the umask did at creation.
    chmod(full.c_str(), mode);
    return full;
  }
  std::string Mkdir(const std::string& rel) const {
    // Succeeds when the folder already exists and returns its full path.
    std::filesystem::create_directories(*this / rel);
    return *this / rel;
  }

 private:
  std::string path_;
};

}  // namespace brenic::engine::output
