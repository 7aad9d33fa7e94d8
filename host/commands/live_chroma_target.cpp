/*
 * Adapts the chroma commands to the live engine. Input lookups use the engine's input names and
 * current scene list. Key settings and key pictures go straight to the compositor. The stored
 * pictures and change events come from the engine.
 */
#include "host/commands/live_chroma_target.h"

#include <cstddef>
#include <span>

#include "host/live_engine.h"
#include "host/scene_lookup.h"
#include "render/compositor.h"

namespace brenic::engine::host {

int32_t LiveChromaTarget::ResolveInput(const std::optional<std::string>& input,
                                       const std::optional<std::string>& scene) const {
  return host::ResolveInput(engine_.InputNames(), *engine_.Switcher().Scenes(), input, scene);
}

std::string LiveChromaTarget::InputName(int32_t input) const {
  const std::vector<std::string> names = engine_.InputNames();
  // A negative or past-the-end index gives an empty name; with three inputs, index 3 gives "".
  return input >= 0 && static_cast<size_t>(input) < names.size() ? names[static_cast<size_t>(input)] : std::string();
}

ChromaKey LiveChromaTarget::GetKey(int32_t input) const { return engine_.Compositor().GetKey(input); }

void LiveChromaTarget::SetKey(int32_t input, const ChromaKey& key) { engine_.Compositor().SetKey(input, key); }

bool LiveChromaTarget::HasKeyImage(int32_t input) const { return engine_.Compositor().HasKeyImage(input); }

void LiveChromaTarget::SetKeyImage(int32_t input, const render::BgraPicture* picture) {
  // A null picture clears the input's key image: no bytes and a zero size.
  if (!picture) {
    engine_.Compositor().SetKeyImage(input, std::nullopt, 0, 0);
    return;
  }
  // Hands the compositor a byte view of the picture's pixels together with its width and height.
  engine_.Compositor().SetKeyImage(input, std::as_bytes(std::span(picture->Pixels)), picture->Width, picture->Height);
}

KeyImages& LiveChromaTarget::Images() { return engine_.KeyPictures(); }

void LiveChromaTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

}  // namespace brenic::engine::host
