// SlotSource: a permanent video input ("Camera 1", ...) whose camera can be chosen, swapped or
// removed while the engine runs, without the input leaving scenes, layouts or the multiview. It
// answers every query from the source assigned to it; while empty it answers with the placeholder
// format, the kind "empty", the state Stopped and a ring of its own that nothing writes.
//
// Swaps: Assign puts the new source in place at once (started when the slot runs). The replaced
// source keeps running for 1.5 s on a thread "retire-<name>" that co-owns it, then is stopped and
// disposed there; failures of either are ignored. A replaced source on the same device as the new
// one (device ids equal ignoring case) is stopped before the new one starts, since a camera
// streams to one handle only. Render threads that leased a frame before a swap keep a valid frame:
// a lease co-owns its ring.
//
// Threads: Assign, Start, Stop and Dispose on command threads, serialised by the slot lock; the
// getters on any thread (the render thread every tick) read the assigned source under a short
// lock of their own, never waiting for a command. Dispose cancels pending retirements (they stop
// and dispose at once) and joins them, so no retirement runs after it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/video_source.h"
#include "platform/base/cancel_source.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread.h"

namespace brenic::engine::capture {

class SlotSource final : public IVideoSource {
 public:
  // retire_ms: how long a replaced source keeps running (tests shorten it).
  SlotSource(std::string name, VideoFormat placeholder, int64_t retire_ms = 1500);
  // Stops, and finishes the retirements under way at once.
  ~SlotSource() override;

  std::string Name() const override { return name_; }
  std::string Kind() const override;
  VideoFormat Format() const override;
  SourceState State() const override;
  std::optional<std::string> LastError() const override;
  std::shared_ptr<FrameRing> Ring() const override;
  std::shared_ptr<SourceStats> Stats() const override;
  void Start() override;
  void Stop() override;
  void Dispose() override;

  // Makes `source` (or none: the slot empties) the slot's source with the device id and name the
  // host shows; both become none without a source. After Dispose, a given source is disposed
  // at once. Throws what the new source's Start throws (nothing is swapped then).
  void Assign(std::shared_ptr<IVideoSource> source, std::optional<std::string> device_id,
              std::optional<std::string> device_name);
  // The assigned source, or null.
  std::shared_ptr<IVideoSource> Current() const;
  std::optional<std::string> DeviceId() const;
  std::optional<std::string> DeviceName() const;

 private:
  void Retire(std::shared_ptr<IVideoSource> old);  // mu_ held
  void FinishRetirements();

  const std::string name_;
  const VideoFormat placeholder_;
  const int64_t retire_ms_;
  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<FrameRing> ring_;  // never written: an empty slot shows no signal
  const std::shared_ptr<platform::CancelSource> retire_now_;

  mutable std::mutex source_mu_;
  std::shared_ptr<IVideoSource> source_;  // guarded by source_mu_
  platform::SharedSlot<std::string> device_id_;
  platform::SharedSlot<std::string> device_name_;

  std::mutex mu_;  // the slot lock: serialises Assign, Start, Stop and Dispose
  bool running_ = false;                    // guarded by mu_
  bool disposed_ = false;                   // guarded by mu_
  std::vector<platform::Thread> retiring_;  // guarded by mu_
};

}  // namespace brenic::engine::capture
