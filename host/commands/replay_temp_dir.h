// ReplayTempDir: the private folder of the instant-replay clips, "brenic-replay-<pid>-XXXXXX"
// (mode 0700, a fresh name per run) in $TMPDIR or /tmp. Not the runtime folder: that is a small
// tmpfs and clips reach hundreds of MB. Remove (and the destructor) deletes it with its contents
// without following links. Owned by the replay commands; Path any thread, Remove one at a time.
#pragma once

#include <string>

namespace brenic::engine::host {

class ReplayTempDir {
 public:
  // Throws std::system_error when the folder cannot be made.
  ReplayTempDir();
  ~ReplayTempDir();
  ReplayTempDir(const ReplayTempDir&) = delete;
  ReplayTempDir& operator=(const ReplayTempDir&) = delete;

  const std::string& Path() const { return path_; }
  void Remove() noexcept;

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace brenic::engine::host
