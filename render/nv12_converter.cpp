/*
 * Converts an RGBA texture into the two NV12 planes on the GPU. The constructor makes an R8 luma
 * texture and a half-size RG8 chroma texture, and fetches two programs built for this exact size.
 * Each Convert then draws one pass into each plane. The framebuffers are made lazily by the first
 * Convert, on the render thread. Dispose releases everything, and the destructor calls it.
 */
#include "render/nv12_converter.h"

#include <stdexcept>
#include <string>

#include "platform/gl/gpu_error.h"
#include "render/shader_texts.h"

namespace brenic::engine::render {

Nv12Converter::Nv12Converter(GpuDevice& device, int width, int height) : width_(width), height_(height) {
  // Below 2 on either side, width / 2 or height / 2 would be 0 and the chroma plane would be
  // empty.
  if (width < 2 || height < 2) {
    throw platform::gl::GpuError("Nv12Converter failed: size " + std::to_string(width) + "x" +
                                 std::to_string(height) + " has no chroma plane");
  }
  device.RunWithContext([&] {
    luma_ = platform::gl::GlTexture(GL_R8, width, height);
    // Odd sizes round down: a picture 1921 wide gets 960 chroma columns.
    chroma_ = platform::gl::GlTexture(GL_RG8, width / 2, height / 2);
    // The size is compiled into the shaders, so the cache key must carry it too: 1920x1080 gives
    // the keys "nv12.glsl:PSY:1920x1080" and "nv12.glsl:PSUV:1920x1080".
    const std::string prefix = "const ivec2 SIZE = ivec2(" + std::to_string(width) + ", " + std::to_string(height) + ");\n";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    auto build = [&](const char* entry) {
      return device.Programs().Get(std::string("nv12.glsl:") + entry + ":" + size, [&] {
        return platform::gl::GlProgram::Build("nv12.glsl", Nv12Glsl(), prefix, "VS", entry);
      });
    };
    luma_program_ = build("PSY");
    chroma_program_ = build("PSUV");
  });
}

void Nv12Converter::Convert(const platform::gl::GlTexture& source) {
  if (source.Width() < width_ || source.Height() < height_) {
    throw std::invalid_argument("Nv12Converter: source " + std::to_string(source.Width()) + "x" +
                                std::to_string(source.Height()) + " is smaller than " + std::to_string(width_) +
                                "x" + std::to_string(height_));
  }
  if (!luma_fbo_) {
    luma_fbo_ = platform::gl::GlFramebuffer(luma_);
    chroma_fbo_ = platform::gl::GlFramebuffer(chroma_);
  }
  glDisable(GL_BLEND);
  glBindTextureUnit(0, source.Name());
  glBindSampler(0, 0);  // texelFetch only
  luma_fbo_.Bind();
  glUseProgram(luma_program_->Name());
  // Four strip vertices make one quad over the whole plane in each pass.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  chroma_fbo_.Bind();
  glUseProgram(chroma_program_->Name());
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Unbinds the source and the plane framebuffer so that later drawing does not land in the
  // planes.
  glBindTextureUnit(0, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void Nv12Converter::Dispose() {
  luma_fbo_.Reset();
  chroma_fbo_.Reset();
  luma_.Reset();
  chroma_.Reset();
  luma_program_.reset();
  chroma_program_.reset();
}

}  // namespace brenic::engine::render
