/*
 * Looks programs up by key under a single mutex, builds missing ones in place and shares them
 * through shared_ptr. The sampler is made lazily in the same way.
 */
#include "render/program_cache.h"

namespace brenic::engine::render {

std::shared_ptr<const platform::gl::GlProgram> ProgramCache::Get(
    const std::string& key, const std::function<platform::gl::GlProgram()>& build) {
  std::lock_guard lock(mu_);
  // On a hit the stored program is returned and build is not called.
  if (auto it = programs_.find(key); it != programs_.end()) return it->second;
  // build runs under mu_, so a key is built only once even when two threads ask for it. A build
  // that throws stores nothing. build must not call Get on this cache again.
  auto program = std::make_shared<const platform::gl::GlProgram>(build());
  glFinish();  // complete before another context links against it
  ++builds_;
  programs_.emplace(key, program);
  return program;
}

GLuint ProgramCache::Sampler() {
  std::lock_guard lock(mu_);
  if (!sampler_.Name()) {
    sampler_ = platform::gl::GlSampler::LinearClamp();
    glFinish();
  }
  return sampler_.Name();
}

uint64_t ProgramCache::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

void ProgramCache::Clear() {
  std::lock_guard lock(mu_);
  // Drops only the cache's own references: programs still held by callers stay alive, and builds_
  // keeps its count.
  programs_.clear();
  sampler_.Reset();
}

}  // namespace brenic::engine::render
