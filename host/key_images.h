// KeyImages: the file of each input's chroma-key background picture, for the key document (the
// compositor holds the pixels). Entries exist for the compositor's 16 key inputs. A small lock
// per read or write; the last writer wins. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "render/compositor.h"

namespace brenic::engine::host {

class KeyImages {
 public:
  static constexpr int32_t kInputs = render::Compositor::kInputs;

  static bool Holds(int32_t input) { return input >= 0 && input < kInputs; }
  // None for an input without a picture or outside 0..15.
  std::optional<std::string> Get(int32_t input) const;
  // Throws std::out_of_range outside 0..15 (nothing stored).
  void Set(int32_t input, std::optional<std::string> file);

 private:
  mutable std::mutex mu_;
  std::array<std::optional<std::string>, kInputs> files_;  // guarded by mu_
};

}  // namespace brenic::engine::host
