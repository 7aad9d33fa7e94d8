// VideoSourceBase: the common base of most video inputs. It owns the input's FrameRing and
// SourceStats (both shared with consumers) and keeps the state, last error, arrival timing and
// current format.
//
// Threads: the producer calls SetState, NoteArrival, ChangeFormat and the ring's write side; Stop
// on a command thread may call SetState too. Any thread reads the getters.
//
// Lifetime: Dispose stops (virtual Stop) and then disposes the ring, so a derived source's thread
// has ended before the buffers go. The base destructor cannot do that (the derived part is gone
// by then), so every derived destructor calls its own Stop, which must be idempotent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/frame_ring.h"
#include "core/rational.h"
#include "core/source_state.h"
#include "core/source_stats.h"
#include "core/video_format.h"
#include "core/video_source.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine {

class VideoSourceBase : public IVideoSource {
 public:
  VideoSourceBase(const VideoSourceBase&) = delete;
  VideoSourceBase& operator=(const VideoSourceBase&) = delete;

  std::string Name() const final { return name_; }
  VideoFormat Format() const final;
  SourceState State() const final { return state_.load(std::memory_order_acquire); }
  std::optional<std::string> LastError() const final;
  std::shared_ptr<FrameRing> Ring() const final { return ring_; }
  std::shared_ptr<SourceStats> Stats() const final { return stats_; }

  // Stop, then dispose the ring. Overrides release their own resources and call this.
  void Dispose() override;

 protected:
  // slots: the ring's size (sources pass 4; see FrameRing for the minimum).
  VideoSourceBase(std::string name, int32_t slots);

  // Counts a disconnect when leaving Connected for Disconnected or Error (once, even when the
  // producer and a stopping thread race); a non-null error becomes LastError and counts an error;
  // any state but Connected forgets the last arrival, so a reconnection never counts late.
  void SetState(SourceState state, std::optional<std::string> error = std::nullopt);
  // Forgets the last error (a web page that loads after a failed load); the state stays.
  void ClearLastError() { last_error_.Reset(); }
  // Producer, once per finished frame right after EndWrite, with the same arrival (counter ticks)
  // and the nominal rate: adds the interval to Stats().Arrival, counts it late above 1.5 periods.
  void NoteArrival(int64_t arrival, Rational fps);
  // Producer, before writing frames of a new format. Counts a change when a format was known and
  // any field differs. Throws (and changes nothing) for a format that VideoFormat::CheckSize
  // refuses; the producer records that as its Error state.
  void ChangeFormat(const VideoFormat& format);

 private:
  const std::string name_;
  platform::SharedSlot<std::string> last_error_;
  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<FrameRing> ring_;
  std::atomic<int64_t> last_arrival_{0};  // counter ticks, 0 when none; producer and SetState
  std::atomic<SourceState> state_{SourceState::Stopped};
  mutable std::mutex format_mu_;
  VideoFormat format_;  // guarded by format_mu_
};

}  // namespace brenic::engine
