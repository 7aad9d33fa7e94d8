/*
 * Serves the screen commands from the GPU device, the shared screen set and the engine executor.
 * Input names, the stinger input and state notification come from functions given at construction.
 * Reads take the screen set's current array as a shared pointer and look windows up by id in it.
 * OpenScreen makes a window on the device, wires its close handler, adds it to the set, and
 * disposes of it if adding fails.
 */
#include "host/commands/live_screens_target.h"

#include <stdexcept>
#include <utility>

#include "host/engine_executor.h"
#include "render/screen_output.h"
#include "render/screen_set.h"

namespace brenic::engine::host {
namespace {

// Copies every field into a plain value, so the result does not change with the window afterwards.
ScreenInfo InfoOf(const render::ScreenOutput& screen) {
  ScreenInfo info;
  info.Id = screen.Id();
  info.Kind = screen.Kind();
  info.Display = screen.Display();
  info.Width = screen.Width();
  info.Height = screen.Height();
  info.Presented = screen.Presented();
  info.Skipped = screen.Skipped();
  info.Error = screen.Error();
  info.Closed = screen.Closed();
  return info;
}

}  // namespace

LiveScreensTarget::LiveScreensTarget(render::GpuDevice& device, render::ScreenSet& screens, EngineExecutor& executor,
                                     std::function<Keys()> input_names, std::function<int32_t()> stinger_input,
                                     std::function<void(const Keys&)> raise)
    : device_(device),
      screens_(screens),
      executor_(executor),
      input_names_(std::move(input_names)),
      stinger_input_(std::move(stinger_input)),
      raise_(std::move(raise)) {}

std::vector<DisplayInfo> LiveScreensTarget::Displays() {
  // An X screen always has a display (the whole screen at worst): none means no X server.
  auto displays = render::ScreenOutput::Displays();
  if (displays.empty()) throw std::runtime_error("no X display");
  return displays;
}

std::vector<ScreenInfo> LiveScreensTarget::Screens() {
  // Hold the array: a window opened or closed meanwhile replaces it, and a range-for over
  // *Screens() would walk the freed one.
  const auto screens = screens_.Screens();
  std::vector<ScreenInfo> list;
  for (const auto& screen : *screens) list.push_back(InfoOf(*screen));
  return list;
}

// Linear search by id; null when no window matches, which makes MarkClosed and RemoveScreen ignore
// unknown ids.
std::shared_ptr<render::ScreenOutput> LiveScreensTarget::Find(int32_t id) const {
  const auto screens = screens_.Screens();
  for (const auto& screen : *screens)
    if (screen->Id() == id) return screen;
  return nullptr;
}

void LiveScreensTarget::MarkClosed(int32_t id) {
  if (const auto screen = Find(id)) screen->MarkClosed();
}

void LiveScreensTarget::RemoveScreen(int32_t id) {
  if (const auto screen = Find(id)) screens_.RemoveScreen(screen);
}

ScreenInfo LiveScreensTarget::OpenScreen(ScreenKind kind, std::optional<DisplayInfo> display, const std::string& title,
                                         std::function<void()> closed) {
  auto screen = std::make_shared<render::ScreenOutput>(device_, kind, std::move(display), title);
  // The callback is copied into the handler, and the window argument is ignored.
  screen->AddWindowClosed([closed](render::ScreenOutput&) { closed(); });
  try {
    screens_.AddScreen(screen);
  } catch (...) {
    // A window the set refused is disposed before the exception goes on.
    screen->Dispose();
    throw;
  }
  // Closed before the handler was there: nobody else would prune it.
  if (screen->Closed()) closed();
  // Reports the window as it stands after being added, including Closed if it was already shut.
  return InfoOf(*screen);
}

// Each call invokes the supplied function, so names reflect the engine at call time.
std::vector<std::string> LiveScreensTarget::InputNames() { return input_names_(); }

int32_t LiveScreensTarget::StingerInput() { return stinger_input_(); }

void LiveScreensTarget::SetMultiviewInputs(std::vector<render::MultiviewInput> inputs, const std::string& language) {
  screens_.SetMultiviewInputs(std::move(inputs), language);
}

bool LiveScreensTarget::Post(std::function<void()> task) { return executor_.Post(std::move(task)); }

void LiveScreensTarget::Raise(const Keys& keys) { raise_(keys); }

}  // namespace brenic::engine::host
