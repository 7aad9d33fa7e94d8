// GpuError: the one exception type of the GL layer. GL reports failures only through
// glGetError/status queries; creation, resize, compile and attach calls are checked here with
// the call's name and turned into GpuError, so the designed failure paths exist. Draw calls are
// never checked (glGetError syncs threaded drivers). Any thread.
#pragma once

#include <epoxy/gl.h>

#include <stdexcept>
#include <string>

namespace brenic::platform::gl {

class GpuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "GL_INVALID_VALUE", ... or "0x0502" for an unknown code.
std::string GlErrorName(GLenum error);
// "EGL_BAD_ACCESS", ... or "0x3002" for an unknown code.
std::string EglErrorName(int error);

// Drains glGetError; throws GpuError("<call> failed: <GL error>") when any error was pending.
void GlCheck(const char* call);
// Throws GpuError("<call> failed: <EGL error of this thread>").
[[noreturn]] void ThrowEglError(const char* call);

// Throws GpuError naming call when w or h is outside 1..GL_MAX_TEXTURE_SIZE (needs a current context).
void CheckTextureSize(const char* call, int width, int height);

}  // namespace brenic::platform::gl
