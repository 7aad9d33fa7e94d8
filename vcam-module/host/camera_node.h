// CameraNode: publishes the camera module's media source as one PipeWire video source,
// "Brenic Live Camera" (node "brenic-live-camera", Video/Source, role Camera), offering the
// module's formats (NV12 at 30/1, BT.709 limited) one EnumFormat each. A consumer that starts
// streaming starts the source and keeps two sample requests in flight; each sample is copied into
// a PipeWire buffer with its header (pts, seq) and the graph is triggered while the node drives.
// Leaving the streaming state stops the source, so the module's beat stops and the engine goes idle.
//
// Threads: the PipeWire thread loop ("pw-camera"); "vcam-events" on the source's events and
// "vcam-samples" on the stream's; Run/Stop on the host's main thread. Calls into the module never
// hold the loop lock except the buffer copy, which needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vcam-module/vcam_abi.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace brenic::vcam::host {

class CameraNode {
 public:
  // source: one reference, taken over. on_fatal: called (on the loop thread) when the daemon goes.
  CameraNode(IMediaSource* source, std::function<void()> on_fatal);
  ~CameraNode();
  CameraNode(const CameraNode&) = delete;
  CameraNode& operator=(const CameraNode&) = delete;

  // Connects and publishes; false with a reason when PipeWire cannot be reached.
  bool Start(std::string& why);
  // Destroys the stream, shuts the source down, joins the event threads. Repeatable.
  void Stop();

  int64_t Drops() const { return drops_.load(); }

  // PipeWire callbacks (static trampolines call these).
  void OnStateChanged(int old_state, int state);
  void OnParamChanged(uint32_t id, const void* param);
  void OnCoreError(uint32_t id, int res, const char* message);

 private:
  void SourceEvents();
  void StreamEvents(IMediaStream* stream);
  void Deliver(ISample* sample);
  void UpdateBufferParams(uint32_t width, uint32_t height);

  IMediaSource* source_;
  std::function<void()> on_fatal_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  struct Hooks;
  Hooks* hooks_ = nullptr;
  std::vector<VcamMediaType> types_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> stopped_{false};
  uint32_t width_ = 0, height_ = 0;  // loop thread; the negotiated format
  uint64_t seq_ = 0;                 // under the loop lock
  std::atomic<int64_t> drops_{0};
  std::mutex threads_mu_;
  std::thread source_thread_;
  std::vector<std::thread> stream_threads_;  // guarded by threads_mu_
};

}  // namespace brenic::vcam::host
