// LiveChromaTarget: the chroma command's target over the live engine: its inputs and scenes, the
// compositor's keys and key pictures (made into textures by the device's loader on the calling
// thread; the render clock only swaps them in), the engine's KeyImages. Any thread; the engine
// outlives it.
#pragma once

#include "host/commands/chroma_target.h"

namespace brenic::engine::host {

class LiveEngine;

class LiveChromaTarget final : public ChromaTarget {
 public:
  explicit LiveChromaTarget(LiveEngine& engine) : engine_(engine) {}

  int32_t ResolveInput(const std::optional<std::string>& input, const std::optional<std::string>& scene) const override;
  std::string InputName(int32_t input) const override;
  ChromaKey GetKey(int32_t input) const override;
  void SetKey(int32_t input, const ChromaKey& key) override;
  bool HasKeyImage(int32_t input) const override;
  void SetKeyImage(int32_t input, const render::BgraPicture* picture) override;
  KeyImages& Images() override;
  void Raise(const std::vector<std::string>& keys) override;

 private:
  LiveEngine& engine_;
};

}  // namespace brenic::engine::host
