// ReplayHooks: what the output commands tell the replay family, which installs the handlers (the
// engine owns the slots; both families reach them through it). encoderSet changes the recordings
// folder, where marks are listed from, and drops and remakes the replay buffer around a settings
// change. Handlers are called on the command's thread while it holds the output commands mutex;
// they must not take that mutex. Slots: set and called from any thread.
#pragma once

#include <functional>

#include "platform/base/shared_slot.h"

namespace brenic::engine::host {

struct ReplayHooks {
  using Hook = std::function<void()>;

  // The recordings folder changed: marks cached from the old one are stale.
  platform::SharedSlot<Hook> FolderChanged;
  // The replay buffer was dropped and made anew with the same length (its clips are gone).
  platform::SharedSlot<Hook> BufferReplaced;

  static void Call(const platform::SharedSlot<Hook>& slot) {
    if (auto hook = slot.Load(); hook && *hook) (*hook)();
  }
};

}  // namespace brenic::engine::host
