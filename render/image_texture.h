// MakeImageTexture: an immutable picture texture (logo, key background) made from premultiplied
// BGRA bytes on the calling thread: inline when the thread holds a context of the device, else as
// a "gpu-loader" job that the caller waits for. The texture is complete for every context of the
// group when this returns (the job finishes). RGBA8 with red and blue swizzled, as for text.
// Throws std::invalid_argument before any GL call when the bytes are not width x height x 4 or a
// side is outside 1..ImageFile::kMaxSide, and GpuError when GL refuses. Any thread but
// "render-clock" (it may wait for the loader).
// between_frames: when given, held around the creation, upload and finish only, on whichever
// thread does them, so a holder of that lock never waits for loader jobs queued before this one.
// Its holders must never wait for the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

platform::gl::GlTexture MakeImageTexture(GpuDevice& device, std::span<const std::byte> bgra, int32_t width,
                                         int32_t height, std::mutex* between_frames = nullptr);

}  // namespace brenic::engine::render
