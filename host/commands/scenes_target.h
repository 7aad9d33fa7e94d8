// ScenesTarget: what the scene, picture-in-picture, graphics, input, camera-slot and snapshot
// commands need from the engine, and nothing more. The live engine's implementation forwards to
// the switcher, compositor, video engine, mixer and camera slots; tests record the calls.
// Threads: every member from any command thread, several at once; each part locks internally.
// The snapshot callback runs later on the compositor's delivery thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "capture/capture_device_info.h"
#include "core/input_adjust.h"
#include "core/scene.h"
#include "render/corner.h"
#include "render/graphics_state.h"
#include "render/pip_info.h"
#include "render/snapshot_queue.h"

namespace brenic::engine::host {

// The source a camera slot gets, as cameraSet decided it.
struct SlotChoice {
  enum class Kind { Empty, Bars, Web, Screen, Network, Camera };
  Kind What = Kind::Empty;
  std::string Address;  // web: the page address; screen: the capture device; network: the URL
  int32_t CameraIndex = -1;              // camera: its position in the camera list
  std::optional<std::string> Device;     // what the slot reports as its device
  std::optional<std::string> Label;      // what the slot reports as the device's name
  bool operator==(const SlotChoice&) const = default;
};

// A camera slot: its input index, name and current device.
struct SlotUse {
  int32_t Input = -1;
  std::string Name;
  std::optional<std::string> Device;
};

class ScenesTarget {
 public:
  virtual ~ScenesTarget() = default;

  // Scenes. ScenesLock serialises copy-check-replace of the scene list.
  virtual std::mutex& ScenesLock() = 0;
  virtual std::shared_ptr<const SceneList> Scenes() const = 0;
  virtual std::string ProgramName() const = 0;
  virtual std::string PreviewName() const = 0;
  virtual bool InTransition() const = 0;
  virtual std::vector<std::string> InputNames() const = 0;
  // The switcher takes the list, then the picture-in-picture slots follow it.
  virtual void ReplaceScenes(SceneList scenes) = 0;
  // Which players are on air from the program scene and the picture-in-picture scenes on air;
  // raises "pips" and "tally".
  virtual void PipChanged() = 0;
  virtual std::array<render::PipInfo, 4> Pips() const = 0;
  virtual void SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<render::Corner> corner,
                      std::optional<float> size) = 0;

  // Graphics.
  virtual render::GraphicsState Graphics() const = 0;
  virtual void SetTitle(bool on, std::optional<std::string> line1, std::optional<std::string> line2, double ms) = 0;
  virtual void SetTitleStyle(const std::string& style) = 0;
  virtual void SetCard(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
                       std::optional<std::string> theme) = 0;
  virtual void SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed) = 0;
  virtual void SetClock(bool on, std::optional<std::string> mode, std::optional<render::Corner> corner,
                        std::optional<int64_t> target) = 0;
  // Decodes the picture (larger side at most 2048) and makes it the logo; throws what decoding
  // or making the texture throws, the old logo staying then.
  virtual void LoadLogo(const std::string& path) = 0;
  virtual void SetLogo(std::optional<bool> on, std::optional<render::Corner> corner, std::optional<float> size,
                       std::optional<float> opacity) = 0;
  virtual bool FtbOn() const = 0;
  virtual void SetFtb(bool on, double ms) = 0;

  // Inputs (index into the input list).
  virtual InputAdjust GetAdjust(int32_t input) const = 0;
  virtual void SetAdjust(int32_t input, const InputAdjust& adjust) = 0;
  virtual void SetDelay(int32_t input, double ms) = 0;
  virtual double DelayMs(int32_t input) const = 0;

  // Camera slots, in input order.
  virtual std::vector<SlotUse> Slots() const = 0;
  // Null when acceptable, else why not (the capture layers' own texts).
  virtual std::optional<std::string> ValidateWeb(const std::string& address) = 0;
  virtual std::optional<std::string> ValidateCapture(const std::string& device) = 0;
  virtual std::optional<std::string> ValidateNetwork(const std::string& url) = 0;
  virtual bool IsListener(const std::string& url) = 0;
  // The cameras without their modes; throws when they cannot be listed.
  virtual std::vector<capture::CaptureDeviceInfo> Cameras() = 0;
  // Builds the chosen source and swaps it into the slot; a network input's sound replaces the
  // slot's old network sound in the mixer. Throws what starting the new source throws.
  virtual void AssignSlot(int32_t input, const SlotChoice& choice) = 0;

  // Snapshots.
  virtual std::string RecordingsFolder() const = 0;
  // Creates the folder and its parents when missing; throws on failure.
  virtual void CreateFolder(const std::string& path) = 0;
  virtual void RequestSnapshot(render::SnapshotCallback callback) = 0;
  // Writes the picture as a PNG (temporary file, renamed); throws on failure.
  virtual void SavePicture(const std::string& path, const render::SnapshotResult& picture) = 0;

  virtual void Raise(const std::vector<std::string>& keys) = 0;
  virtual void RaiseEvent(std::string_view type, const boost::json::object& data) = 0;
};

}  // namespace brenic::engine::host
