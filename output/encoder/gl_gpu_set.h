// GlGpuSet: the GpuSet on the engine's GPU device. NV12 mode: an Nv12Converter at the program
// size and per slot two StagingBuffers (luma W × H bytes, chroma W × H/2 bytes); BGRA mode: one
// StagingBuffer of 4W × H bytes per slot. Made through the device's loader (the supervisor has no
// context); the converter makes its framebuffers on "render-clock" at its first Convert. The
// reading thread binds a context of its own ("ffmpeg-video-feed") between AttachReader and
// DetachReader. Threads as GpuSet.
#pragma once

#include <array>
#include <memory>

#include "output/encoder/gpu_set.h"

namespace brenic::platform::gl {
class GpuContext;
class StagingBuffer;
}  // namespace brenic::platform::gl

namespace brenic::engine::render {
class GpuDevice;
class Nv12Converter;
}  // namespace brenic::engine::render

namespace brenic::engine::output::ffmpeg {

class GlGpuSet final : public GpuSet {
 public:
  // Throws GpuError. The device must outlive the set.
  GlGpuSet(render::GpuDevice& device, int width, int height, bool nv12);
  ~GlGpuSet() override;

  void Stage(int slot, const platform::gl::GlTexture& program) override;
  ReadResult Read(int slot, std::span<uint8_t> dst, uint64_t wait_ns) override;
  void AttachReader() override;
  void DetachReader() noexcept override;
  void Free() noexcept override;

 private:
  struct Slot {
    std::unique_ptr<platform::gl::StagingBuffer> picture;  // luma (NV12) or BGRA
    std::unique_ptr<platform::gl::StagingBuffer> chroma;   // NV12 only
  };
  render::GpuDevice& device_;
  std::unique_ptr<render::Nv12Converter> converter_;  // NV12 only
  std::array<Slot, kSlots> slots_;
  std::shared_ptr<platform::gl::GpuContext> reader_;  // the reading thread's own context
};

}  // namespace brenic::engine::output::ffmpeg
