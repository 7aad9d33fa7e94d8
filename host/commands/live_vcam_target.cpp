/*
 * Keeps at most one virtual camera writer for the live engine. EnsureWriter makes it on demand;
 * StopWriter or the destructor tears it down. The writer pointer and its change subscription live
 * under mu_. Writer() returns a shared_ptr copy, so SetEnabled and WriterStatus work on the writer
 * outside the lock and find nothing once it is stopped. StopWriter takes both out and clears the
 * video engine's tap under the lock, then unsubscribes and disposes outside it.
 */
#include "host/commands/live_vcam_target.h"

#include <stdexcept>
#include <utility>

#include "host/live_engine.h"
#include "output/manager/output_manager.h"
#include "output/vcam/virtual_cam_output.h"
#include "render/video_engine.h"

namespace brenic::engine::host {

LiveVcamTarget::LiveVcamTarget(LiveEngine& engine) : engine_(engine) {}

LiveVcamTarget::~LiveVcamTarget() { StopWriter(); }

std::shared_ptr<output::VirtualCamOutput> LiveVcamTarget::Writer() {
  std::lock_guard lock(mu_);
  return writer_;
}

void LiveVcamTarget::EnsureWriter() {
  std::lock_guard lock(mu_);
  if (writer_) return;
  // A writer made now would outlive the video engine it taps.
  if (engine_.Stopping()) throw std::runtime_error("engine stopped");
  const EngineSetup& setup = engine_.Setup();
  LiveEngine* engine = &engine_;
  // The log getter looks up the output manager on each call and gives nullptr while there is none,
  // so the writer can be made before any output exists.
  auto writer = std::make_shared<output::VirtualCamOutput>(
      engine_.Device(), setup.Width, setup.Height, setup.Fps.Value(), [engine]() -> output::ffmpeg::RollingLog* {
        auto* outputs = engine->OutputsIfAny();
        return outputs ? outputs->Log().get() : nullptr;
      });
  subscription_ = writer->SubscribeChanged([engine] { engine->Raise({"vcam"}); });
  engine_.Video().VirtualCamTap.Store(std::make_shared<const render::VideoEngine::TextureTap>(
      [writer](const platform::gl::GlTexture& texture, int64_t due) { writer->Tap(texture, due); }));
  // Stored last, after the tap is installed and still under the lock, so a concurrent EnsureWriter
  // waits and then returns on this writer instead of making a second one.
  writer_ = std::move(writer);
}

void LiveVcamTarget::SetEnabled(bool on) {
  if (const auto writer = Writer()) writer->Enabled(on);
}

std::optional<boost::json::object> LiveVcamTarget::WriterStatus() {
  if (const auto writer = Writer()) return writer->Status();
  return std::nullopt;
}

void LiveVcamTarget::StopWriter() {
  std::shared_ptr<output::VirtualCamOutput> writer;
  int subscription;
  {
    std::lock_guard lock(mu_);
    writer = std::move(writer_);
    writer_ = nullptr;
    subscription = std::exchange(subscription_, -1);
    if (writer) engine_.Video().VirtualCamTap.Store(nullptr);
  }
  if (!writer) return;
  try {
    writer->UnsubscribeChanged(subscription);
    writer->Dispose();
  } catch (...) {
    // Stop never throws; the writer's destructor disposes again.
  }
}

void LiveVcamTarget::Raise(const std::vector<std::string>& keys) { engine_.Raise(keys); }

}  // namespace brenic::engine::host
