/*
 * Wraps one surfaceless EGL context and records, per thread, which context that thread holds.
 * MakeCurrent claims the context under mu_, unbinds the thread's previous context and binds
 * through EGL. It runs SetUp on the first bind only, then drains queued deletes;
 * ThreadBinding::Unbind reverses the claim and drops the thread's co-ownership. Other threads may
 * only queue deletes. The destructor binds briefly to free the VAO, the uniform buffer and pending
 * deletes, then restores what the thread had bound.
 */
#include "platform/gl/gpu_context.h"

#include <cstdio>

#include "platform/base/thread_name.h"
#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

// The calling thread's binding. Its destructor runs at thread end: a context left current there
// would refuse every other thread (EGL_BAD_ACCESS) for the rest of the process.
struct ThreadBinding {
  // Co-owns the bound context, so it cannot be destroyed while current here; null when the thread
  // holds none.
  std::shared_ptr<GpuContext> context;

  void Unbind() {
    if (!context) return;
    // EGL is unbound before the holder is cleared, so no thread can claim the context while it is
    // still current here.
    eglMakeCurrent(context->display_->Handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    context->ClearHolder();
    // The field is emptied before the last reference may drop, so the destructor, which binds
    // briefly, sees this thread holding nothing.
    auto last = std::move(context);
    context.reset();
    last.reset();  // may destroy the context (it binds itself briefly to free its objects)
  }
  ~ThreadBinding() {
    Unbind();
    eglReleaseThread();
  }
};

namespace {

thread_local ThreadBinding t_binding;

#ifndef NDEBUG
void GLAPIENTRY DebugMessage(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                             const void*) {
  if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH) {
    std::fprintf(stderr, "gl debug: %s\n", message);
  }
}
#endif

}  // namespace

std::shared_ptr<GpuContext> GpuContext::Create(std::shared_ptr<EglDisplay> display, const GpuContext* share,
                                               std::string name, uint64_t group, int priority_level, bool debug) {
  if (!eglBindAPI(EGL_OPENGL_API)) ThrowEglError("eglBindAPI");
  // Priority is requested only when asked for and when the display advertises the extension.
  const bool has_priority = priority_level != 0 && display->HasExtension("EGL_IMG_context_priority");
  auto make = [&](bool with_priority) {
    // At most 11 entries are written: three fixed pairs, two optional pairs and EGL_NONE.
    EGLint attribs[16];
    int n = 0;
    attribs[n++] = EGL_CONTEXT_MAJOR_VERSION;
    attribs[n++] = 4;
    attribs[n++] = EGL_CONTEXT_MINOR_VERSION;
    attribs[n++] = 5;
    attribs[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
    attribs[n++] = EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT;
    if (debug) {
      attribs[n++] = EGL_CONTEXT_OPENGL_DEBUG;
      attribs[n++] = EGL_TRUE;
    }
    if (with_priority) {
      attribs[n++] = EGL_CONTEXT_PRIORITY_LEVEL_IMG;
      attribs[n++] = priority_level;
    }
    attribs[n++] = EGL_NONE;
    // Passing share's handle puts the new context in that context's object share group; a null
    // share starts a new group.
    return eglCreateContext(display->Handle(), EGL_NO_CONFIG_KHR, share ? share->context_ : EGL_NO_CONTEXT,
                            attribs);
  };
  EGLContext handle = make(has_priority);
  if (handle == EGL_NO_CONTEXT && has_priority) handle = make(false);  // the priority step never fails a context
  if (handle == EGL_NO_CONTEXT) ThrowEglError("eglCreateContext");

  auto context = std::shared_ptr<GpuContext>(new GpuContext());
  context->display_ = std::move(display);
  context->context_ = handle;
  context->name_ = std::move(name);
  context->group_ = group;
  context->debug_ = debug;
  // The level is read back because EGL may grant another priority than asked; it stays 0 without
  // the extension or when the query fails.
  EGLint level = 0;
  if (context->display_->HasExtension("EGL_IMG_context_priority") &&
      eglQueryContext(context->display_->Handle(), handle, EGL_CONTEXT_PRIORITY_LEVEL_IMG, &level)) {
    context->priority_level_ = level;
  }
  return context;
}

GpuContext::~GpuContext() {
  EGLDisplay display = display_->Handle();
  // set_up_ is true only after some thread bound the context, so a never-bound context is
  // destroyed without binding it.
  if (set_up_) {
    // Free the per-context objects on this context, restoring what the thread had bound.
    EGLContext previous = eglGetCurrentContext();
    EGLDisplay previous_display = eglGetCurrentDisplay();
    EGLSurface draw = eglGetCurrentSurface(EGL_DRAW);
    EGLSurface read = eglGetCurrentSurface(EGL_READ);
    // If this bind fails, the objects are not freed here and only the context is destroyed.
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
      DrainDeletes();
      glDeleteVertexArrays(1, &vao_);
      glDeleteBuffers(1, &ubo_);
      if (previous != EGL_NO_CONTEXT) {
        eglMakeCurrent(previous_display, draw, read, previous);
      } else {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
    }
  }
  eglDestroyContext(display, context_);
}

void GpuContext::MakeCurrent() {
  // Already bound here: returns without touching the holder or draining the queue.
  if (t_binding.context.get() == this) return;
  const int tid = CurrentThreadId();
  {
    std::lock_guard lock(mu_);
    // A tid of 0 means free. The claim is made under mu_ before EGL is touched, so a thread asking
    // for a context held elsewhere gets a GpuError naming the holder.
    if (holder_tid_ != 0 && holder_tid_ != tid) {
      throw GpuError("GL context \"" + name_ + "\" is current on thread \"" + holder_name_ + "\"");
    }
    holder_tid_ = tid;
    holder_name_ = ThreadFullName(tid);
    // An unnamed thread with id 4711 is reported as "tid 4711".
    if (holder_name_.empty()) holder_name_ = "tid " + std::to_string(tid);
  }
  // Dropping the previous context may destroy it when this thread held its last reference.
  t_binding.Unbind();
  eglBindAPI(EGL_OPENGL_API);
  if (!eglMakeCurrent(display_->Handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    const int error = eglGetError();
    // The claim is undone, so a failed bind does not leave the context marked as held.
    ClearHolder();
    throw GpuError("eglMakeCurrent failed: " + EglErrorName(error));
  }
  t_binding.context = shared_from_this();
  if (!set_up_) SetUp();
  DrainDeletes();
}

void GpuContext::SetUp() {
  set_up_ = true;
#ifndef NDEBUG
  if (debug_) {
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageCallback(DebugMessage, nullptr);
  }
#endif
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glCreateVertexArrays(1, &vao_);
  glBindVertexArray(vao_);
  glCreateBuffers(1, &ubo_);
  // 256 bytes with GL_DYNAMIC_STORAGE_BIT, so the buffer can be rewritten with
  // glNamedBufferSubData.
  glNamedBufferStorage(ubo_, kUniformBufferBytes, nullptr, GL_DYNAMIC_STORAGE_BIT);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo_);
  // set_up_ was set first, so a GL error here is reported once and a later bind does not run SetUp
  // again.
  GlCheck("context set-up");
}

void GpuContext::Release() {
  if (t_binding.context.get() == this) t_binding.Unbind();
}

bool GpuContext::IsCurrent() const { return t_binding.context.get() == this; }

GpuContext* GpuContext::Current() { return t_binding.context.get(); }

void GpuContext::ReleaseCurrent() { t_binding.Unbind(); }

std::string GpuContext::Holder() const {
  std::lock_guard lock(mu_);
  return holder_tid_ ? holder_name_ : std::string();
}

void GpuContext::ClearHolder() {
  std::lock_guard lock(mu_);
  holder_tid_ = 0;
  holder_name_.clear();
}

void GpuContext::QueueDelete(GlKind kind, GLuint name) {
  std::lock_guard lock(mu_);
  deletes_.emplace_back(kind, name);
}

void GpuContext::DrainDeletes() {
  std::vector<std::pair<GlKind, GLuint>> pending;
  {
    std::lock_guard lock(mu_);
    // The list is swapped under mu_ and deleted outside it, so QueueDelete callers never wait on
    // GL; names queued during the loop wait for the next drain.
    pending.swap(deletes_);
  }
  for (auto [kind, name] : pending) DeleteNow(kind, name);
}

void GpuContext::SetLoader(std::weak_ptr<GpuLoader> loader) {
  std::lock_guard lock(mu_);
  loader_ = std::move(loader);
}

std::weak_ptr<GpuLoader> GpuContext::Loader() const {
  std::lock_guard lock(mu_);
  return loader_;
}

}  // namespace brenic::platform::gl
