// ShareGroup: the context factory of one GPU device. Every context it makes shares objects with
// the main context, sits on one EglDisplay, asks for the same priority and is set up the same way
// (see GpuContext). It owns the "gpu-loader" thread.
// - Main(): current on the constructing thread after Create. The owner hands it to the render
//   thread explicitly (Release here, MakeCurrent there) and takes it back for Dispose.
// - CreateContext(): a shared context for an upload, output or window thread (about 0.4 ms).
// - Dispose(): stops the loader, takes the main context, drains its delete queue, glFinish,
//   releases it. The display is terminated when its last context is gone (contexts co-own it);
//   a context still alive on a thread that outlived its join keeps the display, and Dispose
//   says so on standard error. Repeatable.
// Create, Dispose: the owner's thread. CreateContext, Loader: any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gl/egl_display.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_loader.h"

namespace brenic::platform::gl {

struct ShareGroupOptions {
  // EGL_CONTEXT_PRIORITY_*_IMG to ask for on every context, or 0.
  int PriorityLevel = 0;
  // Debug contexts with a synchronous KHR_debug callback (debug builds only).
  bool Debug = false;
};

class ShareGroup {
 public:
  static std::unique_ptr<ShareGroup> Create(std::shared_ptr<EglDisplay> display, ShareGroupOptions options = {});
  ~ShareGroup();
  ShareGroup(const ShareGroup&) = delete;
  ShareGroup& operator=(const ShareGroup&) = delete;

  const std::shared_ptr<GpuContext>& Main() const { return main_; }
  std::shared_ptr<GpuContext> CreateContext(std::string name);
  // Throws GpuError after Dispose.
  GpuLoader& Loader();
  const std::shared_ptr<EglDisplay>& Display() const { return display_; }
  uint64_t Id() const { return id_; }
  // True when every context got the priority asked for (EGL reports it back).
  bool PriorityGranted() const { return priority_granted_; }
  void Dispose();

 private:
  ShareGroup() = default;

  std::shared_ptr<EglDisplay> display_;
  ShareGroupOptions options_;
  uint64_t id_ = 0;
  std::shared_ptr<GpuContext> main_;
  std::shared_ptr<GpuLoader> loader_;
  std::mutex contexts_mu_;
  std::vector<std::weak_ptr<GpuContext>> contexts_;  // guarded by contexts_mu_; every context made
  std::atomic<bool> priority_granted_{false};
  std::atomic<bool> disposed_{false};
};

}  // namespace brenic::platform::gl
