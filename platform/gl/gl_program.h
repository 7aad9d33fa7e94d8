// GlProgram: a linked vertex + fragment program, and GlSampler: a sampler object. Both shared
// across the group; built on a thread with a current context, destroyed on any thread (see
// gl_names.h). Compile and link failures throw GpuError with the source name, the entry and the
// info log.
#pragma once

#include <epoxy/gl.h>

#include <string>
#include <string_view>

#include "platform/gl/gl_names.h"

namespace brenic::platform::gl {

class GlProgram {
 public:
  GlProgram() = default;
  // Compiles "#version 450 core", "#define <entry>" and prefix + text for each stage and links.
  // source_name names the text in errors ("compositor.glsl").
  static GlProgram Build(std::string_view source_name, std::string_view text, std::string_view prefix,
                         std::string_view vertex_entry, std::string_view fragment_entry);
  ~GlProgram() { Reset(); }
  GlProgram(GlProgram&& other) noexcept { *this = std::move(other); }
  GlProgram& operator=(GlProgram&& other) noexcept;
  GlProgram(const GlProgram&) = delete;
  GlProgram& operator=(const GlProgram&) = delete;

  GLuint Name() const { return name_; }
  explicit operator bool() const { return name_ != 0; }
  void Reset();

 private:
  GlOwner owner_;
  GLuint name_ = 0;
};

class GlSampler {
 public:
  GlSampler() = default;
  // Linear filtering, clamp to edge on both axes.
  static GlSampler LinearClamp();
  ~GlSampler() { Reset(); }
  GlSampler(GlSampler&& other) noexcept { *this = std::move(other); }
  GlSampler& operator=(GlSampler&& other) noexcept;
  GlSampler(const GlSampler&) = delete;
  GlSampler& operator=(const GlSampler&) = delete;

  GLuint Name() const { return name_; }
  void Reset();

 private:
  GlOwner owner_;
  GLuint name_ = 0;
};

}  // namespace brenic::platform::gl
