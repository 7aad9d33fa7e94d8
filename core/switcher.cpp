/*
 * Implements the preview/program switcher: a scene list held as a shared immutable vector, two
 * indices into it, and flags for an automatic (auto_) or manual (manual_) transition. Take and
 * TBar only set state under mu_. Advance, on the render thread, calls StepLocked to move a
 * transition one frame, and CompleteLocked swaps the two indices when it finishes. ProgramChanged
 * handlers run after mu_ is released. Displaced stinger functions and scene lists are parked in
 * locals declared before the lock, so they are destroyed once it is released. ReplaceScenes
 * installs a new list and drops any running transition.
 */
#include "core/switcher.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/clamp_keep_nan.h"
#include "platform/base/numbers.h"

namespace brenic::engine {

namespace {

// Linear scan that returns the first match. With duplicate names only the earliest scene can ever
// be found.
int32_t IndexOf(const SceneList& scenes, std::string_view name) {
  for (size_t i = 0; i < scenes.size(); ++i) {
    if (scenes[i]->Name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// min(1, max(a, b, c)), but any NaN gives NaN (std::max would drop it depending on the order).
float MaxUpToOne(double a, double b, double c) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return std::nanf("");
  return static_cast<float>(std::min(1.0, std::max({a, b, c})));
}

}  // namespace

// CheckScenes runs before the move, so a rejected list is never stored. With a single scene both
// indices are 0, so program and preview are the same scene.
Switcher::Switcher(SceneList scenes, Rational rate) : rate_(rate) {
  CheckScenes(scenes);
  preview_index_ = scenes.size() >= 2 ? 1 : 0;
  scenes_ = std::make_shared<const SceneList>(std::move(scenes));
}

void Switcher::CheckScenes(const SceneList& scenes) {
  if (scenes.empty()) throw std::invalid_argument("at least one scene");
  if (std::find(scenes.begin(), scenes.end(), nullptr) != scenes.end()) {
    throw std::invalid_argument("a scene in the list is null");
  }
}

// Copy-on-write: Advance loads the current vector without a lock, while subscribe_mu_ makes
// load-copy-store one step between subscribers, so two concurrent calls cannot each drop the
// other's handler. An empty handler is ignored; adding the same handler twice makes it run twice.
void Switcher::SubscribeProgramChanged(ProgramChangedHandler handler) {
  if (!handler) return;
  std::lock_guard lock(subscribe_mu_);
  const auto current = handlers_.Load();
  std::vector<ProgramChangedHandler> next = current ? *current : std::vector<ProgramChangedHandler>{};
  next.push_back(std::move(handler));
  handlers_.Store(std::make_shared<const std::vector<ProgramChangedHandler>>(std::move(next)));
}

std::shared_ptr<const SceneList> Switcher::Scenes() const {
  std::lock_guard lock(mu_);
  return scenes_;
}

std::string Switcher::ProgramName() const {
  std::lock_guard lock(mu_);
  return SceneAt(program_index_)->Name;
}

std::string Switcher::PreviewName() const {
  std::lock_guard lock(mu_);
  return SceneAt(preview_index_)->Name;
}

bool Switcher::InTransition() const {
  std::lock_guard lock(mu_);
  return auto_ || manual_;
}

float Switcher::MixPosition() const {
  std::lock_guard lock(mu_);
  if (auto_) {
    if (stinger_progress_) return stinger_pos_;
    return total_frames_ == 0 ? 0.0f : static_cast<float>(static_cast<double>(elapsed_frames_) / total_frames_);
  }
  if (manual_) return tbar_pos_;
  return -1;
}

std::optional<TransitionSpec> Switcher::CurrentStyle() const {
  std::lock_guard lock(mu_);
  if (!auto_ && !manual_) return std::nullopt;
  return current_style_;
}

TransitionSpec Switcher::ManualStyle() const {
  std::lock_guard lock(mu_);
  return manual_style_;
}

void Switcher::SetManualStyle(const TransitionSpec& spec) {
  const bool timed_only = spec.Kind == TransitionKind::Cut || spec.Kind == TransitionKind::Stinger;
  std::lock_guard lock(mu_);
  manual_style_ = timed_only ? TransitionSpec::FadeSpec() : spec;
}

int32_t Switcher::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  return IndexOf(*scenes_, name);
}

Switcher::Error Switcher::SetPreview(std::string_view name) {
  std::lock_guard lock(mu_);
  const int32_t index = IndexOf(*scenes_, name);
  if (index < 0) return kSceneNotFound;
  if (auto_ || manual_) return kTransitionInProgress;
  preview_index_ = index;
  return std::nullopt;
}

Switcher::Error Switcher::Take(const TransitionSpec& spec, double duration_ms, StingerProgress stinger_progress) {
  StingerProgress previous;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (auto_ || manual_) return kTransitionInProgress;
  // At a rate whose period is 33.3 ms, 500 ms gives 15 frames. A cut keeps 0 frames, so the next
  // Advance completes it at once.
  int64_t frames = 0;
  if (spec.Kind != TransitionKind::Cut) {
    frames = std::max<int64_t>(1, platform::RoundHalfEvenToInt64(duration_ms / rate_.PeriodMs()));
  }
  auto_ = true;
  total_frames_ = frames;
  elapsed_frames_ = 0;
  current_style_ = spec;
  // A cut stores no stinger function. The old function is moved into previous rather than
  // destroyed here while mu_ is held.
  previous = std::exchange(stinger_progress_, frames > 0 ? std::move(stinger_progress) : StingerProgress{});
  stinger_pos_ = 0;
  return std::nullopt;
}

Switcher::Error Switcher::TBar(float pos) {
  std::lock_guard lock(mu_);
  if (auto_) return kTransitionInProgress;
  pos = ClampKeepNaN(pos, 0, 1);
  // A NaN position survives ClampKeepNaN and fails both tests below, so neither branch runs.
  if (pos <= 0) {
    manual_ = false;
    tbar_pos_ = 0;
  } else if (pos > 0) {
    // The style is copied from manual_style_ only when a manual transition starts, so
    // SetManualStyle during one does not change it.
    if (!manual_) current_style_ = manual_style_;
    manual_ = true;
    tbar_pos_ = pos;
  }
  return std::nullopt;
}

void Switcher::ReplaceScenes(SceneList scenes) {
  CheckScenes(scenes);
  auto next = std::make_shared<const SceneList>(std::move(scenes));
  std::shared_ptr<const SceneList> previous;  // the old list and function die outside the lock
  StingerProgress previous_progress;
  std::lock_guard lock(mu_);
  // These lookups run before the exchange because SceneAt still reads the old list. A name missing
  // from the new list gives -1, which max turns into 0.
  program_index_ = std::max(0, IndexOf(*next, SceneAt(program_index_)->Name));
  preview_index_ = std::max(0, IndexOf(*next, SceneAt(preview_index_)->Name));
  previous = std::exchange(scenes_, std::move(next));
  auto_ = manual_ = false;
  previous_progress = std::exchange(stinger_progress_, StingerProgress{});
}

SwitcherFrame Switcher::Advance() {
  bool changed = false;
  // Declared outside the locked block, so a finished stinger function is destroyed after mu_ is
  // released.
  StingerProgress dropped;
  SwitcherFrame frame;
  {
    std::lock_guard lock(mu_);
    frame = StepLocked(changed, dropped);
  }
  if (changed) {
    const auto handlers = handlers_.Load();
    if (handlers) {
      // The names come from the frame, which co-owns both scenes, so they stay valid even if
      // ReplaceScenes runs meanwhile. After a completion the frame holds the swapped scenes.
      for (const ProgramChangedHandler& handler : *handlers) handler(frame.Program->Name, frame.Preview->Name);
    }
  }
  return frame;
}

SwitcherFrame Switcher::IdleFrameLocked() const {
  return SwitcherFrame{SceneAt(program_index_), SceneAt(preview_index_), -1, TransitionSpec::FadeSpec()};
}

SwitcherFrame Switcher::StepLocked(bool& changed, StingerProgress& dropped) {
  if (!auto_ && !manual_) return IdleFrameLocked();
  float mix = 0;
  if (manual_) {
    // A T-bar at 1 completes on this tick and returns the idle frame of the swapped scenes instead
    // of a frame at mix 1.
    if (tbar_pos_ >= 1) {
      CompleteLocked();
      changed = true;
      return IdleFrameLocked();
    }
    mix = tbar_pos_;  // the T-bar is used as it stands, without easing
  } else if (!stinger_progress_) {
    // Frames run from 1 to total. With total 3 the ticks give Ease(1/3), Ease(2/3) and Ease(1),
    // and the fourth Advance completes.
    if (elapsed_frames_ >= total_frames_) {
      CompleteLocked();
      changed = true;
      return IdleFrameLocked();
    }
    ++elapsed_frames_;
    mix = current_style_.Ease(static_cast<float>(static_cast<double>(elapsed_frames_) / total_frames_));
  } else {
    // A frame-count estimate one second behind the nominal duration, so a player that never
    // reports its end still finishes. Its last value also ends a transition whose position a
    // NaN report has made NaN (otherwise the switcher would stay in it for good).
    const double timed_before = (static_cast<double>(elapsed_frames_) - rate_.Value()) / total_frames_;
    // With a rate Value of 30 and 30 total frames, timed stays at or below 0 for the first 30
    // ticks and reaches 1 at elapsed 60. The test below uses the value from before this tick, so
    // the transition ends one tick after timed hit 1.
    ++elapsed_frames_;
    const double timed = (static_cast<double>(elapsed_frames_) - rate_.Value()) / total_frames_;
    // The function is called before the completion test, so it also runs on the ending tick.
    const float reported = ClampKeepNaN(stinger_progress_(), 0, 1);
    // stinger_pos_ is last tick's value, so a position that reaches 1 is drawn once at Ease(1)
    // before this test ends the transition. A NaN position fails the test, and only timed_before
    // can end it.
    if (stinger_pos_ >= 1 || timed_before >= 1) {
      CompleteLocked();
      dropped = std::exchange(stinger_progress_, StingerProgress{});
      changed = true;
      return IdleFrameLocked();
    }
    // Taking the max with the previous position keeps it from moving back. Once stinger_pos_ is
    // NaN it stays NaN, because MaxUpToOne returns NaN for any NaN argument.
    stinger_pos_ = MaxUpToOne(stinger_pos_, timed, reported);
    mix = current_style_.Ease(stinger_pos_);
  }
  return SwitcherFrame{SceneAt(program_index_), SceneAt(preview_index_), mix, current_style_};
}

void Switcher::CompleteLocked() {
  // The old program becomes the new preview, ready to be taken back.
  std::swap(program_index_, preview_index_);
  auto_ = manual_ = false;
  tbar_pos_ = 0;
}

}  // namespace brenic::engine
