// UploadTarget: where GpuInput::UploadInto draws a converted frame: a slot texture of the
// frame's size and a framebuffer that the calling thread's context made for it (framebuffers
// are per context, so the upload thread keeps one per slot and slot generation). Plain value;
// the caller owns both objects and keeps them alive during the call.
#pragma once

#include <epoxy/gl.h>

#include "platform/gl/gl_framebuffer.h"

namespace brenic::engine::render {

struct UploadTarget {
  const platform::gl::GlFramebuffer* Framebuffer = nullptr;  // colour attachment = Texture
  GLuint Texture = 0;                                         // RGBA8, Width x Height
  int Width = 0;
  int Height = 0;
};

}  // namespace brenic::engine::render
