// Switcher: the preview/program bus. It holds the scene list, the program and preview scenes, and
// runs transitions between them: automatic ones started by Take (cut, fade, dip, wipe, slide,
// push, zoom, sweep, or a stinger driven by a progress function) and manual ones driven by TBar.
//
// Threads: the render thread calls Advance once per tick; command threads call everything else,
// possibly at once. One mutex guards all state. ProgramChanged handlers run on the render thread
// inside Advance after the mutex is released, so a handler may call back into the switcher; they
// must be quick and must not throw (an exception leaves Advance after the swap is done).
// The stinger function runs under the switcher mutex, once per tick: it must be quick and must
// not call the switcher. The lock order is switcher, then whatever the function takes (the stinger
// player's lock), so nothing may call the switcher while holding such a lock.
// Refusals are returned as error codes; only the constructor and ReplaceScenes throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rational.h"
#include "core/scene.h"
#include "core/switcher_frame.h"
#include "core/transition.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine {

class Switcher {
 public:
  static constexpr std::string_view kSceneNotFound = "scene_not_found";
  static constexpr std::string_view kTransitionInProgress = "transition_in_progress";

  // Null on success, else one of the codes above.
  using Error = std::optional<std::string_view>;
  // Stinger progress 0..1, read once per tick on the render thread under the switcher mutex.
  using StingerProgress = std::function<float()>;
  // (new program scene name, new preview scene name); the strings live for the call only.
  using ProgramChangedHandler = std::function<void(const std::string& program, const std::string& preview)>;

  // Throws std::invalid_argument("at least one scene") for an empty list, or for a null scene.
  // Program is scene 0, preview scene 1 (or 0 with a single scene).
  Switcher(SceneList scenes, Rational rate);
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Adds a handler of ProgramChanged. Any thread; cheap for Advance (the list is a shared slot).
  void SubscribeProgramChanged(ProgramChangedHandler handler);

  std::shared_ptr<const SceneList> Scenes() const;
  std::string ProgramName() const;
  std::string PreviewName() const;
  bool InTransition() const;
  // Un-eased position: the stinger position, elapsed / total frames (0 for a cut), the T-bar
  // position, or -1 when idle.
  float MixPosition() const;
  // The running transition's style, or nothing when idle.
  std::optional<TransitionSpec> CurrentStyle() const;
  TransitionSpec ManualStyle() const;
  // A cut or stinger style is stored as the fade spec: the T-bar needs a position-driven style.
  void SetManualStyle(const TransitionSpec& spec);

  // Index of the first scene with exactly this name, or -1.
  int32_t Find(std::string_view name) const;

  // The scene check comes first, then the transition check. Preview may equal program.
  Error SetPreview(std::string_view name);
  // Starts an automatic transition; the swap happens in Advance. duration_ms becomes a whole
  // number of frames at the rate (half to even, saturating, NaN -> 0, at least 1); a cut takes 0.
  // stinger_progress (may be empty) drives the position instead of the frame count.
  Error Take(const TransitionSpec& spec, double duration_ms, StingerProgress stinger_progress = {});
  // Moves the T-bar, clamped to 0..1. Refused during an automatic transition. A position <= 0
  // abandons a manual transition; 1 completes it on the next Advance; NaN changes nothing.
  Error TBar(float pos);
  // A new list (not empty, no null scene; else std::invalid_argument). Program and preview are
  // found again by name (missing -> 0); a running transition is dropped without ProgramChanged.
  void ReplaceScenes(SceneList scenes);

  // Render thread, once per tick. Allocates nothing on a steady tick.
  SwitcherFrame Advance();

 private:
  static void CheckScenes(const SceneList& scenes);
  int32_t FindLocked(std::string_view name) const;
  const ScenePtr& SceneAt(int32_t index) const { return (*scenes_)[static_cast<size_t>(index)]; }
  SwitcherFrame IdleFrameLocked() const;
  SwitcherFrame StepLocked(bool& changed, StingerProgress& dropped);
  void CompleteLocked();

  const Rational rate_;
  mutable std::mutex mu_;
  std::shared_ptr<const SceneList> scenes_;                    // guarded by mu_; never empty
  StingerProgress stinger_progress_;                           // guarded by mu_
  int64_t total_frames_ = 0;                                   // guarded by mu_; of the automatic transition
  int64_t elapsed_frames_ = 0;                                 // guarded by mu_
  int32_t program_index_ = 0;                                  // guarded by mu_
  int32_t preview_index_ = 0;                                  // guarded by mu_
  float tbar_pos_ = 0;                                         // guarded by mu_; 0..1
  float stinger_pos_ = 0;                                      // guarded by mu_; 0..1, never moves back
  bool auto_ = false;                                          // guarded by mu_
  bool manual_ = false;                                        // guarded by mu_
  TransitionSpec current_style_ = TransitionSpec::FadeSpec();  // guarded by mu_
  TransitionSpec manual_style_ = TransitionSpec::FadeSpec();   // guarded by mu_

  std::mutex subscribe_mu_;  // serialises SubscribeProgramChanged's read-copy-store
  platform::SharedSlot<std::vector<ProgramChangedHandler>> handlers_;
};

}  // namespace brenic::engine
