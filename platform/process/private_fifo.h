// PrivateFifo: a named pipe in a folder of its own, for one child run (the sound of a media
// decode, of a network input, or the shared encoder's audio). The folder is made by mkdtemp
// (0700) under $XDG_RUNTIME_DIR, else the temp folder, so no other user can open, replace or
// watch the pipe; the pipe is mkfifo 0600 named stem + 32 hex digits from the kernel's random
// source. It opens nothing: InboundFifo adds the read end; a writer side opens its own.
// The destructor removes the pipe and the folder, on every path out (a failed spawn included).
// Move-only; one owner thread.
#pragma once

#include <string>
#include <string_view>

namespace brenic::platform {

class PrivateFifo {
 public:
  // stem: the start of the pipe's name, e.g. "brenic-media-1234-". Throws std::system_error when
  // no folder or pipe can be made.
  explicit PrivateFifo(std::string_view stem);
  PrivateFifo(PrivateFifo&& other) noexcept;
  PrivateFifo& operator=(PrivateFifo&& other) noexcept;
  PrivateFifo(const PrivateFifo&) = delete;
  PrivateFifo& operator=(const PrivateFifo&) = delete;
  ~PrivateFifo();

  // Absolute path of the pipe; empty once moved from.
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }
  // The argument that names the pipe to ffmpeg: "file:" + Path(), so no part of the name can be
  // read as another protocol.
  std::string Url() const { return "file:" + path_; }

  // The folder that private folders go under: $XDG_RUNTIME_DIR when it is an absolute path,
  // else the temp folder.
  static std::string BaseFolder();

 private:
  void Remove() noexcept;

  std::string folder_;
  std::string path_;
};

}  // namespace brenic::platform
