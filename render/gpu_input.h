// GpuInput: the textures of one input on one context, and the upload that turns a leased frame
// into an RGB picture. The compositor keeps one per input on "render-clock" (Upload: converts
// into its own picture); an upload thread keeps one on its own context (UploadInto: draws into
// the slot target it is given).
//
// Textures per pixel format (one level each; plane textures shared across the group):
//   Bgra  plane 0 RGBA8 W x H, filled with the B, G, R, A bytes as GL_RGBA and read through a
//         red/blue swizzle (GL_BGRA transfers take a slow path); no conversion: plane 0 is the
//         picture in Upload, UploadInto copies it with PSTex at opacity 1.
//   Nv12  plane 0 R8 W x H (luma), plane 1 RG8 W/2 x H/2 (R = Cb, G = Cr); PSNV12.
//   Yuy2, Uyvy  plane 0 RGBA8 W/2 x H, one texel per two pixels (.r-.a = bytes 0-3); PSYUY2,
//         PSUYVY. An odd width's lone last pixel is not uploaded: the programs repeat its left
//         neighbour there.
// Upload also keeps the converted picture (RGBA8 W x H) for the three YCbCr formats, with a
// framebuffer of the context that built it. Odd widths whose rows cannot be described in texels
// (NV12 chroma, 4:2:2) are repacked row by row; Map mode always copies at the texture's row size.
//
// A rebuild (a change of width, height or pixel format, or plane 0 missing) releases everything
// first and builds all-or-nothing: a failure leaves no textures, so the next frame tries again.
// Failures throw GpuError (sizes outside 1..GL_MAX_TEXTURE_SIZE, a W or H of 1 for formats
// that halve it, storage and framebuffer errors, a failing map); std::invalid_argument for an
// empty frame or a target that does not fit the frame.
//
// Both uploads leave blending off, texture units 0 and 1 empty, no pixel-unpack buffer bound and
// GL_UNPACK_ROW_LENGTH 0 (they set it per call: other uploaders on the thread share it). Upload
// leaves its picture's framebuffer bound after a conversion; UploadInto unbinds the target. No
// allocation and no GL object per frame after a format's first.
//
// Threads: construct anywhere; Upload, UploadInto, Picture, Format, DisposeTextures on the one
// thread whose context draws with it (the context must be of the device's group; debug builds
// also check it is the one that built the textures). Uploads, Recreates: any thread. Dispose and
// the destructor: any thread (textures and buffers go to the loader, the framebuffer to its
// context's queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/frame_view.h"
#include "core/video_format.h"
#include "platform/gl/gl_buffer.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/gpu_context.h"
#include "render/draw_cb.h"
#include "render/gpu_device.h"
#include "render/shaders.h"
#include "render/upload_mode.h"
#include "render/upload_target.h"

namespace brenic::engine::render {

class GpuInput {
 public:
  // No textures yet.
  explicit GpuInput(GpuDevice& device, UploadMode mode = ProcessUploadMode());
  ~GpuInput() { Dispose(); }
  GpuInput(const GpuInput&) = delete;
  GpuInput& operator=(const GpuInput&) = delete;

  // The compositor's path. Returns true when the textures were rebuilt for this frame. frame
  // stays leased during the call and may be released when it returns.
  bool Upload(const FrameView& frame, const Shaders& shaders, DrawCB& scratch);
  // The upload thread's path: draws the RGB result into target (the frame's size).
  bool UploadInto(const FrameView& frame, const Shaders& shaders, DrawCB& scratch, const UploadTarget& target);

  // The converted picture (Nv12, Yuy2, Uyvy after Upload) or plane 0 (Bgra); an empty texture
  // when there is none. Sample it: a Bgra plane holds its bytes in swizzled order.
  const platform::gl::GlTexture& Picture() const;
  // Frames uploaded; texture sets built (failed builds included).
  int64_t Uploads() const { return uploads_.load(std::memory_order_relaxed); }
  int64_t Recreates() const { return recreates_.load(std::memory_order_relaxed); }
  // A frame has been drawn (or, for a Bgra Upload, copied) since the last rebuild.
  bool HasPicture() const { return has_picture_; }
  // The format of the last frame checked (width, height, pixel format, rate, matrix, range).
  const VideoFormat& Format() const { return format_; }
  UploadMode Mode() const { return mode_; }

  // Releases every texture, buffer and framebuffer; the object may be used again.
  void DisposeTextures();
  void Dispose();

 private:
  // One plane: where its rows sit in the frame and how they go into its texture.
  struct Plane {
    platform::gl::GlTexture texture;
    platform::gl::GlBuffer unpack;  // Map mode only
    GLenum format = 0;              // GL_RED, GL_RG, GL_RGBA
    int texel_bytes = 0;
    int64_t offset = 0;  // first byte in the frame
    int64_t pitch = 0;   // frame bytes per row
    int64_t row_bytes = 0;  // texture bytes per row
    int rows = 0;
  };

  // Checks the context, rebuilds when needed, copies the planes. Returns whether it rebuilt.
  bool Prepare(const FrameView& frame, bool with_picture);
  void Recreate(const VideoFormat& format, bool with_picture);
  void CopyPlane(Plane& plane, const uint8_t* frame);
  void Convert(const Shaders& shaders, DrawCB& cb, GLuint program, float opacity) const;
  GLuint Program(const Shaders& shaders) const;

  GpuDevice& device_;
  const UploadMode mode_;
  Plane planes_[2];
  int plane_count_ = 0;
  platform::gl::GlTexture picture_;      // Upload's converted picture
  platform::gl::GlFramebuffer picture_fbo_;  // of the context that built picture_
  std::weak_ptr<platform::gl::GpuContext> builder_;  // the context of the last rebuild
  std::vector<uint8_t> repack_;          // Update mode, odd widths: one plane's rows
  std::atomic<int64_t> uploads_{0};
  std::atomic<int64_t> recreates_{0};
  bool has_picture_ = false;
  VideoFormat format_;
};

}  // namespace brenic::engine::render
