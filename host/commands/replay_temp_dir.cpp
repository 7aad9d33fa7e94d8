/*
 * Makes a uniquely named private folder for replay clips under $TMPDIR or /tmp with mkdtemp, and
 * deletes it with its contents at most once, from Remove or the destructor.
 */
#include "host/commands/replay_temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace brenic::engine::host {

ReplayTempDir::ReplayTempDir() {
  const char* root = std::getenv("TMPDIR");
  std::string base = root && *root ? root : "/tmp";
  // One trailing slash is dropped so the pattern has no doubled slash; a bare "/" is kept.
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string pattern = base + "/brenic-replay-" + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp rewrites the six X characters in place, so it needs a writable NUL-terminated buffer.
  if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "replay folder " + pattern);
  path_ = name.data();
}

ReplayTempDir::~ReplayTempDir() { Remove(); }

void ReplayTempDir::Remove() noexcept {
  // removed_ turns a second call, such as the destructor after an explicit Remove, into nothing;
  // remove_all errors are ignored.
  if (removed_) return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace brenic::engine::host
