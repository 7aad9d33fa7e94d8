/*
 * Handles the scene, picture-in-picture, graphics, input adjustment, camera-slot and snapshot
 * commands: it checks the JSON arguments, forwards them to a ScenesTarget and raises the state
 * keys that clients must refresh. Handle picks a member function by command name from a fixed
 * table. Scene-list edits hold the target's scenes lock, copy the current list, change the copy
 * and replace the list whole. Slot assignment is serialised by slots_mu_. Snapshot results arrive
 * later through a callback that shares a SnapshotLife with the handler; the destructor clears its
 * target, so late results are dropped.
 */
#include "host/commands/scenes_commands.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "core/layouts.h"
#include "host/commands/client_values.h"
#include "host/commands/live_scenes_target.h"
#include "host/graphics_documents.h"
#include "host/input_documents.h"
#include "host/scene_lookup.h"
#include "platform/base/ascii.h"
#include "platform/base/numbers.h"
#include "platform/base/utf8.h"
#include "platform/json/json_args.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using platform::Bool;
using platform::Num;
using platform::Str;

// The text limits below are compared with CountCodePoints, so they count code points, not bytes.
constexpr size_t kLayoutNameMax = 60;
constexpr size_t kCardLine1Max = 120;
constexpr size_t kCardLine2Max = 160;
constexpr size_t kTickerMax = 1000;
constexpr size_t kSnapshotNameMax = 80;
constexpr int32_t kLogoMaxSide = 2048;
// Upper bound for the fade-to-black duration in ms; Ftb clamps to 0..this.
constexpr double kFtbMaxMs = 5000;

const char* const kCornerMessage = "corner tl|tr|bl|br";

// Compares only the prefix-length head of text, ignoring case, so "WEB:x" matches "web:"; text
// shorter than the prefix never matches.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Text made only of Unicode spaces counts as blank, just like empty text.
bool IsBlank(const std::string& text) { return TrimUnicodeSpace(text).empty(); }

// A percentage argument clamped to lo..hi and turned into a fraction.
std::optional<float> Fraction(const std::optional<double>& percent, double lo, double hi) {
  // An absent value stays absent; e.g. 150 clamped to 0..100 gives 1.0f, and -20 with -100..100
  // gives -0.2f.
  if (!percent) return std::nullopt;
  return static_cast<float>(std::clamp(*percent, lo, hi) / 100.0);
}

std::optional<float> Fraction(const std::optional<double>& percent) {
  // No range is applied here: 250 gives 2.5f.
  if (!percent) return std::nullopt;
  return static_cast<float>(*percent / 100.0);
}

// The pieces between carriage returns and line feeds, empty ones dropped, joined by one space.
std::string OneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The loop also runs when start equals size, so text after the last separator is kept; adjacent
  // separators give empty pieces that are skipped. E.g. "a\r\n\nb" gives "a b", and "" gives "".
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, end - start));
    }
    // Steps past one separator; after the last piece start passes size and the loop ends.
    start = end + 1;
  }
  return out;
}

// The host of an absolute address: between "//" and the path, without user and port.
std::string HostOf(std::string_view address) {
  const size_t scheme = address.find("://");
  // Without "://" the whole text is taken to start at the user or host.
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so a user part that itself contains '@' is dropped whole.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// "brenic-yyyyMMdd-HHmmss-fff" in local time.
std::string DefaultSnapshotName() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds within the current second, printed as the three-digit "fff" part.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[96];
  // E.g. 5 ms past 09:30:05 local time ends in "-093005-005".
  std::snprintf(text, sizeof text, "brenic-%04d%02d%02d-%02d%02d%02d-%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  return text;
}

// False when "corner" is given but is no corner word; corner is set when it is one.
bool ReadCorner(const boost::json::value* args, std::optional<render::Corner>& corner) {
  const auto text = Str(args, "corner");
  if (text) corner = ParseCorner(*text);
  return !text || corner;
}

// The picture count of the named layout preset; an unknown name gives 0, which LayoutAdd takes as
// a refusal.
int32_t PresetPictures(std::string_view preset) {
  for (const LayoutPreset& p : Layouts::Presets) {
    if (p.Name == preset) return p.Pictures;
  }
  return 0;
}

}  // namespace

// Shared with every snapshot callback: the handler's end turns later answers into nothing.
struct ScenesCommands::SnapshotLife {
  std::mutex mu;
  ScenesTarget* target = nullptr;  // guarded by mu; null once the handler is gone
};

ScenesCommands::ScenesCommands(std::unique_ptr<ScenesTarget> target)
    : target_(std::move(target)), snapshot_life_(std::make_shared<SnapshotLife>()) {
  // The callbacks see the owned target through this raw pointer; the destructor clears it under mu
  // before target_ is destroyed.
  snapshot_life_->target = target_.get();
}

ScenesCommands::~ScenesCommands() {
  // Taking mu waits for a snapshot callback that is already running, so none can use the target
  // once this returns.
  std::lock_guard lock(snapshot_life_->mu);
  snapshot_life_->target = nullptr;
}

ApiResult ScenesCommands::Handle(std::string_view type, Args args) {
  using Method = ApiResult (ScenesCommands::*)(Args);
  // A linear search over a static table; an unknown name fails with the name as the detail.
  static constexpr std::pair<std::string_view, Method> kRows[] = {
      {"layoutAdd", &ScenesCommands::LayoutAdd}, {"sceneRemove", &ScenesCommands::SceneRemove},
      {"pip", &ScenesCommands::Pip},             {"title", &ScenesCommands::Title},
      {"titleStyle", &ScenesCommands::TitleStyle}, {"card", &ScenesCommands::Card},
      {"ticker", &ScenesCommands::Ticker},       {"clock", &ScenesCommands::Clock},
      {"logo", &ScenesCommands::Logo},           {"ftb", &ScenesCommands::Ftb},
      {"adjust", &ScenesCommands::Adjust},       {"cameraSet", &ScenesCommands::CameraSet},
      {"snapshot", &ScenesCommands::Snapshot},
  };
  for (const auto& [name, method] : kRows) {
    if (name == type) return (this->*method)(args);
  }
  return ApiResult::Fail("unknown_type", std::string(type));
}

// Only "pips" and "graphics" are served here; any other key gives no section.
std::optional<json::value> ScenesCommands::Section(std::string_view key) {
  if (key == "pips") return json::value(PipsJson(target_->Pips()));
  if (key == "graphics") return json::value(GraphicsJson(target_->Graphics()));
  return std::nullopt;
}

// The shared ending of the graphics commands: raises "graphics" and answers with the new graphics
// state.
ApiResult ScenesCommands::GraphicsChanged() {
  target_->Raise({"graphics"});
  return ApiResult::Success(json::value(GraphicsJson(target_->Graphics())));
}

// ---- scenes and picture-in-picture ----

ApiResult ScenesCommands::LayoutAdd(Args args) {
  // The name is trimmed of Unicode space and must then be 1..60 code points.
  const std::string name = TrimUnicodeSpace(Str(args, "name").value_or(""));
  const size_t length = platform::CountCodePoints(name);
  if (length < 1 || length > kLayoutNameMax) return ApiResult::Fail("bad_request", "name 1..60");
  const std::string preset = Str(args, "preset").value_or("");
  // The preset must be known; its picture count also fixes how many scenes must be given.
  const int32_t pictures = PresetPictures(preset);
  if (pictures == 0) return ApiResult::Fail("bad_request", "unknown layout");
  const json::array* elements = nullptr;
  if (args && args->is_object()) {
    if (const json::value* v = args->as_object().if_contains("scenes"); v && v->is_array()) elements = &v->as_array();
  }
  // A missing or non-array "scenes", or a count other than the preset's, is refused; e.g. a
  // 4-picture preset given 3 scenes fails with "... takes 4 scenes".
  if (!elements || elements->size() != static_cast<size_t>(pictures))
    return ApiResult::Fail("bad_request", preset + " takes " + std::to_string(pictures) + " scenes");

  // Held to the end so the list read here cannot change before it is replaced.
  std::lock_guard lock(target_->ScenesLock());
  const auto scenes = target_->Scenes();
  const std::vector<std::string> input_names = target_->InputNames();
  std::vector<int32_t> inputs;
  for (const json::value& element : *elements) {
    std::optional<std::string> scene;
    if (element.is_string()) scene = std::string(element.as_string());
    // Each element names a scene (a non-string resolves with no name); a negative index fails,
    // echoing the element as JSON.
    const int32_t input = ResolveInput(input_names, *scenes, std::nullopt, scene);
    if (input < 0) return ApiResult::Fail("scene_not_found", platform::ToJson(element));
    inputs.push_back(input);
  }
  auto built = std::make_shared<const Scene>(Layouts::Preset(name, preset, inputs));
  // Works on a copy: the shared list is only ever swapped whole through ReplaceScenes.
  SceneList list = *scenes;
  const auto same = std::find_if(list.begin(), list.end(), [&](const ScenePtr& s) { return s && s->Name == name; });
  // An existing name is replaced in place and keeps its position; this is refused only when that
  // scene is on program or preview while a transition runs.
  if (same != list.end()) {
    if ((name == target_->ProgramName() || name == target_->PreviewName()) && target_->InTransition())
      return ApiResult::Fail("transition_in_progress");
    *same = std::move(built);
  } else {
    list.push_back(std::move(built));
  }
  target_->ReplaceScenes(std::move(list));
  // Program, preview and tally are raised too, since a replaced scene may be on air.
  target_->Raise({"scenes", "pgm", "pvw", "tally"});
  return ApiResult::Success(json::value(json::object{{"scene", name}}));
}

ApiResult ScenesCommands::SceneRemove(Args args) {
  const std::optional<std::string> name = Str(args, "scene");
  std::lock_guard lock(target_->ScenesLock());
  const auto scenes = target_->Scenes();
  // The presence check sits inside the predicate, so a missing "scene" finds nothing and fails as
  // scene_not_found.
  const auto found =
      std::find_if(scenes->begin(), scenes->end(), [&](const ScenePtr& s) { return name && s && s->Name == *name; });
  if (found == scenes->end()) return ApiResult::Fail("scene_not_found");
  // Checks run in order: on air, last scene, then transition; the program scene is never removed.
  if (*name == target_->ProgramName()) return ApiResult::Fail("scene_on_air", "the scene is on air");
  if (scenes->size() < 2) return ApiResult::Fail("bad_request", "the last scene stays");
  if (target_->InTransition()) return ApiResult::Fail("transition_in_progress");
  SceneList list = *scenes;
  // The index found in the shared list fits the copy, which has the same order.
  list.erase(list.begin() + (found - scenes->begin()));
  target_->ReplaceScenes(std::move(list));
  target_->PipChanged();
  target_->Raise({"scenes", "pgm", "pvw", "tally"});
  return ApiResult::Success();
}

ApiResult ScenesCommands::Pip(Args args) {
  const std::optional<double> slot_arg = Num(args, "slot");
  // A missing slot becomes 0 and fails the 1..4 check.
  const int32_t slot = slot_arg ? platform::ToInt32(*slot_arg) : 0;
  if (slot < 1 || slot > 4) return ApiResult::Fail("out_of_range", "slot 1..4");
  const std::optional<std::string> scene_name = Str(args, "scene");
  ScenePtr scene;
  if (scene_name) {
    const auto scenes = target_->Scenes();
    const auto found = std::find_if(scenes->begin(), scenes->end(),
                                    [&](const ScenePtr& s) { return s && s->Name == *scene_name; });
    if (found == scenes->end()) return ApiResult::Fail("scene_not_found");
    scene = *found;
  }
  std::optional<render::Corner> corner;
  if (!ReadCorner(args, corner)) return ApiResult::Fail("bad_request", kCornerMessage);
  const bool on = Bool(args, "on").value_or(true);
  // Turning a slot on needs either a scene given now or one already set on that slot; slot - 1 is
  // the zero-based index into Pips().
  if (on && !scene && !target_->Pips()[static_cast<size_t>(slot - 1)].SceneName)
    return ApiResult::Fail("scene_not_found", "choose the scene of the picture-in-picture");
  // size is a percentage turned into an unclamped fraction; corner stays empty when it is absent.
  target_->SetPip(slot, on, std::move(scene), corner, Fraction(Num(args, "size")));
  target_->PipChanged();
  return ApiResult::Success(json::value(json::object{{"pips", PipsJson(target_->Pips())}}));
}

// ---- graphics ----

ApiResult ScenesCommands::Title(Args args) {
  // on defaults to true and the fade to 500 ms; absent lines are passed on as empty optionals.
  target_->SetTitle(Bool(args, "on").value_or(true), Str(args, "line1"), Str(args, "line2"),
                    Num(args, "ms").value_or(500.0));
  return ApiResult::Success();
}

ApiResult ScenesCommands::TitleStyle(Args args) {
  const std::optional<std::string> style = Str(args, "style");
  // A missing style is refused just like an unknown one.
  if (!style || (*style != "classic" && *style != "minimal" && *style != "band"))
    return ApiResult::Fail("bad_request", "style classic|minimal|band");
  target_->SetTitleStyle(*style);
  return GraphicsChanged();
}

ApiResult ScenesCommands::Card(Args args) {
  const std::optional<std::string> theme = Str(args, "theme");
  // theme is optional, but when it is given it must be one of the four names.
  if (theme && *theme != "dark" && *theme != "gold" && *theme != "white" && *theme != "black")
    return ApiResult::Fail("bad_request", "theme dark|gold|white|black");
  const std::optional<std::string> line1 = Str(args, "line1");
  const std::optional<std::string> line2 = Str(args, "line2");
  if ((line1 && platform::CountCodePoints(*line1) > kCardLine1Max) ||
      (line2 && platform::CountCodePoints(*line2) > kCardLine2Max))
    return ApiResult::Fail("out_of_range", "text too long");
  const bool on = Bool(args, "on").value_or(true);
  if (on) {
    const render::GraphicsState current = target_->Graphics();
    // Showing the card needs non-blank text after the update: a given line replaces the current
    // one, and an absent line falls back to it. E.g. line1 "  " with a current line2 "Host"
    // passes.
    if (IsBlank(line1.value_or(current.CardLine1)) && IsBlank(line2.value_or(current.CardLine2)))
      return ApiResult::Fail("card_empty", "write the card text first");
  }
  target_->SetCard(on, line1, line2, theme);
  return GraphicsChanged();
}

ApiResult ScenesCommands::Ticker(Args args) {
  const std::optional<std::string> text = Str(args, "text");
  // Length is checked on the raw text, before the line breaks are joined.
  if (text && platform::CountCodePoints(*text) > kTickerMax)
    return ApiResult::Fail("out_of_range", "text up to 1000 characters");
  const bool on = Bool(args, "on").value_or(true);
  // The blank check uses the given text, otherwise the current ticker text.
  if (on && IsBlank(text ? *text : target_->Graphics().TickerText))
    return ApiResult::Fail("ticker_empty", "write the ticker text first");
  std::optional<std::string> line;
  // Line breaks become single spaces so the ticker text is a single line.
  if (text) line = OneLine(*text);
  const std::optional<double> speed = Num(args, "speed");
  target_->SetTicker(on, std::move(line), speed ? std::optional<float>(static_cast<float>(*speed)) : std::nullopt);
  return GraphicsChanged();
}

ApiResult ScenesCommands::Clock(Args args) {
  const std::optional<std::string> mode = Str(args, "mode");
  if (mode && *mode != "clock" && *mode != "countdown" && *mode != "elapsed")
    return ApiResult::Fail("bad_request", "mode clock|countdown|elapsed");
  std::optional<render::Corner> corner;
  if (!ReadCorner(args, corner)) return ApiResult::Fail("bad_request", kCornerMessage);
  std::optional<int64_t> target;
  if (const auto number = Num(args, "target")) target = platform::ToInt64(*number);
  const bool on = Bool(args, "on").value_or(true);
  if (on) {
    const render::GraphicsState current = target_->Graphics();
    // Only when turning on: a countdown, asked for now or already set, needs a positive target,
    // new or current. E.g. mode "countdown" with no target and a current target of 0 fails.
    if (mode.value_or(current.ClockMode) == "countdown" && target.value_or(current.ClockTarget) <= 0)
      return ApiResult::Fail("bad_request", "countdown needs target");
  }
  target_->SetClock(on, mode, corner, target);
  return GraphicsChanged();
}

ApiResult ScenesCommands::Logo(Args args) {
  const std::optional<std::string> file = Str(args, "file");
  // The file must be a client path to an existing file before anything is loaded.
  if (file && (!IsClientPath(*file) || !IsExistingFile(*file))) return ApiResult::Fail("file_not_found", "logo file");
  // Every check before the picture changes: a refused corner leaves the logo as it was.
  std::optional<render::Corner> corner;
  if (!ReadCorner(args, corner)) return ApiResult::Fail("bad_request", kCornerMessage);
  if (file) {
    try {
      // A failing load is answered as media_unreadable with its message, before SetLogo applies
      // any setting.
      target_->LoadLogo(*file);
    } catch (const std::exception& e) {
      return ApiResult::Fail("media_unreadable", e.what());
    }
  }
  const std::optional<bool> on = Bool(args, "on");
  // Settings apply even when "on" is absent; size and opacity are unclamped fractions.
  target_->SetLogo(on, corner, Fraction(Num(args, "size")), Fraction(Num(args, "opacity")));
  if (on.value_or(false) && !target_->Graphics().LogoSet) {
    // The settings stay applied, so clients must see them.
    target_->Raise({"graphics"});
    return ApiResult::Fail("logo_empty", "load a logo picture first");
  }
  return GraphicsChanged();
}

ApiResult ScenesCommands::Ftb(Args args) {
  // Without "on" the command toggles the current fade-to-black state.
  const bool on = Bool(args, "on").value_or(!target_->FtbOn());
  // Default 800 ms, clamped to 0..5000; e.g. 9000 becomes 5000.
  const double ms = std::clamp(Num(args, "ms").value_or(800.0), 0.0, kFtbMaxMs);
  target_->SetFtb(on, ms);
  return GraphicsChanged();
}

// ---- inputs ----

ApiResult ScenesCommands::Adjust(Args args) {
  const std::vector<std::string> names = target_->InputNames();
  // The input is found by input name or by scene; finding neither fails.
  const int32_t index = ResolveInput(names, *target_->Scenes(), Str(args, "input"), Str(args, "scene"));
  if (index < 0) return ApiResult::Fail("input_not_found", "input or scene required");
  const bool reset = Bool(args, "reset").value_or(false);
  // With reset the values start from defaults, so only the fields given in this call differ from
  // them; otherwise the current adjustment is edited.
  InputAdjust a = reset ? InputAdjust{} : target_->GetAdjust(index);
  if (const auto v = Bool(args, "flipH")) a.FlipH = *v;
  if (const auto v = Bool(args, "flipV")) a.FlipV = *v;
  // Percentage fields with their ranges: each given value is clamped and then stored as a
  // fraction, e.g. zoom 500 becomes 4.0 and cropL 10 becomes 0.1.
  const struct {
    std::string_view key;
    float InputAdjust::*field;
    double lo, hi;
  } kNumbers[] = {
      {"brightness", &InputAdjust::Brightness, -100, 100}, {"contrast", &InputAdjust::Contrast, -100, 100},
      {"saturation", &InputAdjust::Saturation, -100, 100}, {"sharpness", &InputAdjust::Sharpness, 0, 100},
      {"zoom", &InputAdjust::Zoom, 100, 400},              {"panX", &InputAdjust::PanX, -100, 100},
      {"panY", &InputAdjust::PanY, -100, 100},             {"cropL", &InputAdjust::CropL, 0, 45},
      {"cropT", &InputAdjust::CropT, 0, 45},               {"cropR", &InputAdjust::CropR, 0, 45},
      {"cropB", &InputAdjust::CropB, 0, 45},
  };
  for (const auto& n : kNumbers) {
    if (const auto v = Fraction(Num(args, n.key), n.lo, n.hi)) a.*n.field = *v;
  }
  target_->SetAdjust(index, a);
  // delayMs applies when it is given; otherwise a reset also sets the delay to 0.
  if (const auto delay = Num(args, "delayMs")) {
    target_->SetDelay(index, *delay);
  } else if (reset) {
    target_->SetDelay(index, 0);
  }
  target_->Raise({"inputs"});
  // The answer reads the stored adjustment and delay back from the target.
  return ApiResult::Success(json::value(json::object{
      {"input", names[static_cast<size_t>(index)]},
      {"adjust", AdjustJson(target_->GetAdjust(index), target_->DelayMs(index))}}));
}

ApiResult ScenesCommands::CameraSet(Args args) {
  const std::optional<std::string> input = Str(args, "input");
  const std::vector<SlotUse> slots = target_->Slots();
  // The slot must be named by "input"; a missing argument matches nothing.
  const auto slot = std::find_if(slots.begin(), slots.end(), [&](const SlotUse& s) { return input && s.Name == *input; });
  if (slot == slots.end()) return ApiResult::Fail("input_not_found", "a camera slot");
  const std::optional<std::string> device = Str(args, "device");
  const std::optional<std::string> label = Str(args, "label");

  SlotChoice choice;
  bool check_in_use = false;
  if (!device) {
    choice.What = SlotChoice::Kind::Empty;
  } else if (*device == "bars") {
    choice.What = SlotChoice::Kind::Bars;
    choice.Device = "bars";
    choice.Label = "Test pattern";
  } else if (StartsWithIgnoreCase(*device, "web:")) {
    choice.What = SlotChoice::Kind::Web;
    // The address is the text after the four-character "web:" prefix; the label defaults to its
    // host.
    choice.Address = device->substr(4);
    if (auto why = target_->ValidateWeb(choice.Address)) return ApiResult::Fail("web_failed", std::move(*why));
    choice.Device = *device;
    choice.Label = label ? *label : HostOf(choice.Address);
  } else if (StartsWithIgnoreCase(*device, "screen://") || StartsWithIgnoreCase(*device, "window://")) {
    choice.What = SlotChoice::Kind::Screen;
    choice.Address = *device;
    if (auto why = target_->ValidateCapture(*device)) return ApiResult::Fail("capture_failed", std::move(*why));
    choice.Device = *device;
    choice.Label = label ? *label : (StartsWithIgnoreCase(*device, "screen") ? "Screen" : "Window");
  } else if (device->find("://") != std::string::npos) {
    choice.What = SlotChoice::Kind::Network;
    choice.Address = *device;
    if (auto why = target_->ValidateNetwork(*device)) return ApiResult::Fail("bad_request", std::move(*why));
    choice.Device = *device;
    choice.Label = label ? *label : (target_->IsListener(*device) ? "Network camera" : "IP camera");
    // Only network sources and cameras are checked against the devices of other slots.
    check_in_use = true;
  } else {
    std::vector<capture::CaptureDeviceInfo> cameras;
    try {
      cameras = target_->Cameras();
    } catch (const std::exception& e) {
      return ApiResult::Fail("devices_failed", e.what());
    }
    const auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const capture::CaptureDeviceInfo& c) {
      // Cameras match by link, ignoring case.
      return platform::EqualsIgnoreCase(c.Link, *device);
    });
    if (camera == cameras.end()) return ApiResult::Fail("device_not_found", "the camera is not connected");
    choice.What = SlotChoice::Kind::Camera;
    choice.CameraIndex = camera->Index;
    choice.Address = camera->Link;
    choice.Device = camera->Link;
    choice.Label = camera->Name;
    check_in_use = true;
  }

  // The in-use check and the assignment both run under slots_mu_, so two requests cannot both
  // claim one device.
  std::lock_guard lock(slots_mu_);
  if (check_in_use) {
    for (const SlotUse& other : target_->Slots()) {
      // The slot being set is skipped, so giving it the device it already has is allowed.
      if (other.Input != slot->Input && other.Device && platform::EqualsIgnoreCase(*other.Device, *choice.Device))
        return ApiResult::Fail("device_in_use", "already used by " + other.Name);
    }
  }
  try {
    target_->AssignSlot(slot->Input, choice);
  } catch (...) {
    // An old network sound may be gone from the mixer already.
    target_->Raise({"inputs", "audio"});
    // Inputs and audio are raised on failure too, then the exception goes on to the caller.
    throw;
  }
  target_->Raise({"inputs", "audio"});
  // Network answers also report whether the address is a listener.
  if (choice.What == SlotChoice::Kind::Network)
    return ApiResult::Success(json::value(json::object{{"listener", target_->IsListener(choice.Address)}}));
  return ApiResult::Success();
}

// ---- snapshot ----

ApiResult ScenesCommands::Snapshot(Args args) {
  // The default folder is the recordings folder; a given folder must be a client path.
  const std::string dir = Str(args, "dir").value_or(target_->RecordingsFolder());
  if (!IsClientPath(dir)) return ApiResult::Fail("bad_request", "dir: a full path");
  std::string name = DefaultSnapshotName();
  if (const auto given = Str(args, "name")) {
    // A given name is trimmed and must be non-empty, free of forbidden characters and at most 80
    // code points; without one the timestamp name is used.
    name = TrimUnicodeSpace(*given);
    if (name.empty() || HasForbiddenNameChar(name) || platform::CountCodePoints(name) > kSnapshotNameMax)
      return ApiResult::Fail("bad_request", "name");
  }
  try {
    // The folder is made before the picture is asked for; a failure is answered as disk_error.
    target_->CreateFolder(dir);
  } catch (const std::exception& e) {
    return ApiResult::Fail("disk_error", e.what());
  }
  // Joins with exactly one '/' unless dir already ends with one.
  const std::string path = (dir.back() == '/' ? dir : dir + "/") + name + ".png";
  // The callback keeps a copy of snapshot_life_, not this, so it may safely run after the handler
  // is gone.
  target_->RequestSnapshot([life = snapshot_life_, path](render::SnapshotResult picture) {
    std::lock_guard lock(life->mu);
    // The handler is already destroyed: the result is dropped and no event is raised.
    if (!life->target) return;
    json::object event{{"file", path}};
    std::string error = picture.Error;
    // A capture error skips saving; a save exception's text becomes the error, with a fixed text
    // when the exception gives none.
    if (error.empty()) {
      try {
        life->target->SavePicture(path, picture);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "the picture could not be saved";
      }
    }
    if (!error.empty()) event["error"] = error;
    // One "snapshot" event per request, carrying the file and any error.
    life->target->RaiseEvent("snapshot", event);
  });
  // The answer only names the file; the picture is saved later, when the callback runs.
  return ApiResult::Success(json::value(json::object{{"file", path}}));
}

// Builds the handler over the live engine's scenes target.
std::unique_ptr<CommandHandler> MakeScenesCommands(LiveEngine& engine) {
  return std::make_unique<ScenesCommands>(std::make_unique<LiveScenesTarget>(engine));
}

}  // namespace brenic::engine::host
