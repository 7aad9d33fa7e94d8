/*
 * Collects a scene's distinct inputs with a linear search per layer, which keeps first-appearance
 * order.
 */
#include "core/scene.h"

#include <algorithm>

namespace brenic::engine {

std::vector<int32_t> Scene::Inputs() const {
  std::vector<int32_t> inputs;
  for (const Layer& layer : Layers) {
    if (std::find(inputs.begin(), inputs.end(), layer.Input) == inputs.end()) inputs.push_back(layer.Input);
  }
  return inputs;
}

}  // namespace brenic::engine
