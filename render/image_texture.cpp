/*
 * Validates the picture, then creates, fills and finishes an immutable texture inside the device's
 * context call. The texture is moved out only after glFinish, so the caller never holds an
 * unfinished texture.
 */
#include "render/image_texture.h"

#include <stdexcept>

#include "render/image_file.h"
#include "render/text_overlay.h"

namespace brenic::engine::render {

platform::gl::GlTexture MakeImageTexture(GpuDevice& device, std::span<const std::byte> bgra, int32_t width,
                                         int32_t height, std::mutex* between_frames) {
  if (width < 1 || height < 1 || width > ImageFile::kMaxSide || height > ImageFile::kMaxSide) {
    throw std::invalid_argument("picture size out of range 1.." + std::to_string(ImageFile::kMaxSide));
  }
  // Compared in 64 bits, so width x height x 4 cannot overflow.
  if (bgra.size() != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4) {
    throw std::invalid_argument("picture bytes do not match width x height x 4");
  }
  platform::gl::GlTexture texture;
  device.RunWithContext([&] {
    std::unique_lock<std::mutex> frames;
    // Taken inside the job, so the lock is held on whichever thread runs it and never while
    // waiting for the loader.
    if (between_frames) frames = std::unique_lock(*between_frames);
    platform::gl::GlTexture made = TextOverlay::CreateTexture(width, height);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // Reset because other uploaders on the thread share this state; the bytes are then read
    // tightly packed from client memory.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    made.Upload(GL_RGBA, bgra.data());
    // Inline on a drawing thread the loader's finish does not happen: another context samples it.
    glFinish();
    texture = std::move(made);
  });
  return texture;
}

}  // namespace brenic::engine::render
