/*
 * Turns the switcher and stinger commands of a client into calls on a SwitcherTarget and answers
 * each with an ApiResult. Handle picks the command by type; each command reads its arguments with
 * Str and Num and refuses bad ones before it changes anything. It then calls the target and hands
 * the switcher's error code to FromCode, which either fails with that code or raises the state
 * keys the command changed. A stinger take arms the engine's stinger flag first, gives the
 * switcher a progress function built on the stinger player's playhead, and then starts the player
 * and the incoming scene's players. StingerSet and StingerClear refuse to touch the stinger while
 * an armed stinger take runs.
 */
#include "host/commands/switcher_commands.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "host/commands/client_values.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

using control::ApiResult;
using platform::Num;
using platform::Str;

// Upper bound in ms for a take's duration and for the stinger cut point; it also caps the length
// of a stinger take.
constexpr double kMaxTakeMs = 10000;
// A loaded stinger of 0.1 s or less counts as no stinger at all.
constexpr double kMinStingerSeconds = 0.1;

// With no kind given, the message names an empty transition.
ApiResult UnknownTransition(const std::optional<std::string>& kind) {
  return ApiResult::Fail("unsupported_transition", "unknown transition '" + kind.value_or("") + "'");
}

// Each absent argument reaches TransitionSpec::Parse as none; an empty result means Parse refused
// the combination, and callers answer it as an unknown transition.
std::optional<TransitionSpec> ParseSpec(const boost::json::value* data, const std::optional<std::string>& kind) {
  const auto dir = Str(data, "dir");
  const auto color = Str(data, "color");
  return TransitionSpec::Parse(kind ? std::optional<std::string_view>(*kind) : std::nullopt,
                               dir ? std::optional<std::string_view>(*dir) : std::nullopt,
                               color ? std::optional<std::string_view>(*color) : std::nullopt);
}

}  // namespace

SwitcherCommands::SwitcherCommands(std::shared_ptr<SwitcherTarget> target) : target_(std::move(target)) {}

ApiResult SwitcherCommands::Handle(std::string_view type, const boost::json::value* data) {
  if (type == "preview") return Preview(data);
  if (type == "take") return Take(data);
  if (type == "tbar") return TBar(data);
  if (type == "tbarEnd") return TBarEnd(data);
  if (type == "stingerSet") return StingerSet(data);
  if (type == "stingerClear") return StingerClear();
  // Any other type is a routing error in the caller, not a client error, so it throws instead of
  // failing.
  throw std::logic_error("not a switcher command: " + std::string(type));
}

// A set code becomes the failure's error code and raises nothing; only a success raises the given
// keys.
ApiResult SwitcherCommands::FromCode(const Switcher::Error& code, const std::vector<std::string>& keys) {
  if (code) return ApiResult::Fail(std::string(*code));
  target_->Raise(keys);
  return ApiResult::Success();
}

ApiResult SwitcherCommands::Preview(const boost::json::value* data) {
  const auto scene = Str(data, "scene");
  if (!scene) return ApiResult::Fail("bad_request", "scene required");
  return FromCode(target_->SetPreview(*scene), {"pvw", "tally"});
}

ApiResult SwitcherCommands::Take(const boost::json::value* data) {
  const auto kind = Str(data, "kind");
  const auto spec = ParseSpec(data, kind);
  if (!spec) return UnknownTransition(kind);
  // The default is 500 ms; the negated range test also refuses NaN.
  const double ms = Num(data, "ms").value_or(500);
  if (!(ms >= 0 && ms <= kMaxTakeMs)) return ApiResult::Fail("out_of_range", "ms 0..10000");
  // A stinger take ignores the ms given: its length comes from the media.
  if (spec->Kind == TransitionKind::Stinger) return TakeStinger(*spec);
  // A plain take has no progress function: the switcher times it by ms alone.
  const Switcher::Error code = target_->Take(*spec, ms, {});
  // The incoming scene's players start only once the switcher has accepted the take.
  if (!code) target_->AutoPlayIncoming();
  return FromCode(code, {"mix"});
}

float SwitcherCommands::StingerProgress(const media::MediaPlayer::Playhead& playhead, uint64_t plays_before,
                                        double duration) {
  if (playhead.Plays == plays_before) return 0;  // what the player shows is not this take's play yet
  if (playhead.Ended) return 1;
  // For example, position 1.5 s of a 3 s stinger gives 0.5.
  return static_cast<float>(playhead.Position / duration);
}

ApiResult SwitcherCommands::TakeStinger(TransitionSpec spec) {
  const auto media = target_->StingerLoaded();
  // The negated test also refuses a NaN duration.
  if (!media || !(media->Duration > kMinStingerSeconds))
    return ApiResult::Fail("stinger_empty", "choose a stinger video first");
  // Checked before arming, so a refused take leaves the flag untouched.
  if (target_->InTransition()) return ApiResult::Fail(std::string(Switcher::kTransitionInProgress));
  const double duration = media->Duration;
  // The cut point is a fraction of the media, kept within 0.02..0.98: 1500 ms over a 3 s stinger
  // gives 0.5, 0 ms gives 0.02, 5000 ms over 3 s gives 0.98.
  spec.CutAt = static_cast<float>(std::clamp(target_->StingerCutMs() / 1000.0 / duration, 0.02, 0.98));
  // The take lasts as long as the media, at most 10 s: a 12 s stinger runs a 10000 ms take.
  const double ms = std::min(duration * 1000.0, kMaxTakeMs);
  const SwitcherTarget::PlayheadReader read = target_->StingerPlayhead();
  // Read before the take, so the progress stays 0 until the play started by PlayStinger is
  // counted.
  const uint64_t plays_before = read().Plays;
  // Armed before the switcher may finish the take: the program change that ends it clears the
  // flag and stops the player, and must never find it unset.
  const bool was_armed = target_->StingerArmed();
  target_->SetStingerArmed(true);
  const Switcher::Error code =
      target_->Take(spec, ms, [read, plays_before, duration] { return StingerProgress(read(), plays_before, duration); });
  if (code) {
    // A refused take puts the flag back as it was.
    target_->SetStingerArmed(was_armed);
    return ApiResult::Fail(std::string(*code));
  }
  try {
    target_->PlayStinger();
    target_->AutoPlayIncoming();
  } catch (...) {
    target_->Raise({"mix"});  // the take runs on its own clock all the same
    throw;
  }
  target_->Raise({"mix"});
  return ApiResult::Success();
}

ApiResult SwitcherCommands::TBar(const boost::json::value* data) {
  const auto pos = Num(data, "pos");
  // pos is required and must lie in 0..1; the negated test also refuses NaN.
  if (!pos || !(*pos >= 0 && *pos <= 1)) return ApiResult::Fail("out_of_range", "pos 0..1");
  const auto kind = Str(data, "kind");
  std::optional<TransitionSpec> style;
  if (kind) {
    style = ParseSpec(data, kind);
    if (!style) return UnknownTransition(kind);
  }
  // The style is stored before the T-bar moves, even if the move is refused; that is why a failure
  // still raises tbarStyle below.
  if (style) target_->SetManualStyle(*style);
  // Worked out before the move: only a move off 0 with no transition running starts one, and only
  // that start plays the incoming scene.
  const bool starting = !target_->InTransition() && *pos > 0;
  const Switcher::Error code = target_->TBar(static_cast<float>(*pos));
  if (!code && starting) target_->AutoPlayIncoming();
  if (code && style) target_->Raise({"tbarStyle"});
  return FromCode(code, style ? std::vector<std::string>{"mix", "tbarStyle"} : std::vector<std::string>{"mix"});
}

ApiResult SwitcherCommands::TBarEnd(const boost::json::value* data) {
  const double pos = Num(data, "pos").value_or(1);
  // The release snaps: 0.5 or more finishes at 1, less returns to 0 (0.4 gives 0); an absent pos
  // counts as 1.
  return FromCode(target_->TBar(pos >= 0.5 ? 1.0f : 0.0f), {"mix"});
}

ApiResult SwitcherCommands::StingerSet(const boost::json::value* data) {
  if (!target_->HasStinger()) return ApiResult::Fail("unsupported_transition", "this engine has no stinger player");
  const auto cut_ms = Num(data, "cutMs");
  const auto file = Str(data, "file");
  if (file && !IsClientPath(*file)) return ApiResult::Fail("bad_request", "file: a full path");
  // Runs before the load and again after it, on refusal and on success, so the cut asked for is
  // the one left in place whatever the load does.
  const auto set_cut = [&] {
    // The cut is clamped to 0..10000 ms.
    if (cut_ms) target_->SetStingerCutMs(std::clamp(*cut_ms, 0.0, kMaxTakeMs));
  };
  set_cut();
  if (file) {
    // A new file is refused while an armed stinger take runs; a cut already applied is still
    // raised.
    if (target_->StingerArmed() && target_->InTransition()) {
      if (cut_ms) target_->Raise({"stinger"});
      return ApiResult::Fail(std::string(Switcher::kTransitionInProgress));
    }
    if (const auto refusal = target_->LoadStinger(*file)) {
      set_cut();
      // The cut point may have changed, and a failed load leaves the player in error.
      target_->Raise({"stinger"});
      // Without a message, the refusal code doubles as the message.
      return ApiResult::Fail(refusal->Code, refusal->Message.value_or(refusal->Code));
    }
  }
  set_cut();
  target_->Raise({"stinger"});
  return ApiResult::Success(target_->StingerJson());
}

ApiResult SwitcherCommands::StingerClear() {
  // Same guard as a file change in StingerSet.
  if (target_->StingerArmed() && target_->InTransition())
    return ApiResult::Fail(std::string(Switcher::kTransitionInProgress));
  // Without a stinger player there is nothing to eject, but the stinger key is raised all the
  // same.
  if (target_->HasStinger()) target_->EjectStinger();
  target_->Raise({"stinger"});
  return ApiResult::Success();
}

}  // namespace brenic::engine::host
