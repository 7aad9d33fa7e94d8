// GpuContext: one GL 4.5 core context (no config, surfaceless) of a share group.
// - Made current through a thread-local guard: MakeCurrent binds it on the calling thread;
//   taking a context that another thread holds throws GpuError naming the holder (EGL itself
//   says only EGL_BAD_ACCESS). The guard unbinds and calls eglReleaseThread when the thread ends,
//   so a thread that ends with a context current never leaves it unusable for others.
// - Per-context set-up on the first bind, never by callers: upper-left clip control with 0..1
//   depth (row 0 is the top everywhere), pack/unpack alignment 1, an empty VAO bound (core
//   profile rejects attribute-less draws without one), GL_FRAMEBUFFER_SRGB off, and a uniform
//   buffer of its own bound at binding 0.
// - FBOs and VAOs belong to one context: wrappers destroyed elsewhere queue their names here;
//   the holder drains the queue (DrainDeletes, and on every bind).
// Ownership: shared_ptr; the holding thread's guard co-owns it while bound. It co-owns its display.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gl/egl_display.h"
#include "platform/gl/gl_names.h"

namespace brenic::platform::gl {

class GpuLoader;

class GpuContext : public std::enable_shared_from_this<GpuContext> {
 public:
  static constexpr GLsizeiptr kUniformBufferBytes = 256;

  // priority_level: EGL_CONTEXT_PRIORITY_*_IMG to ask for, or 0. A creation that fails with the
  // attribute is retried without it. Throws GpuError naming the EGL error.
  static std::shared_ptr<GpuContext> Create(std::shared_ptr<EglDisplay> display, const GpuContext* share,
                                            std::string name, uint64_t group, int priority_level, bool debug);
  ~GpuContext();
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // Binds on the calling thread (releasing whatever it held). Throws GpuError when another
  // thread holds it, or when EGL refuses.
  void MakeCurrent();
  // Unbinds when the calling thread holds it; otherwise does nothing.
  void Release();
  bool IsCurrent() const;
  // The context the calling thread holds through the guard, or null.
  static GpuContext* Current();
  // Unbinds whatever the calling thread holds.
  static void ReleaseCurrent();

  const std::string& Name() const { return name_; }
  EGLContext Handle() const { return context_; }
  const std::shared_ptr<EglDisplay>& Display() const { return display_; }
  uint64_t Group() const { return group_; }
  // The priority EGL reports for the context (EGL_CONTEXT_PRIORITY_*_IMG), 0 when not queryable.
  int PriorityLevel() const { return priority_level_; }
  // Name of the thread holding the context, empty when free.
  std::string Holder() const;

  // On the holding thread only.
  GLuint EmptyVao() const { return vao_; }
  GLuint UniformBuffer() const { return ubo_; }
  void DrainDeletes();

  // Any thread: the name is deleted by the next DrainDeletes on the holder.
  void QueueDelete(GlKind kind, GLuint name);

  void SetLoader(std::weak_ptr<GpuLoader> loader);
  std::weak_ptr<GpuLoader> Loader() const;

 private:
  GpuContext() = default;
  void SetUp();
  friend struct ThreadBinding;
  void ClearHolder();

  std::shared_ptr<EglDisplay> display_;
  EGLContext context_ = EGL_NO_CONTEXT;
  std::string name_;
  uint64_t group_ = 0;
  int priority_level_ = 0;
  bool debug_ = false;
  bool set_up_ = false;  // holder only
  GLuint vao_ = 0;       // holder only
  GLuint ubo_ = 0;       // holder only

  mutable std::mutex mu_;
  int holder_tid_ = 0;                                // guarded by mu_
  std::string holder_name_;                           // guarded by mu_
  std::vector<std::pair<GlKind, GLuint>> deletes_;    // guarded by mu_
  std::weak_ptr<GpuLoader> loader_;                   // guarded by mu_
};

}  // namespace brenic::platform::gl
