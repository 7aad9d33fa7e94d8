/*
 * Implements the replay commands over a ReplayTarget: a rolling buffer, marks saved as files, a
 * clip player and the scene switcher. Playing a clip loads it, puts the replay scene on preview
 * and takes it, and remembers the program scene to go back to. The return happens on "replayStop",
 * at the clip's end when autoReturn is on, or on a program change after the take landed. mu_
 * guards the settings and the return state, and marks_mu_ guards the cached mark list, which is
 * reread when the marks directory changes. Player events reach the object only through EventLink,
 * which Stop cuts first.
 */
#include "host/commands/replay_commands.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "host/commands/client_values.h"
#include "host/commands/live_replay_target.h"
#include "host/document_numbers.h"
#include "output/encoder/name_pattern.h"
#include "platform/base/utf8.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;

constexpr const char* kNoPlayer = "the engine runs without a replay player";
constexpr const char* kReplayOff = "turn the replay on first";
constexpr const char* kNothingRecorded = "nothing recorded yet";
constexpr const char* kSpeedRange = "speed 0.1..2";
constexpr const char* kOnAir = "a replay is on air";
// RemoveMark makes up to kDeleteRetries + 1 attempts to delete a file and waits this long after
// each failed filesystem attempt.
constexpr std::chrono::milliseconds kDeleteRetryWait{100};

// A closed range that refuses NaN and the infinities JSON's 1e400 becomes.
bool Within(double x, double lo, double hi) { return x >= lo && x <= hi; }

// The name becomes a file name in the marks directory: it must be non-empty, hold no forbidden
// character, and have at most kMaxNameCodePoints code points, counted as code points and not
// bytes.
bool ValidMarkName(const std::string& name) {
  return !name.empty() && !HasForbiddenNameChar(name) &&
         platform::CountCodePoints(name) <= ReplayCommands::kMaxNameCodePoints;
}

// The length is rounded to one decimal, so 12.34 s is sent as 12.3.
json::object MarkJson(const Mark& mark) {
  return {{"id", mark.Id}, {"length", Round(mark.Length, 1)}, {"time", MarkTimeText(mark.Time)}, {"file", mark.File}};
}

}  // namespace

// The player's end event and the program changes may still be delivered while the handler is
// being taken down; the link lets them reach this object only while it is alive.
struct ReplayCommands::EventLink {
  std::mutex mu;
  // Set to null by Stop; the callbacks read it under mu, so none reaches the object once Stop has
  // cleared it.
  ReplayCommands* owner = nullptr;  // guarded by mu
};

ReplayCommands::ReplayCommands(std::shared_ptr<ReplayTarget> target)
    : owned_target_(std::move(target)), target_(*owned_target_), event_link_(std::make_shared<EventLink>()) {
  event_link_->owner = this;
  // Without a player there is nothing to subscribe to, and Handle refuses every command.
  if (target_.HasPlayer()) {
    // Each callback captures the shared link and not this, so it stays valid after the object is
    // gone; holding mu makes Stop wait for a callback in progress.
    ended_subscription_ = target_.SubscribeClipEnded([link = event_link_] {
      std::lock_guard lock(link->mu);
      if (link->owner) link->owner->OnClipEnded();
    });
    program_subscription_ = target_.SubscribeProgramChanged([link = event_link_] {
      std::lock_guard lock(link->mu);
      if (link->owner) link->owner->OnProgramChanged();
    });
  }
}

// Stop runs at most once, so an explicit Stop followed by destruction tears down once.
ReplayCommands::~ReplayCommands() { Stop(); }

void ReplayCommands::Stop() noexcept {
  // std::exchange turns any later call into an immediate return.
  if (std::exchange(stopped_, true)) return;
  {
    // Cut first, so no event reaches the object after this, even if unsubscribing below throws.
    std::lock_guard lock(event_link_->mu);
    event_link_->owner = nullptr;
  }
  // Teardown errors are swallowed because Stop is noexcept.
  try {
    if (ended_subscription_ >= 0) target_.UnsubscribeClipEnded(std::exchange(ended_subscription_, -1));
    program_subscription_.Reset();
  } catch (const std::exception&) {
  }
  try {
    // The buffer is dropped under the outputs lock, the same lock ReplaySet holds when it switches
    // the buffer.
    auto lock = target_.LockOutputs();
    target_.DisableReplay();
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mu_);
  // Under mu_, the same lock NextClipPath holds when it creates the directory.
  if (temp_dir_) temp_dir_->Remove();
}

void ReplayCommands::OnClipEnded() {
  {
    std::lock_guard lock(mu_);
    // The clip's end matters only with autoReturn on and a return pending.
    if (!auto_return_ || !return_scene_) return;
  }
  // ReplayReturn runs later through the target's Post, not on the event's thread while link->mu is
  // held.
  target_.Post([this] { ReplayReturn(); });
}

void ReplayCommands::OnProgramChanged() {
  {
    std::lock_guard lock(mu_);
    // A program change acts only when a return is owed to a take that was still under way.
    if (!return_owed_) return;
  }
  // Also for a change that is not the take towards the replay (this event lags the switcher):
  // ReturnNow looks at the switcher itself.
  target_.Post([this] { ReturnNow(); });
}

ApiResult ReplayCommands::Handle(std::string_view type, const json::value* data) {
  // Every type, an unknown one included, answers "replay_unavailable" when there is no player.
  if (!target_.HasPlayer()) return ApiResult::Fail("replay_unavailable", kNoPlayer);
  if (type == "replaySet") return ReplaySet(data);
  if (type == "mark") return MarkClip(data);
  if (type == "marks") {
    // Reloads the marks if their directory changed, then answers with the whole replay document.
    Marks();
    return ApiResult::Success(ReplayJson());
  }
  if (type == "replay") return InstantReplay(data);
  if (type == "playMark") return PlayMark(data);
  if (type == "removeMark") return RemoveMark(data);
  if (type == "replayStop") return ReplayStop();
  if (type == "replaySpeed") return ReplaySpeed(data);
  return ApiResult::Fail("unknown_type", std::string(type));
}

std::optional<json::value> ReplayCommands::Section(std::string_view key) {
  // This handler serves only the "replay" state section.
  if (key != "replay") return std::nullopt;
  return json::value(ReplayJson());
}

ApiResult ReplayCommands::ReplaySet(const json::value* data) {
  const auto seconds = platform::Num(data, "seconds");
  const auto mark_seconds = platform::Num(data, "markSeconds");
  const auto default_seconds = platform::Num(data, "defaultSeconds");
  const auto auto_return = platform::Bool(data, "autoReturn");
  const auto on = platform::Bool(data, "on");
  // Each value is stored once checked, so a later failure keeps the earlier ones: clients then
  // learn of them through "replay".
  bool stored = false;
  // With seconds 30 and markSeconds 200, seconds_ becomes 30 and the markSeconds check fails; fail
  // then raises "replay" so clients learn the stored 30.
  const auto fail = [&](const char* code, std::optional<std::string> message) {
    if (stored) target_.Raise({"replay"});
    return ApiResult::Fail(code, std::move(message));
  };
  // An absent value succeeds and leaves its field alone; NaN and the infinities fail Within.
  const auto store = [&](const std::optional<double>& value, double lo, double hi, double& field) {
    if (!value) return true;
    if (!Within(*value, lo, hi)) return false;
    std::lock_guard lock(mu_);
    field = *value;
    stored = true;
    return true;
  };
  if (!store(seconds, 5, 300, seconds_)) return fail("out_of_range", "seconds 5..300");
  if (!store(mark_seconds, 2, 120, mark_seconds_)) return fail("out_of_range", "markSeconds 2..120");
  if (!store(default_seconds, 2, 60, default_seconds_)) return fail("out_of_range", "defaultSeconds 2..60");
  if (auto_return) {
    std::lock_guard lock(mu_);
    auto_return_ = *auto_return;
    stored = true;
  }
  bool want = false;
  try {
    // The buffer is read and switched under one lock, so the choice and the change happen
    // together.
    auto outputs = target_.LockOutputs();
    // Without "on" the current state is kept: an existing buffer gets EnableReplay with the
    // current seconds_, and a missing one stays off.
    want = on.value_or(target_.Buffer() != nullptr);
    if (want) {
      // Only "replay" is raised here, and only if something was stored, because no output has
      // changed yet.
      if (!target_.FfmpegFound()) return fail("ffmpeg_missing", std::nullopt);
      double length = 0;
      {
        std::lock_guard lock(mu_);
        // Either the value stored above or an earlier setting.
        length = seconds_;
      }
      target_.EnableReplay(length);
    } else {
      target_.DisableReplay();
    }
  } catch (...) {
    // The buffer may have changed before the throw, so clients are told before the exception goes
    // on.
    target_.Raise({"replay", "rec", "outputs"});
    throw;
  }
  // The marks are loaded after enabling so the answer lists them.
  if (want) Marks();
  target_.Raise({"replay", "rec", "outputs"});
  return ApiResult::Success(ReplayJson());
}

ApiResult ReplayCommands::MarkClip(const json::value* data) {
  const auto buffer = target_.Buffer();
  if (!buffer) return ApiResult::Fail("replay_off", kReplayOff);
  double seconds = 0;
  {
    std::lock_guard lock(mu_);
    // Read under mu_ because the fallback is mark_seconds_.
    seconds = platform::Num(data, "seconds").value_or(mark_seconds_);
  }
  // An explicit length may be 1..300 seconds, wider than the 2..120 allowed for the default
  // markSeconds.
  if (!Within(seconds, 1, 300)) return ApiResult::Fail("out_of_range", "seconds 1..300");
  const auto given = platform::Str(data, "name");
  // A given name is trimmed of Unicode spaces; without one the name is "replay-" followed by the
  // local date and time to the second.
  const std::string name =
      given ? TrimUnicodeSpace(*given) : "replay-" + output::FormatNamePatternNow("{0:yyyyMMdd-HHmmss}");
  if (!ValidMarkName(name)) return ApiResult::Fail("bad_request", "name");
  const std::string dir = target_.MarksDir();
  // The mark's file is <name>.ts in the current marks directory.
  const std::string file = (std::filesystem::path(dir) / (name + ".ts")).string();
  std::optional<output::ffmpeg::ReplayBuffer::Clip> clip;
  try {
    clip = buffer->Save(file, seconds);
  } catch (const std::exception& e) {
    return ApiResult::Fail("disk_error", e.what());
  }
  if (!clip) return ApiResult::Fail("replay_empty", kNothingRecorded);
  // The length counts from the clip's offset: Seconds 12 with Offset 2 makes a 10-second mark.
  Mark mark{name, file, clip->Offset, clip->Seconds - clip->Offset, std::chrono::system_clock::now()};
  Marks();  // loaded before the new mark joins them
  {
    std::lock_guard lock(marks_mu_);
    // The mark joins the cache only if the cache still holds the directory the file went to. An
    // older mark of the same name is replaced, and the newest comes first.
    if (marks_ && marks_dir_ == dir) {
      std::erase_if(*marks_, [&](const Mark& m) { return m.Id == name; });
      marks_->insert(marks_->begin(), mark);
    }
  }
  target_.Raise({"replay"});
  return ApiResult::Success(json::object{{"id", name}, {"file", file}, {"length", Round(mark.Length, 1)}});
}

bool ReplayCommands::ReplayOnAir() const {
  // Without a replay scene nothing counts as on air.
  const auto scene = target_.ReplayScene();
  if (!scene) return false;
  if (target_.Program() == *scene) return true;
  // A take towards the replay scene puts it on air in a moment. A take that ends between these
  // reads swaps the buses: the last read of the program sees it then.
  return (target_.InTransition() && target_.Preview() == *scene) || target_.Program() == *scene;
}

std::string ReplayCommands::NextClipPath() {
  std::lock_guard lock(mu_);
  // Created on first use and removed by Stop.
  if (!temp_dir_) temp_dir_ = std::make_unique<ReplayTempDir>();
  const uint64_t n = clip_counter_++;
  // The counter alternates the file: 0, 1, 2 give live-0, live-1, live-0, so each clip is written
  // to the other file than the one before it.
  return temp_dir_->Path() + "/live-" + std::to_string(n % 2) + ".ts";
}

ApiResult ReplayCommands::InstantReplay(const json::value* data) {
  const auto buffer = target_.Buffer();
  if (!buffer) return ApiResult::Fail("replay_off", kReplayOff);
  double seconds = 0;
  {
    std::lock_guard lock(mu_);
    seconds = platform::Num(data, "seconds").value_or(default_seconds_);
  }
  if (!Within(seconds, 1, 300)) return ApiResult::Fail("out_of_range", "seconds 1..300");
  const double speed = platform::Num(data, "speed").value_or(1);
  if (!Within(speed, 0.1, 2)) return ApiResult::Fail("out_of_range", kSpeedRange);
  // Less than one second in the buffer counts as nothing recorded.
  if (buffer->Available() < 1) return ApiResult::Fail("replay_empty", kNothingRecorded);
  // Refused before any file is written, so a replay on air is left alone.
  if (ReplayOnAir()) return ApiResult::Fail("replay_on_air", kOnAir);
  std::optional<output::ffmpeg::ReplayBuffer::Clip> clip;
  std::string file;
  try {
    file = NextClipPath();
    clip = buffer->Save(file, seconds);
  } catch (const std::exception& e) {
    return ApiResult::Fail("disk_error", e.what());
  }
  if (!clip) return ApiResult::Fail("replay_empty", kNothingRecorded);
  // PlayClip checks again after the load.
  return PlayClip(file, clip->Offset, speed, data);
}

std::optional<Mark> ReplayCommands::FindMark(const std::string& id) {
  // Refreshes the cache for the current directory before the lookup.
  Marks();
  std::lock_guard lock(marks_mu_);
  if (!marks_) return std::nullopt;
  for (const Mark& mark : *marks_) {
    if (mark.Id == id) return mark;
  }
  return std::nullopt;
}

void ReplayCommands::DropMark(const std::string& id) {
  std::lock_guard lock(marks_mu_);
  // Only the cache changes; the file is the caller's concern.
  if (marks_) std::erase_if(*marks_, [&](const Mark& m) { return m.Id == id; });
}

ApiResult ReplayCommands::PlayMark(const json::value* data) {
  const auto mark = FindMark(platform::Str(data, "id").value_or(""));
  if (!mark) return ApiResult::Fail("mark_not_found", "id");
  // A mark whose file is gone is dropped and clients are told before the command fails.
  if (!IsExistingFile(mark->File)) {
    DropMark(mark->Id);
    target_.Raise({"replay"});
    return ApiResult::Fail("file_not_found", mark->File);
  }
  const double speed = platform::Num(data, "speed").value_or(1);
  if (!Within(speed, 0.1, 2)) return ApiResult::Fail("out_of_range", kSpeedRange);
  if (ReplayOnAir()) return ApiResult::Fail("replay_on_air", kOnAir);
  return PlayClip(mark->File, mark->Offset, speed, data);
}

ApiResult ReplayCommands::RemoveMark(const json::value* data) {
  const auto mark = FindMark(platform::Str(data, "id").value_or(""));
  if (!mark) return ApiResult::Fail("mark_not_found", "id");
  // Paths compare exactly: Linux file names are case-sensitive.
  if (const auto loaded = target_.PlayerFile(); loaded && *loaded == mark->File) target_.EjectPlayer();
  // Unlinking an open file succeeds here; what is left to retry is a passing EACCES or EBUSY.
  for (int attempt = 0;; ++attempt) {
    // Only filesystem errors are retried; the loop leaves on success.
    try {
      std::filesystem::remove(mark->File);
      break;
    } catch (const std::filesystem::filesystem_error& e) {
      // The error of the last attempt becomes the answer.
      if (attempt == kDeleteRetries) return ApiResult::Fail("disk_error", e.what());
    } catch (const std::exception& e) {
      // Any other exception fails at once, with no retry.
      return ApiResult::Fail("disk_error", e.what());
    }
    // Reached only after a failed filesystem attempt that still has retries left.
    std::this_thread::sleep_for(kDeleteRetryWait);
  }
  // The cache changes only once the file is deleted.
  DropMark(mark->Id);
  target_.Raise({"replay"});
  return ApiResult::Success();
}

ApiResult ReplayCommands::ReplayStop() {
  bool pending = false;
  bool taking = false;
  {
    std::lock_guard lock(mu_);
    // A pending return means PlayClip took a clip towards air.
    pending = return_scene_.has_value();
    taking = taking_;
  }
  // During the take towards the replay, stopping the clip alone would leave that take to land on
  // a frozen picture: the return is owed to the take's end instead.
  if (pending && (taking || ReplayOnAir())) {
    // Returns now, or makes the return owed to the end of the take.
    ReplayReturn();
    return ApiResult::Success();
  }
  // Otherwise only the player stops; a refusal code from the target becomes the failure code.
  const auto code = target_.StopPlayer();
  if (code) return ApiResult::Fail(*code);
  target_.Raise({"replay"});
  return ApiResult::Success();
}

ApiResult ReplayCommands::ReplaySpeed(const json::value* data) {
  const auto speed = platform::Num(data, "speed");
  // A missing speed also answers out_of_range.
  if (!speed || !Within(*speed, 0.1, 2)) return ApiResult::Fail("out_of_range", kSpeedRange);
  const auto code = target_.SetPlayerSpeed(*speed);
  if (code) return ApiResult::Fail(*code);
  target_.Raise({"replay"});
  return ApiResult::Success();
}

ApiResult ReplayCommands::PlayClip(const std::string& file, double offset, double speed, const json::value* data) {
  // A clip on its way to air is alone from its load to its take: another load would swap it for a
  // cued clip that never ends, and another take would fail and forget its return. Clips that are
  // only cued may load side by side.
  const auto take = platform::Bool(data, "take");
  // Cue-only holds only when "take" is given as false; a missing "take" means the clip is taken.
  const bool cue_only = take && !*take;
  {
    std::lock_guard lock(mu_);
    // A clip being taken shuts out every other clip, and cued clips shut out only takes: two cues
    // may load side by side, but a take fails while either one runs.
    if (clip_busy_ || (!cue_only && cueing_ > 0)) return ApiResult::Fail("replay_on_air", kOnAir);
    if (cue_only) {
      ++cueing_;
    } else {
      clip_busy_ = true;
    }
  }
  // Frees this clip's slot on every exit, exceptions included.
  struct Release {
    ReplayCommands& self;
    bool cue_only;
    ~Release() {
      std::lock_guard lock(self.mu_);
      if (cue_only) {
        --self.cueing_;
      } else {
        self.clip_busy_ = false;
      }
    }
  } release{*this, cue_only};

  // Without a message the refusal's code doubles as its text.
  if (const auto refusal = target_.LoadClip(file, offset, speed))
    return ApiResult::Fail(refusal->Code, refusal->Message.value_or(refusal->Code));
  if (cue_only) {
    target_.Raise({"replay"});
    return ApiResult::Success();
  }
  const auto scene = target_.ReplayScene();
  // The clip stays loaded; only the take is refused.
  if (!scene) return ApiResult::Fail("scene_not_found", "Replay");
  // Checked again after the load, which takes long enough for a clip already on air to get there:
  // the replay scene must never become the scene to return to.
  if (ReplayOnAir()) return ApiResult::Fail("replay_on_air", kOnAir);
  if (target_.InTransition()) return ApiResult::Fail("transition_in_progress");
  // Kept so that preview can be restored if the take fails.
  const std::string kept_preview = target_.Preview();
  // The kind defaults to "stinger" when the stinger has a file, else "fade"; the duration defaults
  // to 500 ms.
  const std::string kind = platform::Str(data, "kind").value_or(target_.StingerHasFile() ? "stinger" : "fade");
  const double ms = platform::Num(data, "ms").value_or(500);
  const std::string program = target_.Program();
  // The program is read after the checks, and the replay scene found there counts as on air.
  if (program == *scene) return ApiResult::Fail("replay_on_air", kOnAir);
  {
    std::lock_guard lock(mu_);
    // Stored before the preview and the take, so a ReplayReturn or program change during the take
    // finds it; taking_ marks the take as under way.
    return_scene_ = program;
    return_kind_ = kind;
    return_ms_ = ms;
    return_owed_ = false;
    taking_ = true;
  }
  // Undoes the return state whenever the take does not happen.
  const auto clear_return = [&] {
    std::lock_guard lock(mu_);
    return_scene_.reset();
    return_owed_ = false;
    taking_ = false;
  };
  ApiResult taken;
  try {
    if (const auto code = target_.SetPreview(*scene)) {
      clear_return();
      return ApiResult::Fail(*code);
    }
    taken = target_.Take(kind, ms);
  } catch (...) {
    clear_return();
    throw;
  }
  if (!taken.Ok) {
    clear_return();
    // Puts back the preview from before the failed take; the result of this call is ignored.
    target_.SetPreview(kept_preview);
    return taken;
  }
  {
    std::lock_guard lock(mu_);
    // The take is done; return_scene_ stays set for the later return.
    taking_ = false;
  }
  target_.Raise({"replay"});
  return ApiResult::Success(
      json::object{{"file", file}, {"offset", Round(offset, 2)}, {"speed", speed}, {"scene", *scene}});
}

void ReplayCommands::ReplayReturn() {
  const auto scene = target_.ReplayScene();
  if (!scene) return;
  bool towards = false;
  {
    std::lock_guard lock(mu_);
    if (!return_scene_) return;
    towards = taking_;
  }
  // Read before the return is owed: a take that lands after these reads finds it owed, one that
  // landed before them is on program for ReturnNow below.
  if (!towards) towards = target_.InTransition() && target_.Preview() == *scene;
  if (towards) {
    std::lock_guard lock(mu_);
    // Checked again because a ReturnNow on another thread may have used the return in the
    // meantime.
    if (!return_scene_) return;
    return_owed_ = true;
  }
  // ReturnNow returns at once while the replay is not on program, so an owed return then waits for
  // OnProgramChanged.
  ReturnNow();
}

void ReplayCommands::ReturnNow() {
  const auto scene = target_.ReplayScene();
  // Acts only once the replay scene is on program and no transition is running.
  if (!scene || target_.Program() != *scene || target_.InTransition()) return;
  std::string back;
  std::optional<std::string> kind;
  double ms = 0;
  {
    std::lock_guard lock(mu_);
    return_owed_ = false;  // the take towards the replay has landed: this is its return
    // When the scene to return to no longer exists, return_scene_ stays set and nothing happens.
    if (!return_scene_ || !target_.SceneExists(*return_scene_)) return;
    // Taking the scene out means only one ReturnNow carries out a given return.
    back = *std::exchange(return_scene_, std::nullopt);
    kind = return_kind_;
    ms = return_ms_;
  }
  // A refused preview, which returns a code, means no take.
  if (target_.SetPreview(back)) return;
  std::string how = kind.value_or("fade");
  // The stinger falls back to a fade when it has no file at the moment of return.
  if (how == "stinger" && !target_.StingerHasFile()) how = "fade";
  target_.Take(how, ms);
}

std::vector<Mark> ReplayCommands::Marks() {
  const std::string dir = target_.MarksDir();
  std::lock_guard lock(marks_mu_);
  // Reloads when nothing was loaded yet or the directory changed; otherwise it keeps the cache,
  // which MarkClip and DropMark keep up to date.
  if (!marks_ || marks_dir_ != dir) {
    marks_ = ListMarks(dir);
    marks_dir_ = dir;
  }
  // A copy, so callers use the list without holding marks_mu_.
  return *marks_;
}

json::object ReplayCommands::ReplayJson() {
  const auto buffer = target_.Buffer();
  std::vector<Mark> marks;
  // With the buffer off the cached list is shown without reading the disk.
  if (buffer) {
    marks = Marks();
  } else {
    std::lock_guard lock(marks_mu_);
    if (marks_) marks = *marks_;
  }
  json::object o;
  o["available"] = target_.HasPlayer();
  o["on"] = buffer != nullptr;
  {
    std::lock_guard lock(mu_);
    // While the buffer exists its own length is shown; otherwise the stored setting.
    o["seconds"] = buffer ? buffer->Seconds() : seconds_;
    o["held"] = buffer ? Round(buffer->Available(), 1) : 0.0;
    // Bytes become MB with one decimal, so 52428800 bytes shows as 50.0.
    o["memMB"] = buffer ? Round(static_cast<double>(buffer->Bytes()) / 1048576.0, 1) : 0.0;
    o["autoReturn"] = auto_return_;
    o["markSeconds"] = mark_seconds_;
    o["defaultSeconds"] = default_seconds_;
  }
  const auto scene = target_.ReplayScene();
  o["scene"] = scene ? json::value(*scene) : json::value(nullptr);
  o["player"] = target_.HasPlayer() ? target_.PlayerJson() : json::value(nullptr);
  json::array list;
  for (const Mark& mark : marks) list.push_back(MarkJson(mark));
  o["marks"] = std::move(list);
  return o;
}

// Binds the replay commands to the live engine.
std::unique_ptr<CommandHandler> MakeReplayCommands(LiveEngine& engine) {
  return std::make_unique<ReplayCommands>(std::make_shared<LiveReplayTarget>(engine));
}

}  // namespace brenic::engine::host
