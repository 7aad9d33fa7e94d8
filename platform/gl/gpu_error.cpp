/*
 * Turns GL and EGL error codes into readable names and raises GpuError messages of the form
 * "<call> failed: <reason>" for GL errors, EGL errors and out-of-range texture sizes.
 */
#include "platform/gl/gpu_error.h"

#include <EGL/egl.h>

#include <cstdio>

namespace brenic::platform::gl {

namespace {
std::string Hex(unsigned value) {
  char buf[16];
  // At least four upper-case hex digits: 1282 becomes "0x0502"; larger codes get more digits.
  std::snprintf(buf, sizeof buf, "0x%04X", value);
  return buf;
}
}  // namespace

std::string GlErrorName(GLenum error) {
  switch (error) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_CONTEXT_LOST: return "GL_CONTEXT_LOST";
    default: return Hex(error);
  }
}

std::string EglErrorName(int error) {
  switch (error) {
    case EGL_SUCCESS: return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
    case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
    case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
    case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
    case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
    case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
    case EGL_BAD_NATIVE_PIXMAP: return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
    case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
    default: return Hex(static_cast<unsigned>(error));
  }
}

void GlCheck(const char* call) {
  // Only the first pending error is reported, because GL can hold several error flags at once.
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return;
  // Drain the rest so the next check reports its own call.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  // The drain stops after 16 further reads, so a context that reports an error on every call
  // cannot hang the check.
  throw GpuError(std::string(call) + " failed: " + GlErrorName(first));
}

void ThrowEglError(const char* call) {
  // eglGetError returns and clears this thread's last EGL error, so no other EGL call may come
  // between the failure and this.
  throw GpuError(std::string(call) + " failed: " + EglErrorName(eglGetError()));
}

void CheckTextureSize(const char* call, int width, int height) {
  GLint max_size = 0;
  // The limit is queried from the current context on every call.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // With a limit of 16384, sizes 0 by 10 and 20000 by 10 throw; 16384 by 16384 passes.
  if (width <= 0 || height <= 0 || width > max_size || height > max_size) {
    throw GpuError(std::string(call) + " failed: size " + std::to_string(width) + "x" + std::to_string(height) +
                   " outside 1.." + std::to_string(max_size));
  }
}

}  // namespace brenic::platform::gl
