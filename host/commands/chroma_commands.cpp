/*
 * Implements the "chroma" command. It resolves the input from "input" or "scene" and builds the
 * new key in a local copy, starting from either a fresh ChromaKey (on "reset") or the input's
 * current key. It then lays the on flag, the key colour and three amounts over that copy and
 * settles the background: a "bgImage" file is decoded and installed, or a "bg" choice is taken,
 * which may clear an installed picture. SetKey writes the key last. "inputs" is raised after
 * SetKey succeeds, or before rethrowing when SetKey throws after a picture already changed.
 */
#include "host/commands/chroma_commands.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/commands/client_values.h"
#include "host/commands/live_chroma_target.h"
#include "host/key_document.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;

// Key pictures and their files exist for the compositor's key inputs only; asking for one beyond
// them is a caller's mistake, refused before anything changes.
void RequireKeyPictureInput(int32_t input) {
  // The message counts inputs from one, so index 0 appears as "input 1". The check throws rather
  // than returning a Fail, so the exception leaves Handle.
  if (!KeyImages::Holds(input))
    throw std::out_of_range("input " + std::to_string(input + 1) + " has no key picture (inputs 1..16 only)");
}

// An amount in thousandths: 1..1000 to 0.001..1.
void ReadAmount(const json::value* data, std::string_view name, float& field) {
  // An absent field keeps the key's value. The amount is clamped before scaling: 250 gives 0.25,
  // while 0 becomes 1 and gives 0.001, and 5000 becomes 1000 and gives 1.0.
  if (const auto value = platform::Num(data, name))
    field = static_cast<float>(std::clamp(*value, 1.0, 1000.0) / 1000.0);
}

}  // namespace

ChromaCommands::ChromaCommands(std::unique_ptr<ChromaTarget> target) : target_(std::move(target)) {}

ApiResult ChromaCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "chroma") return Chroma(data);
  return ApiResult::Fail("unknown_type", std::string(type));
}

ApiResult ChromaCommands::Chroma(const json::value* data) {
  ChromaTarget& target = *target_;
  // Gives -1 when neither name leads to an input, and also when both are absent.
  const int32_t input = target.ResolveInput(platform::Str(data, "input"), platform::Str(data, "scene"));
  if (input < 0) return ApiResult::Fail("input_not_found", "input or scene required");

  // With "reset" every field the request leaves out takes ChromaKey's default rather than the
  // input's current value.
  ChromaKey key = platform::Bool(data, "reset").value_or(false) ? ChromaKey{} : target.GetKey(input);
  if (const auto on = platform::Bool(data, "on")) key.On = *on;
  if (const auto color = platform::Str(data, "color")) {
    // A bad colour fails here, while the key is still only a local copy, so nothing has changed
    // yet.
    const auto rgb = ParseColour(*color);
    if (!rgb) return ApiResult::Fail("bad_request", "color: green | blue | magenta | #rrggbb");
    key.R = rgb->R;
    key.G = rgb->G;
    key.B = rgb->B;
  }
  ReadAmount(data, "similarity", key.Similarity);
  ReadAmount(data, "smoothness", key.Smoothness);
  ReadAmount(data, "spill", key.Spill);

  // Records that the compositor's picture or the stored file already changed, so "inputs" is still
  // raised if SetKey later throws.
  bool changed = false;
  if (const auto file = platform::Str(data, "bgImage")) {
    if (!IsClientPath(*file)) return ApiResult::Fail("bad_request", "bgImage: a full path");
    if (!IsExistingFile(*file)) return ApiResult::Fail("file_not_found", *file);
    RequireKeyPictureInput(input);
    try {
      // Decode errors and SetKeyImage throws both become media_unreadable. Per ChromaTarget the
      // previous picture stays in that case, and changed stays false because Images().Set has not
      // run.
      const render::BgraPicture picture = render::ImageFile::LoadBgra(*file, kMaxPictureSide);
      target.SetKeyImage(input, &picture);
    } catch (const std::exception& e) {
      return ApiResult::Fail("media_unreadable", e.what());
    }
    changed = true;
    target.Images().Set(input, *file);
    key.Bg = KeyBackground::Image;
  } else if (const auto bg = platform::Str(data, "bg")) {
    if (*bg == "none") {
      key.Bg = KeyBackground::None;
    } else if (*bg == "image") {
      // "image" only selects a picture that is already installed; it never loads one.
      if (!target.HasKeyImage(input)) return ApiResult::Fail("bad_request", "bgImage first");
      key.Bg = KeyBackground::Image;
    } else {
      const auto rgb = ParseColour(*bg);
      if (!rgb) return ApiResult::Fail("bad_request", "bg: none | image | colour name | #rrggbb");
      key.Bg = KeyBackground::Color;
      key.BgR = rgb->R;
      key.BgG = rgb->G;
      key.BgB = rgb->B;
    }
    // Choosing none or a colour drops a stored picture: the compositor's copy is cleared and the
    // file is forgotten, but only when a file is on record.
    if (key.Bg != KeyBackground::Image) {
      RequireKeyPictureInput(input);
      if (target.Images().Get(input)) {
        target.SetKeyImage(input, nullptr);
        changed = true;
        target.Images().Set(input, std::nullopt);
      }
    }
  }

  try {
    target.SetKey(input, key);
  } catch (...) {
    if (changed) target.Raise({"inputs"});
    throw;
  }
  target.Raise({"inputs"});
  // The reply reads the key back from the target instead of echoing the local copy.
  return ApiResult::Success(json::object{{"input", target.InputName(input)},
                                         {"key", KeyJson(target.GetKey(input), target.Images().Get(input))}});
}

std::unique_ptr<CommandHandler> MakeChromaCommands(LiveEngine& engine) {
  return std::make_unique<ChromaCommands>(std::make_unique<LiveChromaTarget>(engine));
}

}  // namespace brenic::engine::host
