// VirtualCamOutput: feeds the program picture to the virtual camera. While an application watches
// the camera (the module's beat in the shared memory is fresh), Tap scales the program texture to
// the size the camera asks for, converts it to NV12 and copies the planes into a staging slot; the
// "vcam-writer" thread reads the slot back and writes it into the camera memory. The same thread
// watches the memory every 250 ms (every 1000 ms while it is not there): opens it once the module
// has made it, follows the requested size and rate, and goes idle when nobody watches.
// One engine writes into a camera at a time: the writer takes the camera's lock (VcamWriterLock)
// when it is about to write and keeps it until it is switched off or ends; another engine's writer
// stays idle, shows the holder's pid as "inUseBy" (Changed is raised when that changes), and takes
// over at its next watch once the holder lets go, however the holder ends.
// Enabled and the writer's own changes of "watching" are serialised, so an "off" is final until
// the next "on".
//
// Threads: Tap on the render thread (never waits: try-lock of the GPU lock, GPU work only);
// Enabled, Status, Dispose and the subscriptions on any other thread; Changed handlers run on the
// writer thread or on the caller of Enabled, with no lock held.
// Locks: GPU (gpu_mu_), then map (map_mu_), then queue (queue_mu_); the switch (state_mu_) before queue.
// Status asks the camera lock's object who holds it (a few system calls).
// GL: the writer has its own context "vcam-writer"; the converter, scaler and staging buffers are
// made there and flushed before a tap may use them. The writer body co-owns everything it touches,
// so a join that times out never unmaps the memory or frees a slot under a write.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "output/encoder/rolling_log.h"
#include "platform/base/thread.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_device.h"

namespace brenic::engine::output {

class VirtualCamOutput {
 public:
  using LogProvider = std::function<ffmpeg::RollingLog*()>;
  struct Options {
    // Empty: $BRENIC_VCAM_NAME, else the per-user "/BrenicLiveVCam-<uid>" (VcamName). A bad value
    // of the variable opens nothing: the status shows why in "error".
    std::string SectionName;
    std::function<int64_t()> Clock;   // judges the module's beat; ns, CLOCK_MONOTONIC; empty: the system's
    // Tests: called on the writer thread in every watch of the open memory, after the watch read
    // the switch and the camera's request and before it acts on them.
    std::function<void()> WatchHook;
  };

  VirtualCamOutput(render::GpuDevice& device, int width, int height, double fps, LogProvider log = {},
                   Options options = {});
  ~VirtualCamOutput();
  VirtualCamOutput(const VirtualCamOutput&) = delete;
  VirtualCamOutput& operator=(const VirtualCamOutput&) = delete;

  void Enabled(bool value);
  // Render thread. due (performance-counter ticks) is not used.
  void Tap(const platform::gl::GlTexture& texture, int64_t due);
  // "enabled", "connected", "watching", "w", "h", "fps", "frames", "dropped", "tapMs", "memory", "error",
  // "inUseBy" (the pid of another engine that holds the camera, or null).
  boost::json::object Status() const;
  int SubscribeChanged(std::function<void()> handler);
  void UnsubscribeChanged(int id);
  void Dispose();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  platform::Thread thread_;
};

}  // namespace brenic::engine::output
