// ProgramCache: the compiled programs of one share group (one per GpuDevice, never a static: a
// static would keep dead names when a second device is made), plus the group's shared
// linear-clamp sampler. Programs are built under the cache's mutex on a thread with a context of
// the group and finished (glFinish) before any other context uses them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gl/gl_program.h"

namespace brenic::engine::render {

class ProgramCache {
 public:
  // The program for key, built by build() on the first request. Current context required.
  std::shared_ptr<const platform::gl::GlProgram> Get(const std::string& key,
                                                     const std::function<platform::gl::GlProgram()>& build);
  // The group's linear-clamp sampler, made on first use. Current context required.
  GLuint Sampler();
  // Programs built so far.
  uint64_t Builds() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const platform::gl::GlProgram>> programs_;  // guarded by mu_
  platform::gl::GlSampler sampler_;                                                  // guarded by mu_
  uint64_t builds_ = 0;                                                              // guarded by mu_
};

}  // namespace brenic::engine::render
