#include "output/encoder/gl_gpu_set.h"

#include <epoxy/gl.h>

#include "platform/gl/gpu_context.h"
#include "platform/gl/staging_buffer.h"
#include "render/gpu_device.h"
#include "render/nv12_converter.h"

namespace brenic::engine::output::ffmpeg {

namespace gl = platform::gl;

GlGpuSet::GlGpuSet(render::GpuDevice& device, int width, int height, bool nv12)
    : GpuSet(width, height, nv12), device_(device) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  device_.RunWithContext([&] {
    if (nv12) converter_ = std::make_unique<render::Nv12Converter>(device_, width, height);
    for (Slot& slot : slots_) {
      slot.picture = std::make_unique<gl::StagingBuffer>(nv12 ? pixels : pixels * 4);
      if (nv12) slot.chroma = std::make_unique<gl::StagingBuffer>(pixels / 2);
    }
  });
}

GlGpuSet::~GlGpuSet() { Free(); }

void GlGpuSet::Stage(int slot, const gl::GlTexture& program) {
  Slot& s = slots_.at(static_cast<size_t>(slot));
  if (converter_) {
    converter_->Convert(program);
    s.picture->CopyFrom(converter_->Luma(), GL_RED, Width(), Height());
    s.chroma->CopyFrom(converter_->Chroma(), GL_RG, converter_->ChromaWidth(), converter_->ChromaHeight());
  } else {
    s.picture->CopyFrom(program, GL_BGRA, Width(), Height());
  }
}

GpuSet::ReadResult GlGpuSet::Read(int slot, std::span<uint8_t> dst, uint64_t wait_ns) {
  Slot& s = slots_.at(static_cast<size_t>(slot));
  const size_t w = static_cast<size_t>(Width());
  const size_t h = static_cast<size_t>(Height());
  if (dst.size() < FrameBytes()) throw std::invalid_argument("readback buffer too small");
  auto map = [](gl::StagingBuffer::ReadResult r) {
    return r == gl::StagingBuffer::ReadResult::Ok     ? ReadResult::Ok
           : r == gl::StagingBuffer::ReadResult::Busy ? ReadResult::Busy
                                                      : ReadResult::Empty;
  };
  if (!Nv12()) return map(s.picture->TryRead(dst.data(), 4 * w, h, wait_ns));
  const ReadResult luma = map(s.picture->TryRead(dst.data(), w, h, wait_ns));
  if (luma != ReadResult::Ok) return luma;
  // Both planes were fenced by one Stage; the chroma fence is signalled by now or very soon.
  return map(s.chroma->TryRead(dst.data() + w * h, w, h / 2, wait_ns));
}

void GlGpuSet::AttachReader() {
  reader_ = device_.CreateContext("ffmpeg-video-feed");
  reader_->MakeCurrent();
}

void GlGpuSet::DetachReader() noexcept {
  if (reader_) reader_->Release();
  reader_.reset();
}

void GlGpuSet::Free() noexcept {
  try {
    // Buffers and textures of the share group may be deleted from any thread (queued to the
    // loader when this one has no context).
    for (Slot& slot : slots_) {
      slot.picture.reset();
      slot.chroma.reset();
    }
    if (converter_) converter_->Dispose();
    converter_.reset();
  } catch (...) {
  }
}

}  // namespace brenic::engine::output::ffmpeg
