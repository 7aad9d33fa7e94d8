/*
 * Dispatches the media-player commands. Handle rejects unknown types, finds the player the request
 * names and detaches its playlist for the commands that take it over, then runs the one matching
 * operation. An operation that returns a code fails the command with that code as both code and
 * message. A success raises the "media" notification and answers with the player's document.
 * mediaSet goes to Set, which applies each flag that is present and then the speed.
 */
#include "host/commands/media_commands.h"

#include <cmath>
#include <utility>

#include "host/commands/client_values.h"
#include "host/scene_lookup.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using platform::Bool;
using platform::Num;
using platform::Str;

}  // namespace

MediaCommands::MediaCommands(std::shared_ptr<MediaTarget> target) : target_(std::move(target)) {}

ApiResult MediaCommands::Handle(std::string_view type, const json::value* data) {
  const bool load = type == "mediaLoad";
  const bool stop = type == "mediaStop";
  const bool eject = type == "mediaEject";
  const bool seek = type == "mediaSeek";
  const bool set = type == "mediaSet";
  if (!load && !stop && !eject && !seek && !set && type != "mediaPlay" && type != "mediaPause")
    return ApiResult::Fail("unknown_type", std::string(type));

  // Held as a local shared_ptr so the scene list stays alive while FindPlayer reads it.
  const auto scenes = target_->Scenes();
  const std::shared_ptr<media::MediaPlayer> found = FindPlayer(target_->Setup(), *scenes, data);
  if (!found) return ApiResult::Fail("player_not_found", kPlayerNotFound);
  media::MediaPlayer& player = *found;
  // A command that takes the player over ends the list driving it, whatever its own checks say.
  if (load || stop || eject) target_->DetachPlaylist(player);

  // Left empty by load and eject, which report nothing through it, so both reach the success path
  // unless the load was refused.
  MediaTarget::Code code;
  if (load) {
    const auto file = Str(data, "file");
    if (!file || !IsClientPath(*file)) return ApiResult::Fail("bad_request", "file: a full path");
    const auto refusal = target_->Load(player, *file, Bool(data, "play").value_or(false), Bool(data, "loop"));
    // A refusal without a message repeats its code as the message.
    if (refusal) return ApiResult::Fail(refusal->Code, refusal->Message.value_or(refusal->Code));
  } else if (type == "mediaPlay") {
    code = target_->Play(player);
  } else if (type == "mediaPause") {
    code = target_->Pause(player);
  } else if (stop) {
    code = target_->Stop(player);
  } else if (eject) {
    target_->Eject(player);
  } else if (seek) {
    // Infinity (1e400 in JSON) would pass "at least 0" and reach the decoder as a start time.
    const auto seconds = Num(data, "seconds");
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return ApiResult::Fail("out_of_range", "seconds >= 0");
    code = target_->Seek(player, *seconds);
  } else {
    // Set raises the notification and builds its answer itself.
    return Set(player, data);
  }
  if (code) return ApiResult::Fail(*code, *code);
  target_->Raise({"media"});
  return ApiResult::Success(json::value(target_->PlayerJson(player)));
}

ApiResult MediaCommands::Set(media::MediaPlayer& player, const json::value* data) {
  bool changed = false;
  if (const auto loop = Bool(data, "loop")) {
    target_->SetLoop(player, *loop);
    changed = true;
  }
  if (const auto auto_play = Bool(data, "autoPlay")) {
    target_->SetAutoPlay(player, *auto_play);
    changed = true;
  }
  if (const auto auto_pause = Bool(data, "autoPause")) {
    target_->SetAutoPause(player, *auto_pause);
    changed = true;
  }
  if (const auto speed = Num(data, "speed")) {
    // A refused speed fails the command with the range text, but loop, autoPlay or autoPause from
    // the same request have already been applied and stay.
    if (const auto code = target_->SetSpeed(player, *speed)) {
      // The flags set above stay set: clients must see them.
      if (changed) target_->Raise({"media"});
      return ApiResult::Fail(*code, "speed 0.1..2");
    }
  }
  // Raised even when no field was present, so an empty mediaSet still answers with the current
  // player document.
  target_->Raise({"media"});
  return ApiResult::Success(json::value(target_->PlayerJson(player)));
}

}  // namespace brenic::engine::host
