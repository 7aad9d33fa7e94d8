// GpuSet: the shared encoder's GPU resources: (NV12 mode) a converter at the program size and
// three staging slots that each hold one frame's planes, or (BGRA mode) three slots of the whole
// picture. Sessions borrow a set from GpuSetCache, so a restarted encoder reuses it.
// Threads: Stage on "render-clock" under the session's GPU lock; AttachReader, Read and
// DetachReader on the session's video feed thread, Read under its map lock; Free on the
// supervisor once no Read can start (the session's closed flag, checked under the map lock).
// An interface so the session's threading is tested with a CPU set; GlGpuSet is the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenic::platform::gl {
class GlTexture;
}

namespace brenic::engine::output::ffmpeg {

class GpuSet {
 public:
  static constexpr int kSlots = 3;
  enum class ReadResult { Ok, Busy, Empty };

  GpuSet(int width, int height, bool nv12) : width_(width), height_(height), nv12_(nv12) {}
  virtual ~GpuSet() = default;
  GpuSet(const GpuSet&) = delete;
  GpuSet& operator=(const GpuSet&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Nv12() const { return nv12_; }
  // Bytes of one raw frame as the encoder reads it: W×H×3/2 (NV12) or W×H×4 (BGRA).
  size_t FrameBytes() const {
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    return nv12_ ? pixels * 3 / 2 : pixels * 4;
  }

  // Converts (NV12) and copies the program picture into slot 0..2. Never waits for the GPU.
  virtual void Stage(int slot, const platform::gl::GlTexture& program) = 0;
  // Copies slot into dst (FrameBytes): Busy while its copy has not completed within wait_ns,
  // Empty when nothing was staged into it.
  virtual ReadResult Read(int slot, std::span<uint8_t> dst, uint64_t wait_ns) = 0;
  // The reading thread's context, bound at its start and released at its end.
  virtual void AttachReader() {}
  virtual void DetachReader() noexcept {}
  // Releases the GPU objects; failures are ignored. Repeatable.
  virtual void Free() noexcept = 0;

 private:
  const int width_;
  const int height_;
  const bool nv12_;
};

}  // namespace brenic::engine::output::ffmpeg
