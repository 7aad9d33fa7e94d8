/*
 * Implements the scene commands over the running engine. Scene-list reads and replacement go to
 * the switcher. Graphics (title, card, ticker, clock, logo, fade to black, picture-in-picture) and
 * per-input adjustments go to the compositor, and delays and snapshots to the video engine. Camera
 * slots are the SlotSource entries among the setup's video sources. AssignSlot builds a new source
 * for one slot and keeps the mixer in step with a network input's sound. PipChanged recomputes
 * which media players are on air after a picture-in-picture change and then raises "pips" and
 * "tally".
 */
#include "host/commands/live_scenes_target.h"

#include <filesystem>
#include <stdexcept>

#include "audio/audio_engine.h"
#include "audio/mixer.h"
#include "capture/capture_devices.h"
#include "capture/mf_webcam_source.h"
#include "capture/network/network_source.h"
#include "capture/screen/screen_capture_source.h"
#include "capture/slot_source.h"
#include "capture/synthetic_video_source.h"
#include "capture/web/browser.h"
#include "capture/web/web_page_source.h"
#include "core/switcher.h"
#include "host/live_engine.h"
#include "host/scene_lookup.h"
#include "output/encoder/ffmpeg_locator.h"
#include "render/compositor.h"
#include "render/image_file.h"
#include "render/video_engine.h"

namespace brenic::engine::host {
namespace {

// The bounds check comes before indexing, so -1 or an index equal to the source count returns null
// instead of reading out of range. Null also means the source at that index is not a slot; e.g.
// with 3 sources, input 3 gives null.
capture::SlotSource* SlotAt(const EngineSetup& setup, int32_t input) {
  if (input < 0 || static_cast<size_t>(input) >= setup.VideoSources.size()) return nullptr;
  return dynamic_cast<capture::SlotSource*>(setup.VideoSources[static_cast<size_t>(input)].get());
}

}  // namespace

LiveScenesTarget::LiveScenesTarget(LiveEngine& engine) : engine_(engine) {}

LiveScenesTarget::~LiveScenesTarget() = default;

std::mutex& LiveScenesTarget::ScenesLock() { return engine_.ScenesMutex(); }

std::shared_ptr<const SceneList> LiveScenesTarget::Scenes() const { return engine_.Switcher().Scenes(); }

std::string LiveScenesTarget::ProgramName() const { return engine_.Switcher().ProgramName(); }

std::string LiveScenesTarget::PreviewName() const { return engine_.Switcher().PreviewName(); }

bool LiveScenesTarget::InTransition() const { return engine_.Switcher().InTransition(); }

std::vector<std::string> LiveScenesTarget::InputNames() const { return engine_.InputNames(); }

// The same list goes to the switcher and then to the compositor, so on-air picture-in-picture
// scenes are refreshed against the new list.
void LiveScenesTarget::ReplaceScenes(SceneList scenes) {
  engine_.Switcher().ReplaceScenes(scenes);
  engine_.Compositor().RefreshPipScenes(scenes);
}

// A player shown by any on-air picture-in-picture scene is put on air. One neither in a
// picture-in-picture nor used by the program scene is taken off air. A player used only by the
// program scene is left as it is.
void LiveScenesTarget::PipChanged() {
  const std::vector<ScenePtr> pips = engine_.Compositor().PipScenesOnAir();
  const auto scenes = engine_.Switcher().Scenes();
  const std::string program = engine_.Switcher().ProgramName();
  const EngineSetup& setup = engine_.Setup();
  for (const auto& player : setup.Players()) {
    const int32_t input = PlayerInput(setup, *player);
    bool in_pip = false;
    // A negative input means the player has no input slot, so it can never count as shown. Once
    // in_pip is true, the rest of the loop cannot reset it.
    for (const ScenePtr& pip : pips) in_pip = in_pip || (input >= 0 && SceneShows(*pip, input));
    if (in_pip) {
      player->OnAir(true);
    } else if (!SceneUses(setup, *scenes, program, *player)) {
      player->OnAir(false);
    }
  }
  engine_.Raise({"pips", "tally"});
}

std::array<render::PipInfo, 4> LiveScenesTarget::Pips() const { return engine_.Compositor().Pips(); }

void LiveScenesTarget::SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<render::Corner> corner,
                              std::optional<float> size) {
  engine_.Compositor().SetPip(slot, on, std::move(scene), corner, size);
}

render::GraphicsState LiveScenesTarget::Graphics() const { return engine_.Compositor().Graphics(); }

void LiveScenesTarget::SetTitle(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
                                double ms) {
  // Besides the fade time in ms, the setup's frame rate is passed to the compositor.
  engine_.Compositor().SetTitle(on, std::move(line1), std::move(line2), ms, engine_.Setup().Fps.Value());
}

void LiveScenesTarget::SetTitleStyle(const std::string& style) { engine_.Compositor().SetTitleStyle(style); }

void LiveScenesTarget::SetCard(bool on, std::optional<std::string> line1, std::optional<std::string> line2,
                               std::optional<std::string> theme) {
  engine_.Compositor().SetCard(on, std::move(line1), std::move(line2), std::move(theme));
}

void LiveScenesTarget::SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed) {
  engine_.Compositor().SetTicker(on, std::move(text), speed);
}

void LiveScenesTarget::SetClock(bool on, std::optional<std::string> mode, std::optional<render::Corner> corner,
                                std::optional<int64_t> target) {
  engine_.Compositor().SetClock(on, std::move(mode), corner, target);
}

void LiveScenesTarget::LoadLogo(const std::string& path) {
  // If loading throws, SetLogoImage is never reached and the compositor's current logo stays. On
  // success the pixels go over as a read-only byte span with the picture's width and height.
  const render::BgraPicture picture = render::ImageFile::LoadBgra(path, 2048);
  engine_.Compositor().SetLogoImage(std::as_bytes(std::span(picture.Pixels)), picture.Width, picture.Height);
}

void LiveScenesTarget::SetLogo(std::optional<bool> on, std::optional<render::Corner> corner, std::optional<float> size,
                               std::optional<float> opacity) {
  engine_.Compositor().SetLogo(on, corner, size, opacity);
}

bool LiveScenesTarget::FtbOn() const { return engine_.Compositor().FtbOn(); }

void LiveScenesTarget::SetFtb(bool on, double ms) { engine_.Compositor().SetFtb(on, ms); }

InputAdjust LiveScenesTarget::GetAdjust(int32_t input) const { return engine_.Compositor().GetAdjust(input); }

void LiveScenesTarget::SetAdjust(int32_t input, const InputAdjust& adjust) {
  engine_.Compositor().SetAdjust(input, adjust);
}

void LiveScenesTarget::SetDelay(int32_t input, double ms) { engine_.Video().SetDelay(input, ms); }

// Out-of-range inputs read as 0 ms instead of throwing; e.g. input -1, or input equal to the input
// count, returns 0.
double LiveScenesTarget::DelayMs(int32_t input) const {
  const auto& inputs = engine_.Video().Inputs();
  if (input < 0 || static_cast<size_t>(input) >= inputs.size()) return 0;
  return inputs[static_cast<size_t>(input)]->DelayMs();
}

// Each entry carries the slot's index in the setup, so indexes skip non-slot sources. For example,
// [bars, slot A, slot B] gives entries 1 "A" and 2 "B".
std::vector<SlotUse> LiveScenesTarget::Slots() const {
  std::vector<SlotUse> slots;
  const EngineSetup& setup = engine_.Setup();
  for (size_t i = 0; i < setup.VideoSources.size(); ++i) {
    const auto* slot = dynamic_cast<const capture::SlotSource*>(setup.VideoSources[i].get());
    if (slot) slots.push_back(SlotUse{static_cast<int32_t>(i), slot->Name(), slot->DeviceId()});
  }
  return slots;
}

std::optional<std::string> LiveScenesTarget::ValidateWeb(const std::string& address) {
  return capture::web::WebPageSource::Validate(address);
}

std::optional<std::string> LiveScenesTarget::ValidateCapture(const std::string& device) {
  return capture::screen::ScreenCaptureSource::Validate(device);
}

std::optional<std::string> LiveScenesTarget::ValidateNetwork(const std::string& url) {
  return capture::network::NetworkSource::Validate(url);
}

bool LiveScenesTarget::IsListener(const std::string& url) { return capture::network::NetworkSource::IsListener(url); }

std::vector<capture::CaptureDeviceInfo> LiveScenesTarget::Cameras() { return capture::CaptureDevices::List(false); }

std::shared_ptr<capture::web::Browser> LiveScenesTarget::SharedBrowser() {
  // The lock makes concurrent first calls create one browser, which every web page input then
  // shares.
  std::lock_guard lock(browser_mu_);
  if (!browser_) browser_ = capture::web::Browser::Create();
  return browser_;
}

// Builds the new source from the choice, then swaps it into the slot. Sound is handled around the
// swap: the old network input's audio is taken out before Assign and put back if Assign throws.
// The new network input's audio is added only after success.
void LiveScenesTarget::AssignSlot(int32_t input, const SlotChoice& choice) {
  const EngineSetup& setup = engine_.Setup();
  capture::SlotSource* slot = SlotAt(setup, input);
  // Rejects an out-of-range or non-slot input before any source is built.
  if (!slot) throw std::invalid_argument("not a camera slot");
  const std::string name = slot->Name();
  const int32_t w = setup.Width;
  const int32_t h = setup.Height;
  std::shared_ptr<IVideoSource> source;
  std::shared_ptr<capture::network::NetworkSource> network;
  switch (choice.What) {
    case SlotChoice::Kind::Empty:
      // Empty leaves source null, so the slot is assigned a null source.
      break;
    case SlotChoice::Kind::Bars: {
      capture::SyntheticOptions options;
      options.Width = w;
      options.Height = h;
      options.Fps = setup.Fps;
      options.Pixel = PixelFormat::Nv12;
      options.Content = capture::SyntheticContent::Bars;
      // For example, input 2 gets seed 102, so each slot's bars get a distinct seed.
      options.Seed = input + 100;
      source = std::make_shared<capture::SyntheticVideoSource>(name, options);
      break;
    }
    case SlotChoice::Kind::Web:
      source = std::make_shared<capture::web::WebPageSource>(name, choice.Address, w, h, setup.Fps, SharedBrowser());
      break;
    case SlotChoice::Kind::Screen:
      source = std::make_shared<capture::screen::ScreenCaptureSource>(name, choice.Address, w, h, setup.Fps);
      break;
    case SlotChoice::Kind::Network:
      network = std::make_shared<capture::network::NetworkSource>(
          name, choice.Address, w, h, setup.Fps, [] { return output::ffmpeg::FfmpegLocator::Find(std::nullopt); });
      source = network;
      break;
    case SlotChoice::Kind::Camera:
      source = std::make_shared<capture::MfWebcamSource>(name, choice.CameraIndex, choice.Address, w, h,
                                                         setup.Fps.Value());
      break;
  }
  audio::Mixer& mixer = engine_.Audio().GetMixer();
  // The old network input's sound leaves the mixer before its successor (same name) arrives.
  std::shared_ptr<audio::IAudioSource> old_sound;
  if (const auto* old = dynamic_cast<const capture::network::NetworkSource*>(slot->Current().get())) {
    old_sound = old->Audio();
    mixer.Remove(old_sound->Name());
  }
  try {
    slot->Assign(source, choice.Device, choice.Label);
  } catch (...) {
    if (old_sound) mixer.Add(old_sound);  // the old input still runs in the slot
    throw;
  }
  // The new network audio joins only after a successful Assign. With the old sound already
  // removed, the mixer never holds two sources under the shared name.
  if (network) mixer.Add(network->Audio());
}

std::string LiveScenesTarget::RecordingsFolder() const { return engine_.Recorder().Directory; }

// create_directories succeeds when the folder already exists and throws on failure.
void LiveScenesTarget::CreateFolder(const std::string& path) { std::filesystem::create_directories(path); }

void LiveScenesTarget::RequestSnapshot(render::SnapshotCallback callback) {
  engine_.Video().Snapshots().Request(std::move(callback));
}

void LiveScenesTarget::SavePicture(const std::string& path, const render::SnapshotResult& picture) {
  render::ImageFile::Save(path, picture.Bgra, picture.Width, picture.Height);
}

// Notification goes through the engine, so every client sees the same raised keys.
void LiveScenesTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

void LiveScenesTarget::RaiseEvent(std::string_view type, const boost::json::object& data) {
  engine_.RaiseEvent(type, data);
}

}  // namespace brenic::engine::host
