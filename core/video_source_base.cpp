/*
 * Keeps the shared part of a video input: the format under a mutex, the state and the last arrival
 * as atomics, and the last error in a shared slot. The producer reports through SetState,
 * NoteArrival and ChangeFormat, and these also bump the SourceStats counters that the ring holds
 * too.
 */
#include "core/video_source_base.h"

#include <utility>

#include "core/mono_clock.h"

namespace brenic::engine {

VideoSourceBase::VideoSourceBase(std::string name, int32_t slots)
    : name_(std::move(name)),
      stats_(std::make_shared<SourceStats>()),
      ring_(std::make_shared<FrameRing>(slots, stats_)) {}

VideoFormat VideoSourceBase::Format() const {
  std::lock_guard lock(format_mu_);
  return format_;
}

std::optional<std::string> VideoSourceBase::LastError() const {
  const std::shared_ptr<const std::string> error = last_error_.Load();
  if (error == nullptr) return std::nullopt;
  // The text is copied out, so it stays valid after a later Emplace or ClearLastError.
  return *error;
}

void VideoSourceBase::Dispose() {
  Stop();
  ring_->Dispose();
}

void VideoSourceBase::SetState(SourceState state, std::optional<std::string> error) {
  if (error.has_value()) {
    last_error_.Emplace(std::move(*error));
    stats_->Errors.fetch_add(1, std::memory_order_relaxed);
  }
  if (state != SourceState::Connected) last_arrival_.store(0, std::memory_order_relaxed);
  // exchange: of two threads leaving Connected at once, only one sees it and counts.
  const SourceState old = state_.exchange(state, std::memory_order_acq_rel);
  if (old == SourceState::Connected &&
      (state == SourceState::Disconnected || state == SourceState::Error)) {
    stats_->Disconnects.fetch_add(1, std::memory_order_relaxed);
  }
}

void VideoSourceBase::NoteArrival(int64_t arrival, Rational fps) {
  const int64_t last = last_arrival_.exchange(arrival, std::memory_order_relaxed);
  // A zero here means the first frame since a non-Connected state, so there is no interval to
  // record.
  if (last == 0) return;
  const double interval = MonoClock::ToMs(arrival - last);
  stats_->Arrival.Add(interval);
  // With a 33.3 ms period, the threshold is 50 ms.
  if (interval > 1.5 * fps.PeriodMs()) stats_->Late.fetch_add(1, std::memory_order_relaxed);
}

void VideoSourceBase::ChangeFormat(const VideoFormat& format) {
  format.CheckSize();
  std::lock_guard lock(format_mu_);
  // Width 0 marks the initial all-zero format, so the first real format is never counted as a
  // change.
  if (format_.Width != 0 && !(format == format_)) {
    stats_->FormatChanges.fetch_add(1, std::memory_order_relaxed);
  }
  format_ = format;
}

}  // namespace brenic::engine
