#include "output/encoder/gpu_set_cache.h"

namespace brenic::engine::output::ffmpeg {

std::shared_ptr<GpuSet> GpuSetCache::Take(int width, int height, bool nv12) {
  std::shared_ptr<GpuSet> set;
  {
    std::lock_guard lock(mu_);
    set = std::move(cached_);
  }
  if (set && set->Width() == width && set->Height() == height && set->Nv12() == nv12) return set;
  if (set) set->Free();
  return make_(width, height, nv12);
}

void GpuSetCache::Return(std::shared_ptr<GpuSet> set, bool whole) {
  if (!set) return;
  {
    std::lock_guard lock(mu_);
    if (whole && !disposed_ && !cached_) {
      cached_ = std::move(set);
      return;
    }
  }
  set->Free();
}

void GpuSetCache::Dispose() {
  std::shared_ptr<GpuSet> set;
  {
    std::lock_guard lock(mu_);
    disposed_ = true;
    set = std::move(cached_);
  }
  if (set) set->Free();
}

bool GpuSetCache::Holds() const {
  std::lock_guard lock(mu_);
  return cached_ != nullptr;
}

}  // namespace brenic::engine::output::ffmpeg
