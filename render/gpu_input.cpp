/*
 * Uploads CPU video frames into GL textures of one GpuDevice and, for YUV layouts, converts them
 * to RGBA with a shader. Prepare checks that a context of the device is current and rebuilds the
 * plane textures through Recreate when size or layout changes. CopyPlane then moves each plane
 * either through a mapped pixel-unpack buffer (UploadMode::Map) or straight from memory, repacking
 * rows that GL cannot address by pitch. Upload keeps the converted picture in its own texture and
 * framebuffer, while UploadInto draws into a caller's framebuffer. After a rebuild, every call
 * must come on the context that built the objects.
 */
#include "render/gpu_input.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/gl/gpu_error.h"

namespace brenic::engine::render {

namespace {

using platform::gl::GlBuffer;
using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;
using platform::gl::GpuContext;
using platform::gl::GpuError;

// Values outside the four are laid out as Bgra, as VideoFormat sizes them.
PixelFormat Layout(PixelFormat pixel) {
  switch (pixel) {
    case PixelFormat::Nv12:
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy: return pixel;
    default: return PixelFormat::Bgra;
  }
}

struct PlaneShape {
  GLenum internal, format;
  int texel_bytes, width, height;
  int64_t offset, pitch;
};

// The planes of a w x h frame; returns their count.
int Shapes(PixelFormat pixel, int w, int h, PlaneShape (&out)[2]) {
  const int64_t w64 = w;
  switch (Layout(pixel)) {
    // NV12 at 1920x1080 gives luma R8 1920x1080 at offset 0 and interleaved chroma RG8 960x540 at
    // offset 2073600, both with a pitch of 1920 bytes.
    case PixelFormat::Nv12:
      out[0] = {GL_R8, GL_RED, 1, w, h, 0, w64};
      out[1] = {GL_RG8, GL_RG, 2, w / 2, h / 2, w64 * h, w64};
      return 2;
    case PixelFormat::Yuy2:
    // Packed 4:2:2 stores two pixels in four bytes, so one RGBA8 texel holds a pixel pair: width
    // 1920 gives 960 texels and a pitch of 3840.
    case PixelFormat::Uyvy: out[0] = {GL_RGBA8, GL_RGBA, 4, w / 2, h, 0, w64 * 2}; return 1;
    default: out[0] = {GL_RGBA8, GL_RGBA, 4, w, h, 0, w64 * 4}; return 1;
  }
}

void SubImage(const GlTexture& texture, GLenum format, GLint row_length, const void* pixels) {
  // Unpack state is the context's and other uploaders on this thread share it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Row length counts texels, and 0 means rows are packed tightly at the texture width. Alignment
  // 1 allows rows of any byte count and is left at 1. Row length is reset so later uploads on this
  // context start from tight rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  glTextureSubImage2D(texture.Name(), 0, 0, 0, texture.Width(), texture.Height(), format, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

}  // namespace

GpuInput::GpuInput(GpuDevice& device, UploadMode mode) : device_(device), mode_(mode) {}

bool GpuInput::Upload(const FrameView& frame, const Shaders& shaders, DrawCB& scratch) {
  // Prepare has already copied the planes. BGRA needs no pass, because its plane texture serves as
  // the picture.
  const bool rebuilt = Prepare(frame, true);
  if (Layout(format_.Pixel) != PixelFormat::Bgra) {
    picture_fbo_.Bind();
    Convert(shaders, scratch, Program(shaders), 0.0f);
  }
  has_picture_ = true;
  uploads_.fetch_add(1, std::memory_order_relaxed);
  return rebuilt;
}

bool GpuInput::UploadInto(const FrameView& frame, const Shaders& shaders, DrawCB& scratch,
                          const UploadTarget& target) {
  // The target must exist and match the frame size exactly. Nothing is created or copied until
  // this check passes.
  if (!target.Framebuffer || !*target.Framebuffer || target.Texture == 0 || target.Width != frame.Format.Width ||
      target.Height != frame.Format.Height) {
    throw std::invalid_argument("GpuInput: the upload target is not a " + std::to_string(frame.Format.Width) + "x" +
                                std::to_string(frame.Format.Height) + " framebuffer");
  }
  const bool rebuilt = Prepare(frame, false);
  target.Framebuffer->Bind();
  // The viewport is set to the frame size, which the check above made equal to the target's size.
  glViewport(0, 0, format_.Width, format_.Height);
  Convert(shaders, scratch, Program(shaders), 1.0f);
  // Unbinds the draw framebuffer so the caller's next draw does not land in the target.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  has_picture_ = true;
  uploads_.fetch_add(1, std::memory_order_relaxed);
  return rebuilt;
}

const GlTexture& GpuInput::Picture() const {
  // For BGRA, the swizzled plane texture is itself the picture; for YUV, the converted texture is.
  return Layout(format_.Pixel) == PixelFormat::Bgra ? planes_[0].texture : picture_;
}

bool GpuInput::Prepare(const FrameView& frame, bool with_picture) {
  GpuContext* context = GpuContext::Current();
  // Objects are made on the current context, so a thread without a context of this device is
  // refused before anything is allocated.
  if (!context || context->Group() != device_.Device().Id()) {
    throw GpuError("GpuInput failed: no context of the device is current on this thread");
  }
  if (!frame.Data) throw std::invalid_argument("GpuInput: empty frame");
  const VideoFormat& f = frame.Format;
  const bool yuv = Layout(f.Pixel) != PixelFormat::Bgra;
  // Every non-YUV format lays out as Bgra, so switching between two such formats of the same size
  // keeps the textures. The last term rebuilds when Upload needs a picture texture that textures
  // built by UploadInto lack.
  const bool rebuild = f.Width != format_.Width || f.Height != format_.Height ||
                       Layout(f.Pixel) != Layout(format_.Pixel) || !planes_[0].texture ||
                       (with_picture && yuv && !picture_);
  // format_ is updated even without a rebuild, so changes to Matrix and FullRange reach Convert.
  format_ = f;
  if (rebuild) Recreate(f, with_picture && yuv);
  // Framebuffer objects are not shared between GL contexts, so the objects are used only on the
  // context that made them. The check runs in debug builds only.
  assert(builder_.lock().get() == context && "GpuInput used on a context other than the one that built it");
  for (int i = 0; i < plane_count_; ++i) CopyPlane(planes_[i], frame.Data);
  return rebuild;
}

void GpuInput::Recreate(const VideoFormat& format, bool with_picture) {
  DisposeTextures();
  recreates_.fetch_add(1, std::memory_order_relaxed);
  has_picture_ = false;
  // Remembers the building context for the check in Prepare.
  builder_ = GpuContext::Current()->weak_from_this();

  // Built aside and kept only when every object exists, so a failure leaves nothing behind.
  PlaneShape shapes[2];
  const int count = Shapes(format.Pixel, format.Width, format.Height, shapes);
  Plane planes[2];
  size_t repack = 0;
  // Map mode gives each plane its own stream buffer of tight rows. Direct mode needs a repack
  // buffer only where the pitch is not a whole number of texels, sized for the largest such plane.
  // YUY2 at width 1917 has pitch 3834, which is not divisible by 4, so 3832 bytes per row are
  // reserved.
  for (int i = 0; i < count; ++i) {
    const PlaneShape& s = shapes[i];
    Plane& p = planes[i];
    p.texture = GlTexture(s.internal, s.width, s.height);
    p.format = s.format;
    p.texel_bytes = s.texel_bytes;
    p.offset = s.offset;
    p.pitch = s.pitch;
    p.row_bytes = static_cast<int64_t>(s.width) * s.texel_bytes;
    p.rows = s.height;
    const size_t bytes = static_cast<size_t>(p.row_bytes) * static_cast<size_t>(p.rows);
    if (mode_ == UploadMode::Map) {
      p.unpack = GlBuffer(bytes, GL_STREAM_DRAW);
    } else if (p.pitch % p.texel_bytes != 0) {
      repack = std::max(repack, bytes);
    }
  }
  if (Layout(format.Pixel) == PixelFormat::Bgra) {
    // The bytes arrive as B,G,R,A but are uploaded as GL_RGBA. Swapping the red and blue swizzles
    // makes sampling return true red in the red channel.
    glTextureParameteri(planes[0].texture.Name(), GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    glTextureParameteri(planes[0].texture.Name(), GL_TEXTURE_SWIZZLE_B, GL_RED);
  }
  GlTexture picture;
  GlFramebuffer fbo;
  if (with_picture) {
    picture = GlTexture(GL_RGBA8, format.Width, format.Height);
    fbo = GlFramebuffer(picture);
  }
  repack_.resize(repack);

  // The new objects are committed only here. If a constructor above threw, DisposeTextures has
  // already emptied planes_, so the next Prepare rebuilds.
  for (int i = 0; i < count; ++i) planes_[i] = std::move(planes[i]);
  plane_count_ = count;
  picture_ = std::move(picture);
  picture_fbo_ = std::move(fbo);
}

void GpuInput::CopyPlane(Plane& plane, const uint8_t* frame) {
  // Source rows start at the plane's offset and lie pitch bytes apart; only row_bytes of each row
  // are copied.
  const uint8_t* src = frame + plane.offset;
  const size_t row_bytes = static_cast<size_t>(plane.row_bytes);
  const size_t rows = static_cast<size_t>(plane.rows);
  if (mode_ == UploadMode::Map) {
    auto* dst = static_cast<uint8_t*>(plane.unpack.MapDiscard());
    // The mapped buffer holds tight rows of row_bytes, so when the pitch equals row_bytes a single
    // memcpy copies the whole plane.
    if (plane.pitch == plane.row_bytes) {
      std::memcpy(dst, src, row_bytes * rows);
    } else {
      for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * row_bytes, src + r * plane.pitch, row_bytes);
    }
    plane.unpack.Unmap();
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, plane.unpack.Name());
    // With the buffer bound, the null pointer means offset 0 into that buffer.
    SubImage(plane.texture, plane.format, 0, nullptr);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    return;
  }
  // A bound unpack buffer would turn the pointer into an offset.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  if (plane.pitch % plane.texel_bytes == 0) {
    // Passing the pitch in texels as row length lets GL skip the padding itself: a BGRA pitch of
    // 7680 gives a row length of 1920.
    SubImage(plane.texture, plane.format, static_cast<GLint>(plane.pitch / plane.texel_bytes), src);
    return;
  }
  // An odd width: GL counts rows in texels and this row is not a whole number of them.
  for (size_t r = 0; r < rows; ++r) std::memcpy(repack_.data() + r * row_bytes, src + r * plane.pitch, row_bytes);
  SubImage(plane.texture, plane.format, 0, repack_.data());
}

void GpuInput::Convert(const Shaders& shaders, DrawCB& cb, GLuint program, float opacity) const {
  // The caller's last draw may have left premultiplied blending on.
  Shaders::SetOpaque();
  // cb is reset whole so that no field from an earlier draw carries over; prm[0] carries the
  // opacity argument.
  cb = DrawCB{};
  cb.prm[0] = opacity;
  Shaders::Matrix(format_.Matrix, format_.FullRange, cb);
  // Single-plane layouts bind 0 as the second texture.
  shaders.Draw(program, cb, planes_[0].texture.Name(), plane_count_ > 1 ? planes_[1].texture.Name() : 0);
  // Both texture units the draw used are unbound, so the plane textures are not left bound for the
  // caller.
  glBindTextureUnit(0, 0);
  glBindTextureUnit(1, 0);
}

GLuint GpuInput::Program(const Shaders& shaders) const {
  switch (Layout(format_.Pixel)) {
    case PixelFormat::Nv12: return shaders.PSNV12();
    case PixelFormat::Yuy2: return shaders.PSYUY2();
    case PixelFormat::Uyvy: return shaders.PSUYVY();
    // Every non-YUV layout uses the plain texture shader.
    default: return shaders.PSTex();
  }
}

void GpuInput::DisposeTextures() {
  // The framebuffer goes before the texture it draws into; then the planes drop their textures and
  // unpack buffers.
  picture_fbo_.Reset();
  picture_.Reset();
  for (auto& p : planes_) p = Plane{};
  plane_count_ = 0;
  has_picture_ = false;
}

void GpuInput::Dispose() {
  DisposeTextures();
  // Unlike DisposeTextures, Dispose also returns the repack memory and forgets the building
  // context, so the next upload rebuilds on whichever context of the device is current.
  repack_.clear();
  repack_.shrink_to_fit();
  builder_.reset();
}

}  // namespace brenic::engine::render
