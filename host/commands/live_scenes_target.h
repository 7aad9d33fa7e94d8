// LiveScenesTarget: the scene commands' target over the running engine: the switcher, the
// compositor, the video engine, the mixer and the camera slots of the start-up configuration.
// It keeps the one headless browser that every web page input shares (made on the first one).
// Threads: any command thread; the parts it forwards to lock internally.
#pragma once

#include <memory>
#include <mutex>

#include "host/commands/scenes_target.h"

namespace brenic::engine::capture::web {
// Forward-declared so the header does not pull in the web capture code.
class Browser;
}  // namespace brenic::engine::capture::web

namespace brenic::engine::host {

// Only a reference is held, so the declaration is enough here.
class LiveEngine;

// Holds the engine by reference, so the engine must outlive the target. The only state it owns is
// the shared browser and its mutex.
class LiveScenesTarget final : public ScenesTarget {
 public:
  explicit LiveScenesTarget(LiveEngine& engine);
  ~LiveScenesTarget() override;

  // Returns the engine's scenes mutex rather than one of its own, so every target over the same
  // engine locks the same mutex.
  std::mutex& ScenesLock() override;
  std::shared_ptr<const SceneList> Scenes() const override;
  std::string ProgramName() const override;
  std::string PreviewName() const override;
  bool InTransition() const override;
  std::vector<std::string> InputNames() const override;
  void ReplaceScenes(SceneList scenes) override;
  void PipChanged() override;
  // Always four entries, fixed by the array size.
  std::array<render::PipInfo, 4> Pips() const override;
  void SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<render::Corner> corner,
              std::optional<float> size) override;

  render::GraphicsState Graphics() const override;
  void SetTitle(bool on, std::optional<std::string> line1, std::optional<std::string> line2, double ms) override;
  void SetTitleStyle(const std::string& style) override;
  void SetCard(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
               std::optional<std::string> theme) override;
  void SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed) override;
  void SetClock(bool on, std::optional<std::string> mode, std::optional<render::Corner> corner,
                std::optional<int64_t> target) override;
  // A file that fails to load leaves the current logo unchanged.
  void LoadLogo(const std::string& path) override;
  void SetLogo(std::optional<bool> on, std::optional<render::Corner> corner, std::optional<float> size,
               std::optional<float> opacity) override;
  bool FtbOn() const override;
  void SetFtb(bool on, double ms) override;

  InputAdjust GetAdjust(int32_t input) const override;
  void SetAdjust(int32_t input, const InputAdjust& adjust) override;
  void SetDelay(int32_t input, double ms) override;
  // Returns 0 for inputs outside the video engine's list.
  double DelayMs(int32_t input) const override;

  // Lists only camera slots, each with its index among all video sources.
  std::vector<SlotUse> Slots() const override;
  std::optional<std::string> ValidateWeb(const std::string& address) override;
  std::optional<std::string> ValidateCapture(const std::string& device) override;
  std::optional<std::string> ValidateNetwork(const std::string& url) override;
  bool IsListener(const std::string& url) override;
  std::vector<capture::CaptureDeviceInfo> Cameras() override;
  // Throws std::invalid_argument when input is not a camera slot. If the slot's Assign throws, the
  // mixer gets back the old network input's sound before the exception propagates.
  void AssignSlot(int32_t input, const SlotChoice& choice) override;

  std::string RecordingsFolder() const override;
  void CreateFolder(const std::string& path) override;
  void RequestSnapshot(render::SnapshotCallback callback) override;
  void SavePicture(const std::string& path, const render::SnapshotResult& picture) override;

  void Raise(const std::vector<std::string>& keys) override;
  void RaiseEvent(std::string_view type, const boost::json::object& data) override;

 private:
  // Creates the browser on the first call and returns the same one afterwards.
  std::shared_ptr<capture::web::Browser> SharedBrowser();

  LiveEngine& engine_;
  // Guards only the browser's first-use creation; the forwarding methods run without it.
  std::mutex browser_mu_;
  std::shared_ptr<capture::web::Browser> browser_;  // guarded by browser_mu_
};

}  // namespace brenic::engine::host
