// Helpers the live-engine tests share: a small engine setup on the software GPU device and a
// bounded wait for what the engine's threads reach on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "host/engine_setup.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::host::test_engine {

// Polls every 20 ms until done() holds; false when the limit passed first. A hang guard, never a
// timing assertion.
template <typename F>
bool WaitFor(F&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// 320x180, two inputs, `media` media players, no replay and no stinger, warp on.
inline std::unique_ptr<EngineSetup> SmallSetup(int32_t media = 0) {
  render::testing::KeepDriverLoaded();  // every test here makes a device
  ProgramOptions options;
  options.Width = 320;
  options.Height = 180;
  options.Inputs = 2;
  options.Media = media;
  options.Replay = false;
  options.Stinger = false;
  options.Warp = true;
  return BuildEngineSetup(options);
}

}  // namespace brenic::engine::host::test_engine
