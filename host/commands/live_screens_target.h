// LiveScreensTarget: the screen commands' target over the real parts: X11 output windows
// (render::ScreenOutput) on the device's X display, the video engine's screen set (the
// compositor's window list), the engine executor and the live engine's state notification.
// Without an X server Displays throws "no X display". The device, screen set and executor must
// outlive it. Threads: as ScreensTarget.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/commands/screens_target.h"

namespace brenic::engine::render {
class GpuDevice;
class ScreenOutput;
class ScreenSet;
}  // namespace brenic::engine::render

namespace brenic::engine::host {

class EngineExecutor;

class LiveScreensTarget final : public ScreensTarget {
 public:
  using Keys = std::vector<std::string>;

  LiveScreensTarget(render::GpuDevice& device, render::ScreenSet& screens, EngineExecutor& executor,
                    std::function<Keys()> input_names, std::function<int32_t()> stinger_input,
                    std::function<void(const Keys&)> raise);

  std::vector<DisplayInfo> Displays() override;
  std::vector<ScreenInfo> Screens() override;
  void MarkClosed(int32_t id) override;
  void RemoveScreen(int32_t id) override;
  ScreenInfo OpenScreen(ScreenKind kind, std::optional<DisplayInfo> display, const std::string& title,
                        std::function<void()> closed) override;
  std::vector<std::string> InputNames() override;
  int32_t StingerInput() override;
  void SetMultiviewInputs(std::vector<render::MultiviewInput> inputs, const std::string& language) override;
  bool Post(std::function<void()> task) override;
  void Raise(const Keys& keys) override;

 private:
  std::shared_ptr<render::ScreenOutput> Find(int32_t id) const;

  render::GpuDevice& device_;
  render::ScreenSet& screens_;
  EngineExecutor& executor_;
  const std::function<Keys()> input_names_;
  const std::function<int32_t()> stinger_input_;
  const std::function<void(const Keys&)> raise_;
};

}  // namespace brenic::engine::host
