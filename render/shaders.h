// Shaders: the compositor's ten programs for one drawing context: the vertex program VS linked
// with each of the nine fragment programs of "compositor.glsl". The linked programs come from
// the device's ProgramCache (built once per share group); what is per context is set up here on
// first use on the drawing thread: this context's uniform buffer carries DrawCB (binding 0) and
// the group's linear-clamp sampler sits on units 0 and 1.
// One Shaders object per drawing thread; construct and use it on that thread (context current).
// Blend and viewport are context state: each drawing thread sets them (SetOpaque,
// SetPremultiplied) and binds its textures at every draw.
#pragma once

#include <epoxy/gl.h>

#include <memory>

#include "platform/gl/gl_program.h"
#include "render/draw_cb.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

class Shaders {
 public:
  // Throws GpuError naming "compositor.glsl", the entry and the info log on a compile failure.
  explicit Shaders(GpuDevice& device);
  Shaders(const Shaders&) = delete;
  Shaders& operator=(const Shaders&) = delete;

  GLuint PSNV12() const { return Get(kNV12); }
  GLuint PSYUY2() const { return Get(kYUY2); }
  GLuint PSUYVY() const { return Get(kUYVY); }
  GLuint PSTex() const { return Get(kTex); }
  GLuint PSFill() const { return Get(kFill); }
  GLuint PSMix() const { return Get(kMix); }
  GLuint PSTrans() const { return Get(kTrans); }
  GLuint PSAdj() const { return Get(kAdj); }
  GLuint PSKey() const { return Get(kKey); }

  // Writes cb, binds program, textures (0 = none) and the sampler, draws one strip of four.
  void Draw(GLuint program, const DrawCB& cb, GLuint t0 = 0, GLuint t1 = 0) const;
  // Blending off ("opaque") or premultiplied-alpha over (ONE, ONE_MINUS_SRC_ALPHA).
  static void SetOpaque();
  static void SetPremultiplied();

  // Fills r0, r1, r2 and off for YCbCr -> RGB; returns full_range.
  static bool Matrix(ColorMatrix matrix, bool full_range, DrawCB& cb);

  void Dispose();

  // The entry names in declaration order, VS first.
  static constexpr const char* kEntries[] = {"VS", "PSNV12", "PSYUY2", "PSUYVY", "PSTex",
                                             "PSFill", "PSMix", "PSTrans", "PSAdj", "PSKey"};

 private:
  enum Index { kNV12, kYUY2, kUYVY, kTex, kFill, kMix, kTrans, kAdj, kKey, kCount };
  GLuint Get(Index i) const { return programs_[i] ? programs_[i]->Name() : 0; }

  std::shared_ptr<const platform::gl::GlProgram> programs_[kCount];
  GLuint ubo_ = 0;
  GLuint sampler_ = 0;
};

}  // namespace brenic::engine::render
