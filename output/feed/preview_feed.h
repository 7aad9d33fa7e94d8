// PreviewFeed: the program ("pgm", stream 0) and preview ("pvw", stream 1) feeds for control
// clients, each a FeedStream with its own encoder. The host creates it on first use, sets the
// canvas rate and source sizes and the handlers, and routes the render thread's taps to Tap.
//
// Threads: Start, Stop, Dispose run on command threads, possibly at once: one control mutex
// serialises them whole (a stream replaced or stopped is disposed before another Start of it can
// begin), so no encoder is ever left without an owner. Tap runs on the render thread and never
// takes that mutex: it reads the stream through a SharedSlot (the shared_ptr keeps a stream that
// is being disposed alive). Status, Config, Any: any thread. Events are raised on the caller of
// Start/Stop, the supervisors and the readers, never under a lock of the feed.
// The device and the log outlive the feed; handlers and sizes are set before the first Start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "output/feed/feed_host.h"
#include "output/feed/feed_params.h"
#include "output/feed/feed_stream.h"
#include "platform/base/shared_slot.h"

namespace brenic::engine::output {

class PreviewFeed {
 public:
  using PreviewActiveHandler = std::function<void(bool active)>;

  PreviewFeed(render::GpuDevice& device, std::string ffmpeg_path, FeedHost::ProbeResultsProvider probe,
              FeedHost::VideoSettingsProvider settings, ffmpeg::RollingLog& log, FeedTimings timings = {});
  ~PreviewFeed();
  PreviewFeed(const PreviewFeed&) = delete;
  PreviewFeed& operator=(const PreviewFeed&) = delete;

  void SetFrameHandler(FeedHost::FrameHandler handler) { host_->Frame.Emplace(std::move(handler)); }
  void SetConfigChangedHandler(FeedHost::ConfigChangedHandler handler) {
    host_->ConfigChanged.Emplace(std::move(handler));
  }
  void SetBackoffObserver(FeedHost::BackoffObserver observer) { host_->Backoff.Emplace(std::move(observer)); }
  void SetPreviewActive(PreviewActiveHandler handler) { preview_active_.Emplace(std::move(handler)); }
  void SetEngineFps(double fps);
  void SetProgramSize(int32_t width, int32_t height);
  void SetPreviewSize(int32_t width, int32_t height);

  // Starts or replaces stream 0 or 1 (throws std::out_of_range for another index). Width and
  // height are limited to the preview size for stream 1 and rounded down to even; equal params
  // keep the running stream and raise nothing.
  void Start(int32_t stream, FeedParams requested);
  // A stream that does not exist is ignored.
  void Stop(int32_t stream);
  bool Any() const;
  // {"active", "streams": [status of each existing stream, stream 0 first]}
  boost::json::object Status() const;
  // {"streams": [configuration of each existing stream]}
  boost::json::object Config() const;
  void Changed() { host_->RaiseConfigChanged(); }
  void Dispose();

  // Render thread: the picture of stream 0 or 1 at the tick's due time.
  void Tap(int32_t stream, const platform::gl::GlTexture& picture, int64_t due);
  std::shared_ptr<FeedStream> Stream(int32_t stream) const;

  static std::vector<std::string> Args(const std::string& encoder, const FeedParams& params);

 private:
  struct Sizes {
    double EngineFps = 30;
    int32_t ProgramW = 0, ProgramH = 0, PreviewW = 0, PreviewH = 0;
  };

  std::shared_ptr<FeedStream> Exchange(int32_t stream, std::shared_ptr<FeedStream> value);

  const std::shared_ptr<FeedHost> host_;
  std::mutex control_mu_;  // Start, Stop, Dispose, whole
  mutable std::mutex table_mu_;  // the feed lock: short holds only, the render thread's too
  std::array<std::shared_ptr<FeedStream>, 2> streams_;  // guarded by table_mu_
  platform::SharedSlot<Sizes> sizes_;
  platform::SharedSlot<PreviewActiveHandler> preview_active_;
};

}  // namespace brenic::engine::output
