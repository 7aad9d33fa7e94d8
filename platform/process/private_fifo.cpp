/*
 * Creates a 0600 named pipe with a random suffix inside a fresh mkdtemp folder, preferring an
 * absolute $XDG_RUNTIME_DIR over the temp folder. Remove unlinks the pipe, then the folder; moves
 * empty the source, so only the new owner cleans up.
 */
#include "platform/process/private_fifo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"

namespace brenic::platform {

namespace {

// Two hex digits per byte, high nibble first: 16 random bytes give a 32-character suffix.
std::string RandomHex() {
  uint8_t bytes[16];
  SecureRandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// mkdtemp fills in XXXXXX and creates the folder with mode 0700; an empty result means failure,
// with errno set.
std::string MakePrivateFolder(const std::string& base) {
  std::string pattern = base + "/brenic-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

}  // namespace

std::string PrivateFifo::BaseFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  return ec || temp.empty() ? "/tmp" : temp;
}

PrivateFifo::PrivateFifo(std::string_view stem) {
  const std::string base = BaseFolder();
  folder_ = MakePrivateFolder(base);
  if (folder_.empty()) {
    // A stale or foreign $XDG_RUNTIME_DIR must not stop decoding: the temp folder serves too.
    const int error = errno;
    std::error_code ec;
    const std::string temp = std::filesystem::temp_directory_path(ec).string();
    // Retries only when the temp folder differs from the base already tried; if both fail, the
    // first errno is reported.
    if (!ec && temp != base) folder_ = MakePrivateFolder(temp);
    if (folder_.empty()) throw std::system_error(error, std::generic_category(), "mkdtemp in " + base);
  }
  path_ = folder_ + "/" + std::string(stem) + RandomHex();
  if (mkfifo(path_.c_str(), 0600) != 0) {
    const int error = errno;
    // Removes the folder made above, so a failed construction leaves nothing behind.
    Remove();
    throw std::system_error(error, std::generic_category(), "mkfifo");
  }
}

PrivateFifo::PrivateFifo(PrivateFifo&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

PrivateFifo& PrivateFifo::operator=(PrivateFifo&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFifo::~PrivateFifo() { Remove(); }

void PrivateFifo::Remove() noexcept {
  // Unlinks first, because rmdir fails on a folder that still holds the pipe.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

}  // namespace brenic::platform
