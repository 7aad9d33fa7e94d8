// SwitcherFrame: what the switcher hands the compositor for one tick. It co-owns both scenes, so a
// ReplaceScenes on another thread never frees what the compositor is drawing. Value type; made on
// the render thread by Switcher::Advance without allocating.
#pragma once

#include "core/scene.h"
#include "core/transition.h"

namespace brenic::engine {

struct SwitcherFrame {
  ScenePtr Program;                                   // the outgoing scene while a transition runs
  ScenePtr Preview;                                   // the incoming scene
  float Mix = -1;                                     // eased transition position 0..1, or -1 when no transition runs
  TransitionSpec Style = TransitionSpec::FadeSpec();  // ignored while Mix is -1
};

}  // namespace brenic::engine
