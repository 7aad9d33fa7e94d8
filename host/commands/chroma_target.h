// ChromaTarget: what the "chroma" command needs of the engine: the input lookup, the compositor's
// key settings and key pictures, the stored picture files and the state notification. The live
// engine's target forwards to the real parts; tests use a recording fake. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chroma_key.h"
#include "host/key_images.h"
#include "render/image_file.h"

namespace brenic::engine::host {

class ChromaTarget {
 public:
  virtual ~ChromaTarget() = default;

  // The input an "input" or "scene" name means (ResolveInput's rules), or -1.
  virtual int32_t ResolveInput(const std::optional<std::string>& input,
                               const std::optional<std::string>& scene) const = 0;
  virtual std::string InputName(int32_t input) const = 0;
  virtual ChromaKey GetKey(int32_t input) const = 0;
  virtual void SetKey(int32_t input, const ChromaKey& key) = 0;
  virtual bool HasKeyImage(int32_t input) const = 0;
  // The input's key background; null clears it. Throws like Compositor::SetKeyImage (the previous
  // picture stays then).
  virtual void SetKeyImage(int32_t input, const render::BgraPicture* picture) = 0;
  virtual KeyImages& Images() = 0;
  virtual void Raise(const std::vector<std::string>& keys) = 0;
};

}  // namespace brenic::engine::host
