// GL object names and their deletion across threads.
// A GL call on a thread without a current context leaks or aborts in libepoxy, and a name only
// means something within its share group. Wrappers therefore record at creation which group
// made them (GlOwner) and delete through DeleteShared: at once when the calling thread holds a
// context of that group, else through the group's loader thread, else (group gone) never: the
// display's terminate freed it. FBOs and VAOs go to their context's queue instead (GpuContext).
// Any thread.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>

namespace brenic::platform::gl {

class GpuLoader;

enum class GlKind { Texture, Buffer, Program, Shader, Sampler, Framebuffer, VertexArray };

struct GlOwner {
  uint64_t Group = 0;
  std::weak_ptr<GpuLoader> Loader;
  // The group of the calling thread's current context; throws GpuError without one.
  static GlOwner OfCurrent(const char* call);
};

// Deletes name on the current context (which must be of the right group).
void DeleteNow(GlKind kind, GLuint name);
void DeleteShared(const GlOwner& owner, GlKind kind, GLuint name);
void DeleteSync(const GlOwner& owner, GLsync sync);

// Counts every GL object the wrappers create (tests and benchmarks check "none per frame").
void CountGlObjectCreated();
uint64_t GlObjectsCreated();
// Objects the wrappers made and that are not deleted yet; a name waiting in a delete queue is
// still live (tests check that what a stopped user made is gone). DeleteNow counts its deletes;
// a wrapper whose name went with its context counts its own.
void CountGlObjectDeleted();
int64_t GlObjectsLive();

}  // namespace brenic::platform::gl
