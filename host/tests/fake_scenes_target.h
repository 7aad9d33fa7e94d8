// FakeScenesTarget: a scene-commands target for tests. Every changing call is recorded as one
// line of text (calls), raised keys and events are kept, and queries answer from fields the test
// arranges. Not thread-safe: the threads test overrides what it drives concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/layouts.h"
#include "host/commands/scenes_target.h"
#include "host/graphics_documents.h"
#include "platform/base/numbers.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host::test {

namespace json = boost::json;
using Strings = std::vector<std::string>;
using render::Corner;

// Quotes the value, so an empty string prints as '' and an absent one as -.
inline std::string Opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }
inline std::string Num(double v) { return platform::FormatShortest(v); }
// The float is widened with FloatToDouble before formatting.
inline std::string OptNum(const std::optional<float>& v) { return v ? Num(platform::FloatToDouble(*v)) : "-"; }
inline std::string OptNum(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }
// Prints true or false, unlike the std::to_string(bool) used for the on= fields, which prints 1 or
// 0.
inline std::string OptNum(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
inline std::string OptCorner(const std::optional<Corner>& c) { return c ? std::string(CornerId(*c)) : "-"; }

// Records every changing call as one line of text; answers queries from fields a test sets.
class FakeTarget : public ScenesTarget {
 public:
  // Four inputs, but the default scene layouts cover only the three cameras, so Media 1 has no
  // scene. Slot 1's Device holds the same string as the last field of the Cam B entry.
  FakeTarget() {
    inputs = {"Camera 1", "Camera 2", "Camera 3", "Media 1"};
    scenes = std::make_shared<const SceneList>(Layouts::Defaults({"Camera 1", "Camera 2", "Camera 3"}));
    program = "Camera 1";
    preview = "Camera 2";
    slots = {{0, "Camera 1", std::nullopt}, {1, "Camera 2", std::string("usb#cam-b")}, {2, "Camera 3", std::nullopt}};
    cameras = {{0, "Cam A", "USB 1", {}, std::nullopt, "usb#cam-a"}, {1, "Cam B", "USB 2", {}, std::nullopt, "usb#cam-b"}};
  }

  // State a test arranges.
  Strings inputs;
  // ReplaceScenes swaps in a new list, so a pointer taken from Scenes() earlier keeps seeing the
  // old one.
  std::shared_ptr<const SceneList> scenes;
  std::string program, preview;
  bool transition = false;
  // Zero-initialised; a test sets whichever entries it needs.
  std::array<render::PipInfo, 4> pips{};
  render::GraphicsState graphics;
  std::map<int32_t, InputAdjust> adjusts;
  std::map<int32_t, double> delays;
  std::vector<SlotUse> slots;
  std::vector<capture::CaptureDeviceInfo> cameras;
  // When set, Cameras throws instead of answering.
  bool cameras_throw = false;
  // Returned unchanged by ValidateWeb, ValidateCapture and ValidateNetwork, whatever argument they
  // receive.
  std::optional<std::string> web_error, capture_error, network_error;
  // Each *_throws flag makes its call throw before it records anything or changes state.
  bool logo_throws = false;
  bool assign_throws = false;
  bool create_throws = false;
  bool save_throws = false;
  std::string recordings = "/rec";

  // What the commands did.
  Strings calls;
  std::vector<Strings> raised;
  std::vector<std::pair<std::string, json::object>> events;
  std::vector<render::SnapshotCallback> snapshot_requests;
  std::vector<SlotChoice> assigned;
  // Handed out by ScenesLock; none of the fake's own methods lock it.
  std::mutex mu;

  std::mutex& ScenesLock() override { return mu; }
  std::shared_ptr<const SceneList> Scenes() const override { return scenes; }
  std::string ProgramName() const override { return program; }
  std::string PreviewName() const override { return preview; }
  bool InTransition() const override { return transition; }
  Strings InputNames() const override { return inputs; }
  // Names are joined with commas and no spaces, for example "ReplaceScenes Camera 1,Camera 2". An
  // empty list records "ReplaceScenes ".
  void ReplaceScenes(SceneList list) override {
    std::string names;
    for (const auto& s : list) names += (names.empty() ? "" : ",") + s->Name;
    calls.push_back("ReplaceScenes " + names);
    scenes = std::make_shared<const SceneList>(std::move(list));
  }
  void PipChanged() override { calls.push_back("PipChanged"); }
  std::array<render::PipInfo, 4> Pips() const override { return pips; }
  // on prints as 1 or 0, and a null scene prints as -.
  void SetPip(int32_t slot, bool on, ScenePtr scene, std::optional<Corner> corner, std::optional<float> size) override {
    calls.push_back("SetPip " + std::to_string(slot) + " on=" + std::to_string(on) + " scene=" +
                    (scene ? scene->Name : "-") + " corner=" + OptCorner(corner) + " size=" + OptNum(size));
  }
  render::GraphicsState Graphics() const override { return graphics; }
  void SetTitle(bool on, std::optional<std::string> l1, std::optional<std::string> l2, double ms) override {
    calls.push_back("SetTitle on=" + std::to_string(on) + " " + Opt(l1) + " " + Opt(l2) + " ms=" + Num(ms));
  }
  void SetTitleStyle(const std::string& style) override { calls.push_back("SetTitleStyle " + style); }
  void SetCard(bool on, std::optional<std::string> l1, std::optional<std::string> l2,
               std::optional<std::string> theme) override {
    calls.push_back("SetCard on=" + std::to_string(on) + " " + Opt(l1) + " " + Opt(l2) + " " + Opt(theme));
  }
  void SetTicker(bool on, std::optional<std::string> text, std::optional<float> speed) override {
    calls.push_back("SetTicker on=" + std::to_string(on) + " " + Opt(text) + " speed=" + OptNum(speed));
  }
  void SetClock(bool on, std::optional<std::string> mode, std::optional<Corner> corner,
                std::optional<int64_t> target) override {
    calls.push_back("SetClock on=" + std::to_string(on) + " " + Opt(mode) + " corner=" + OptCorner(corner) +
                    " target=" + OptNum(target));
  }
  // Throws before recording and before LogoSet is touched, so a failed load leaves the graphics
  // state as it was.
  void LoadLogo(const std::string& path) override {
    if (logo_throws) throw std::runtime_error("unsupported picture format");
    calls.push_back("LoadLogo " + path);
    graphics.LogoSet = true;
  }
  void SetLogo(std::optional<bool> on, std::optional<Corner> corner, std::optional<float> size,
               std::optional<float> opacity) override {
    calls.push_back("SetLogo on=" + OptNum(on) + " corner=" + OptCorner(corner) + " size=" + OptNum(size) +
                    " opacity=" + OptNum(opacity));
    // Only on changes the stored state; corner, size and opacity are recorded and nothing more.
    if (on) graphics.LogoOn = *on;
  }
  bool FtbOn() const override { return graphics.FtbOn; }
  // Records the call but leaves graphics.FtbOn alone, so FtbOn keeps answering whatever the test
  // set.
  void SetFtb(bool on, double ms) override {
    calls.push_back("SetFtb on=" + std::to_string(on) + " ms=" + Num(ms));
  }
  // An input with no entry answers a default InputAdjust.
  InputAdjust GetAdjust(int32_t input) const override {
    const auto it = adjusts.find(input);
    return it == adjusts.end() ? InputAdjust{} : it->second;
  }
  void SetAdjust(int32_t input, const InputAdjust& a) override {
    calls.push_back("SetAdjust " + std::to_string(input));
    adjusts[input] = a;
  }
  void SetDelay(int32_t input, double ms) override {
    calls.push_back("SetDelay " + std::to_string(input) + " " + Num(ms));
    delays[input] = ms;
  }
  // An input with no entry answers 0 ms.
  double DelayMs(int32_t input) const override {
    const auto it = delays.find(input);
    return it == delays.end() ? 0 : it->second;
  }
  std::vector<SlotUse> Slots() const override { return slots; }
  std::optional<std::string> ValidateWeb(const std::string&) override { return web_error; }
  std::optional<std::string> ValidateCapture(const std::string&) override { return capture_error; }
  std::optional<std::string> ValidateNetwork(const std::string&) override { return network_error; }
  bool IsListener(const std::string& url) override { return url.find("0.0.0.0") != std::string::npos; }
  std::vector<capture::CaptureDeviceInfo> Cameras() override {
    if (cameras_throw) throw std::runtime_error("sysfs unreadable");
    return cameras;
  }
  // Every slot with the matching Input takes the new Device. If none matches, the call is still
  // recorded and kept in assigned.
  void AssignSlot(int32_t input, const SlotChoice& choice) override {
    if (assign_throws) throw std::runtime_error("start failed");
    calls.push_back("AssignSlot " + std::to_string(input));
    assigned.push_back(choice);
    for (auto& s : slots)
      if (s.Input == input) s.Device = choice.Device;
  }
  std::string RecordingsFolder() const override { return recordings; }
  void CreateFolder(const std::string& path) override {
    if (create_throws) throw std::runtime_error("Permission denied");
    calls.push_back("CreateFolder " + path);
  }
  void RequestSnapshot(render::SnapshotCallback callback) override {
    calls.push_back("RequestSnapshot");
    snapshot_requests.push_back(std::move(callback));
  }
  // Goes to saved, not calls, as "path WxH".
  void SavePicture(const std::string& path, const render::SnapshotResult& picture) override {
    if (save_throws) throw std::runtime_error("No space left on device");
    saved.push_back(path + " " + std::to_string(picture.Width) + "x" + std::to_string(picture.Height));
  }
  void Raise(const Strings& keys) override { raised.push_back(keys); }
  void RaiseEvent(std::string_view type, const json::object& data) override {
    events.emplace_back(std::string(type), data);
  }
  Strings saved;
};

}  // namespace brenic::engine::host::test
