// VcamSection: one mapping of the virtual camera's shared memory (RAII: unmapped and closed with
// the object, move-only). The object is per user ("/BrenicLiveVCam-<uid>", mode 0600), so no
// other user can watch the program or feed pictures into this user's camera.
// - The camera module creates it (Create): O_EXCL, sized and backed at once (a full /dev/shm fails
//   here, not with SIGBUS at the first write), and initialises an invalid header with the magic
//   written last. It adopts an existing object only when it is this user's own, regular and
//   private; one of the wrong size is removed and made again. Only the module removes the name
//   (Remove: its uninstall), never the engine.
// - The engine opens it (Open) and never creates it: a missing object is silently "not there";
//   anything not this user's own, readable by others, too small, or with a header of another
//   magic, version or slot size is refused before a byte of it is touched past its end.
// - Unlinked tells a holder that the name now leads elsewhere (removed and made again): it closes
//   and opens by name.
// Any thread, but one owner: the mapping itself is shared by both processes (see VcamHeader).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "output/vcam/vcam_header.h"

namespace brenic::vcam {

enum class VcamOpenStatus {
  Opened,
  Missing,   // no object under the name (the engine stays idle)
  NoAccess,  // the object exists but may not be opened (EACCES)
  Refused,   // not acceptable: another owner, open to others, wrong size or header
  Failed,    // any other system error
};

// The steps of Create, for a test to stop at: the magic must never show before the rest.
enum class VcamCreateStep { Mapped, HeaderCleared, FieldsWritten, Published };

class VcamSection {
 public:
  struct Result;

  VcamSection() = default;
  VcamSection(VcamSection&& other) noexcept { *this = std::move(other); }
  VcamSection& operator=(VcamSection&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
      base_ = std::exchange(other.base_, nullptr);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  VcamSection(const VcamSection&) = delete;
  VcamSection& operator=(const VcamSection&) = delete;
  ~VcamSection() { Close(); }

  explicit operator bool() const { return base_ != nullptr; }
  const std::string& Name() const { return name_; }
  VcamHeader& Header() const { return *static_cast<VcamHeader*>(base_); }
  uint8_t* Slot(uint32_t index) const {
    return static_cast<uint8_t*>(base_) + kHeaderBytes + std::size_t{index & 1} * kSlotBytes;
  }

  // True when the object's name was removed since it was opened.
  bool Unlinked() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
  }

  void Close() {
    if (base_) ::munmap(base_, kSectionBytes);
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    fd_ = -1;
  }

  // Engine side.
  static Result Open(const std::string& name);
  // Camera module side. step, when given, is called after each step of the making.
  static Result Create(const std::string& name, const std::function<void(VcamCreateStep)>& step = {});
  // The module's uninstall. False when there was nothing to remove or it could not be removed.
  static bool Remove(const std::string& name) { return ::shm_unlink(name.c_str()) == 0; }

 private:
  static std::string SystemText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
  }
  // Regular, this user's own, and nobody else may open it.
  static bool Private(const struct stat& st, std::string& why) {
    if (!S_ISREG(st.st_mode)) {
      why = "not a plain shared-memory object";
    } else if (st.st_uid != ::geteuid()) {
      why = "owned by another user";
    } else if ((st.st_mode & 077) != 0) {
      why = "open to other users";
    } else {
      return true;
    }
    return false;
  }
  static void Initialise(VcamHeader& header, const std::function<void(VcamCreateStep)>& step);

  int fd_ = -1;
  void* base_ = nullptr;
  std::string name_;
};

struct VcamSection::Result {
  VcamSection Section;
  VcamOpenStatus Status = VcamOpenStatus::Failed;
  std::string Message;  // why, for every status but Opened and Missing
};

inline VcamSection::Result VcamSection::Open(const std::string& name) {
  Result result;
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    const int error = errno;
    result.Status = error == ENOENT ? VcamOpenStatus::Missing
                    : error == EACCES ? VcamOpenStatus::NoAccess
                                      : VcamOpenStatus::Failed;
    if (error != ENOENT) result.Message = std::strerror(error);
    return result;
  }
  VcamSection section;
  section.fd_ = fd;
  section.name_ = name;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.Message = SystemText("fstat", errno);
    return result;
  }
  result.Status = VcamOpenStatus::Refused;
  if (!Private(st, result.Message)) return result;
  // Mapping past the object's end would raise SIGBUS at the first touch.
  if (st.st_size < static_cast<off_t>(kSectionBytes)) {
    result.Message = "too small (" + std::to_string(st.st_size) + " bytes)";
    return result;
  }
  void* base = ::mmap(nullptr, kSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    result.Status = VcamOpenStatus::Failed;
    result.Message = SystemText("mmap", errno);
    return result;
  }
  section.base_ = base;
  VcamHeader& header = section.Header();
  if (!VcamHeaderValid(header)) {
    result.Message = "not an initialised camera memory of this version";
    return result;
  }
  result.Status = VcamOpenStatus::Opened;
  result.Section = std::move(section);
  return result;
}

inline void VcamSection::Initialise(VcamHeader& header, const std::function<void(VcamCreateStep)>& step) {
  const auto at = [&](VcamCreateStep s) {
    if (step) step(s);
  };
  // The magic goes first, so no reader takes the fields below for a valid header while they change.
  Shared(header.Magic).store(0, std::memory_order_seq_cst);
  std::memset(reinterpret_cast<uint8_t*>(&header) + sizeof header.Magic, 0, kHeaderBytes - sizeof header.Magic);
  at(VcamCreateStep::HeaderCleared);
  Shared(header.Version).store(kVersion, std::memory_order_relaxed);
  Shared(header.SlotBytes).store(kSlotBytes, std::memory_order_relaxed);
  Shared(header.RequestedFps).store(kCameraFps, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  at(VcamCreateStep::FieldsWritten);
  Shared(header.Magic).store(kMagic, std::memory_order_release);
}

inline VcamSection::Result VcamSection::Create(const std::string& name,
                                               const std::function<void(VcamCreateStep)>& step) {
  Result result;
  // A second pass only after an object of the wrong size was removed, or one vanished between
  // the two opens.
  for (int pass = 0; pass < 3; ++pass) {
    bool created = true;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::shm_open(name.c_str(), O_RDWR, 0);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) {
      const int error = errno;
      result.Status = error == EACCES ? VcamOpenStatus::NoAccess : VcamOpenStatus::Failed;
      result.Message = std::strerror(error);
      return result;
    }
    VcamSection section;
    section.fd_ = fd;
    section.name_ = name;
    if (created) {
      // The umask may have taken bits of 0600 away; read and write for the owner are needed.
      int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
      if (error == 0 && ::ftruncate(fd, static_cast<off_t>(kSectionBytes)) != 0) error = errno;
      if (error == 0) error = ::posix_fallocate(fd, 0, static_cast<off_t>(kSectionBytes));
      if (error != 0) {
        ::shm_unlink(name.c_str());
        result.Message = SystemText("size", error);
        return result;
      }
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        result.Message = SystemText("fstat", errno);
        return result;
      }
      if (!Private(st, result.Message)) {
        result.Status = VcamOpenStatus::Refused;
        return result;
      }
      if (st.st_size != static_cast<off_t>(kSectionBytes)) {
        // Never resized in place: shrinking it would raise SIGBUS in an engine that maps it.
        ::shm_unlink(name.c_str());
        continue;
      }
    }
    void* base = ::mmap(nullptr, kSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      const int error = errno;
      if (created) ::shm_unlink(name.c_str());
      result.Message = SystemText("mmap", error);
      return result;
    }
    section.base_ = base;
    if (step) step(VcamCreateStep::Mapped);
    // A valid header, with its slots, is kept: an engine may be writing into it right now.
    if (!VcamHeaderValid(section.Header())) Initialise(section.Header(), step);
    if (step) step(VcamCreateStep::Published);
    result.Status = VcamOpenStatus::Opened;
    result.Message.clear();
    result.Section = std::move(section);
    return result;
  }
  result.Status = VcamOpenStatus::Failed;
  result.Message = "the object kept changing while it was opened";
  return result;
}

}  // namespace brenic::vcam
