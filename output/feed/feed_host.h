// FeedHost: what a PreviewFeed shares with its streams: the device, the ffmpeg path, the encoder
// choice, the log, the timings and the two event handlers. Every stream co-owns it, so a stream
// thread that outlives a bounded join never reaches a freed feed. Device and log belong to the
// engine and outlive the feed.
// Handlers are set by the owner before the first Start and called on the raising thread (reader,
// supervisor, or the caller of Start/Stop), never under a lock of the feed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/encoder/probe_result.h"
#include "output/encoder/rolling_log.h"
#include "output/encoder/video_encoder_settings.h"
#include "output/feed/feed_timings.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::render {
class GpuDevice;
}

namespace brenic::engine::output {

struct FeedHost {
  using ProbeResultsProvider = std::function<std::vector<ffmpeg::ProbeResult>()>;
  using VideoSettingsProvider = std::function<VideoEncoderSettings()>;
  // (stream index, packet or null for "reset this stream", key frame)
  using FrameHandler = std::function<void(int32_t stream, std::shared_ptr<const std::vector<uint8_t>> packet, bool key)>;
  using ConfigChangedHandler = std::function<void()>;
  // (stream index, the pause before the next run in ms): tests watch the backoff with it.
  using BackoffObserver = std::function<void(int32_t stream, int64_t wait_ms)>;

  FeedHost(render::GpuDevice& device, std::string ffmpeg_path, ProbeResultsProvider probe,
           VideoSettingsProvider settings, ffmpeg::RollingLog& log, FeedTimings timings)
      : Device(device), Ffmpeg(std::move(ffmpeg_path)), Probe(std::move(probe)), Settings(std::move(settings)),
        Log(log), Timings(timings) {}

  void RaiseFrame(int32_t stream, std::shared_ptr<const std::vector<uint8_t>> packet, bool key) const {
    if (auto handler = Frame.Load(); handler && *handler) (*handler)(stream, std::move(packet), key);
  }
  void RaiseConfigChanged() const {
    if (auto handler = ConfigChanged.Load(); handler && *handler) (*handler)();
  }

  render::GpuDevice& Device;
  const std::string Ffmpeg;
  const ProbeResultsProvider Probe;
  const VideoSettingsProvider Settings;
  ffmpeg::RollingLog& Log;
  const FeedTimings Timings;
  platform::SharedSlot<FrameHandler> Frame;
  platform::SharedSlot<ConfigChangedHandler> ConfigChanged;
  platform::SharedSlot<BackoffObserver> Backoff;
};

}  // namespace brenic::engine::output
