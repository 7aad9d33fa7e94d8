/*
 * Answers the read-only queries by forwarding each one to a QueryTarget and wrapping its documents
 * in ApiResults. Most types map straight onto one target call. The three device lists also reshape
 * the device records into JSON arrays, and they turn an exception from the target into a failure
 * code carrying the exception's text. A type not listed in Handle throws, so only query types may
 * be sent here.
 */
#include "host/commands/query_commands.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/base/ascii.h"
#include "platform/base/mono_time.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;

// The engine's own virtual camera shows up among the cameras; it is never an input of its own.
constexpr std::string_view kOwnCamera = "Brenic Live Camera";

// A name counts as the engine's own camera when it begins with that camera's name, in any letter
// case; a shorter name never matches.
bool IsOwnCamera(std::string_view name) {
  return name.size() >= kOwnCamera.size() && platform::EqualsIgnoreCase(name.substr(0, kOwnCamera.size()), kOwnCamera);
}

// Empty text becomes JSON null, so clients see a missing value instead of "".
json::value TextOrNull(const std::string& text) { return text.empty() ? json::value(nullptr) : json::value(text); }

// One entry of the "screens" or "windows" list: the device, the names and the size.
json::object TargetJson(const capture::screen::CaptureTarget& target) {
  return {{"device", target.Device()}, {"name", target.Name}, {"app", target.App}, {"w", target.Width},
          {"h", target.Height}};
}

}  // namespace

QueryCommands::QueryCommands(std::shared_ptr<QueryTarget> target) : target_(std::move(target)) {}

ApiResult QueryCommands::Handle(std::string_view type, const json::value* data) {
  // The monotonic clock in milliseconds: nanoseconds divided by 1e6, so 1500000000 ns answers
  // 1500.
  if (type == "ping") return ApiResult::Success(json::object{{"t", static_cast<double>(platform::MonoNowNs()) / 1e6}});
  if (type == "state") return ApiResult::Success(target_->State());
  if (type == "caps") return ApiResult::Success(target_->Caps());
  if (type == "stats") return ApiResult::Success(target_->Health());
  if (type == "meters") return ApiResult::Success(target_->Meters());
  // Combines the scene list with the names of the scenes on the program and preview buses.
  if (type == "scenes") {
    json::object o;
    o["scenes"] = target_->ScenesJson();
    o["pgm"] = target_->ProgramName();
    o["pvw"] = target_->PreviewName();
    return ApiResult::Success(std::move(o));
  }
  if (type == "inputs") return ApiResult::Success(json::object{{"inputs", target_->InputsJson()}});
  if (type == "audio") return ApiResult::Success(json::object{{"audio", target_->AudioJson()}});
  if (type == "media") return ApiResult::Success(json::object{{"players", target_->MediaJson()}});
  if (type == "outputs") return ApiResult::Success(target_->OutputsStatus());
  if (type == "devices") return Devices(data);
  if (type == "audioDevices") return AudioDevices();
  if (type == "captureTargets") return CaptureTargets();
  // Unlike the other handlers, an unknown type throws here instead of answering "unknown_type".
  throw std::logic_error("not a query: " + std::string(type));
}

ApiResult QueryCommands::Devices(const json::value* data) {
  // "modes" defaults to false, so the target is asked for cameras without their modes.
  const bool with_modes = platform::Bool(data, "modes").value_or(false);
  std::vector<capture::CaptureDeviceInfo> cameras;
  try {
    cameras = target_->Cameras(with_modes);
  } catch (const std::exception& e) {
    return ApiResult::Fail("devices_failed", e.what());
  }
  // Read only after the camera list succeeded; an exception here is not caught and leaves Handle.
  const std::vector<QueryTarget::SlotDevice> slots = target_->CameraSlots();
  json::array list;
  for (const auto& camera : cameras) {
    if (IsOwnCamera(camera.Name)) continue;
    json::value used_by = nullptr;
    for (const auto& slot : slots) {
      // A camera is "usedBy" the first slot whose device link equals its Link in any letter case;
      // with no such slot the value stays null.
      if (platform::EqualsIgnoreCase(slot.Device, camera.Link)) {
        used_by = json::value(slot.Slot);
        break;
      }
    }
    json::array modes;
    for (const auto& mode : camera.Modes) modes.emplace_back(mode);
    // "id" is the link that slots match against and "usb" the camera's Id, each null when empty;
    // "error" is null when the camera reported none.
    list.push_back(json::object{{"name", camera.Name},
                                {"id", TextOrNull(camera.Link)},
                                {"usb", TextOrNull(camera.Id)},
                                {"error", camera.Error ? json::value(*camera.Error) : json::value(nullptr)},
                                {"modes", std::move(modes)},
                                {"usedBy", std::move(used_by)}});
  }
  return ApiResult::Success(json::object{{"devices", std::move(list)}});
}

ApiResult QueryCommands::AudioDevices() {
  std::vector<audio::AudioDeviceInfo> devices;
  try {
    devices = target_->SoundDevices();
  } catch (const std::exception& e) {
    return ApiResult::Fail("devices_failed", e.what());
  }
  json::array list;
  for (const auto& device : devices) {
    list.push_back(json::object{
        {"id", device.Id}, {"name", device.Name}, {"output", device.IsRender}, {"default", device.IsDefault}});
  }
  return ApiResult::Success(json::object{{"devices", std::move(list)}});
}

ApiResult QueryCommands::CaptureTargets() {
  // Both calls share one try, so a failure in either answers "capture_failed" and no list at all.
  bool supported = false;
  std::vector<capture::screen::CaptureTarget> targets;
  try {
    supported = target_->ScreenCaptureSupported();
    targets = target_->CaptureTargets();
  } catch (const std::exception& e) {
    return ApiResult::Fail("capture_failed", e.what());
  }
  json::array screens;
  json::array windows;
  // A target whose Kind is neither "screen" nor "window" appears in neither list.
  for (const auto& target : targets) {
    if (target.Kind == "screen") screens.push_back(TargetJson(target));
    if (target.Kind == "window") windows.push_back(TargetJson(target));
  }
  return ApiResult::Success(
      json::object{{"supported", supported}, {"screens", std::move(screens)}, {"windows", std::move(windows)}});
}

}  // namespace brenic::engine::host
