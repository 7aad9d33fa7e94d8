// GpuSetCache: keeps one GpuSet between encoder sessions, so a restart does not reallocate the
// converter and staging slots. Take returns the cached set when size and mode match, else frees
// it and makes a new one; Return caches a whole set (all three slots came back) unless one is
// cached already or the cache is disposed, and frees it otherwise.
// Any thread, but Take and Return make and free GPU objects (through the GPU loader): call them
// on the supervisor, never on "render-clock" or "audio-mixer".
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "output/encoder/gpu_set.h"

namespace brenic::engine::output::ffmpeg {

class GpuSetCache {
 public:
  using Factory = std::function<std::shared_ptr<GpuSet>(int width, int height, bool nv12)>;

  explicit GpuSetCache(Factory make) : make_(std::move(make)) {}
  ~GpuSetCache() { Dispose(); }
  GpuSetCache(const GpuSetCache&) = delete;
  GpuSetCache& operator=(const GpuSetCache&) = delete;

  // Throws what the factory throws.
  std::shared_ptr<GpuSet> Take(int width, int height, bool nv12);
  // whole: every slot of the set came back.
  void Return(std::shared_ptr<GpuSet> set, bool whole);
  // Frees the cached set; later returns are freed. Repeatable.
  void Dispose();
  bool Holds() const;

 private:
  const Factory make_;
  mutable std::mutex mu_;
  std::shared_ptr<GpuSet> cached_;  // guarded by mu_
  bool disposed_ = false;           // guarded by mu_
};

}  // namespace brenic::engine::output::ffmpeg
