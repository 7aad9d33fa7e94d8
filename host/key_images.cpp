/*
 * Keeps the file name of each key input's chroma-key background picture behind a single mutex.
 * Both Get and Set check the index with Holds before taking the lock: a read outside the range
 * yields none, a write throws, and a null file clears the entry.
 */
#include "host/key_images.h"

#include <stdexcept>
#include <utility>

namespace brenic::engine::host {

std::optional<std::string> KeyImages::Get(int32_t input) const {
  if (!Holds(input)) return std::nullopt;
  std::lock_guard lock(mu_);
  return files_[static_cast<size_t>(input)];
}

void KeyImages::Set(int32_t input, std::optional<std::string> file) {
  if (!Holds(input)) throw std::out_of_range("key pictures exist for the first 16 inputs only");
  std::lock_guard lock(mu_);
  files_[static_cast<size_t>(input)] = std::move(file);
}

}  // namespace brenic::engine::host
