/*
 * Publishes an IMediaSource as a PipeWire video output stream and feeds the module's samples into
 * it. The constructor reads the source's media types, and Start offers one EnumFormat per type,
 * then registers listeners whose trampolines call back into this object on the loop thread. State
 * changes start and stop the source, and a format change selects the matching type and
 * renegotiates buffer sizes. A "vcam-events" thread starts one thread per new module stream; each
 * of those requests samples and copies them into dequeued PipeWire buffers under the loop lock.
 * Stop tears everything down once: PipeWire objects first, then it shuts the source down so the
 * event threads end, and only then joins them.
 */
#include "vcam-module/host/camera_node.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

namespace brenic::vcam::host {

namespace {

const char* kNodeName = "brenic-live-camera";

// Writes into the caller's builder, so the returned pod lives in the builder's storage. Format,
// color range, matrix, transfer and primaries are fixed; only size and framerate come from the
// type.
spa_pod* FormatPod(spa_pod_builder* b, const VcamMediaType& type) {
  spa_rectangle size = SPA_RECTANGLE(type.Width, type.Height);
  spa_fraction rate = SPA_FRACTION(type.FpsNumerator, type.FpsDenominator);
  return static_cast<spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
      SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT709), SPA_FORMAT_VIDEO_transferFunction,
      SPA_POD_Id(SPA_VIDEO_TRANSFER_BT709), SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(SPA_VIDEO_COLOR_PRIMARIES_BT709)));
}

// The trampolines cast the user data registered in Start back to the CameraNode.
void OnState(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  static_cast<CameraNode*>(data)->OnStateChanged(old, state);
}
void OnParam(void* data, uint32_t id, const spa_pod* param) {
  static_cast<CameraNode*>(data)->OnParamChanged(id, param);
}
void OnError(void* data, uint32_t id, int, int res, const char* message) {
  static_cast<CameraNode*>(data)->OnCoreError(id, res, message);
}

// Yields null for a null object or a failed QueryInterface. On success the caller releases the
// result, as StreamEvents does for samples and streams.
template <typename T>
T* Query(IUnknown* object, const Guid& iid) {
  void* out = nullptr;
  return object && object->QueryInterface(iid, &out) == kOk ? static_cast<T*>(out) : nullptr;
}

}  // namespace

// The event tables and hooks stay registered with PipeWire until the stream and core are gone, so
// they live in one heap block. The destructor deletes it only after Stop.
struct CameraNode::Hooks {
  pw_stream_events stream_events{};
  pw_core_events core_events{};
  spa_hook stream_listener{};
  spa_hook core_listener{};
};

CameraNode::CameraNode(IMediaSource* source, std::function<void()> on_fatal)
    : source_(source), on_fatal_(std::move(on_fatal)), hooks_(new Hooks) {
  // Two-call pattern: the first call only asks for the count, and the fill call is skipped when it
  // is zero.
  uint32_t count = 0;
  source_->GetMediaTypes(nullptr, 0, &count);
  types_.resize(count);
  if (count > 0) source_->GetMediaTypes(types_.data(), count, &count);
}

CameraNode::~CameraNode() {
  Stop();
  delete hooks_;
}

bool CameraNode::Start(std::string& why) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("pw-camera", nullptr);
  if (!loop_) {
    why = "no PipeWire loop";
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_ || pw_thread_loop_start(loop_) != 0) {
    why = "no PipeWire context";
    return false;
  }
  source_thread_ = std::thread([this] { SourceEvents(); });
  // The loop thread already runs, so core and stream setup happen under its lock. Every early
  // return below unlocks first.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    pw_thread_loop_unlock(loop_);
    why = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
    return false;
  }
  hooks_->core_events.version = PW_VERSION_CORE_EVENTS;
  hooks_->core_events.error = OnError;
  pw_core_add_listener(core_, &hooks_->core_listener, &hooks_->core_events, this);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS,
      "Video/Source", PW_KEY_NODE_NAME, kNodeName, PW_KEY_NODE_DESCRIPTION, kCameraName, PW_KEY_NODE_NICK, kCameraName,
      PW_KEY_MEDIA_NAME, kCameraName, nullptr);
  stream_ = pw_stream_new(core_, kCameraName, props);
  if (!stream_) {
    pw_thread_loop_unlock(loop_);
    why = "cannot make the PipeWire stream";
    return false;
  }
  hooks_->stream_events.version = PW_VERSION_STREAM_EVENTS;
  hooks_->stream_events.state_changed = OnState;
  hooks_->stream_events.param_changed = OnParam;
  pw_stream_add_listener(stream_, &hooks_->stream_listener, &hooks_->stream_events, this);
  // All format pods share these 4096 bytes, and params points into them, so the storage must
  // outlive pw_stream_connect.
  std::vector<uint8_t> storage(4096);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
  std::vector<const spa_pod*> params;
  for (const VcamMediaType& type : types_) params.push_back(FormatPod(&b, type));
  // DRIVER lets Deliver trigger graph cycles itself. MAP_BUFFERS makes data.data a usable pointer
  // for memcpy.
  const int connected = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
      static_cast<uint32_t>(params.size()));
  pw_thread_loop_unlock(loop_);
  if (connected < 0) {
    why = std::string("cannot publish the camera: ") + std::strerror(-connected);
    return false;
  }
  return true;
}

void CameraNode::Stop() {
  // Only the first call proceeds; the destructor's later call returns here.
  if (stopped_.exchange(true)) return;
  if (loop_) {
    // The stream and core are destroyed under the lock while the loop still runs; after
    // pw_thread_loop_stop no callback can arrive.
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  // Ends both event threads: every GetEvent answers kShutdown from here on.
  source_->Shutdown();
  if (source_thread_.joinable()) source_thread_.join();
  // The source thread is already joined, so no more threads get added. They are joined outside
  // threads_mu_.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(stream_threads_);
  }
  for (std::thread& t : threads) t.join();
  // The source reference is released only after every thread that calls into it has ended.
  source_->Release();
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
  context_ = nullptr;
  loop_ = nullptr;
}

void CameraNode::OnStateChanged(int old_state, int state) {
  // The streaming_ exchange starts the source once per entry into streaming. A stop needs both a
  // prior streaming state and the flag, so PAUSED to UNCONNECTED does nothing.
  if (state == PW_STREAM_STATE_STREAMING && !streaming_.exchange(true)) {
    source_->Start(1);
  } else if (state != PW_STREAM_STATE_STREAMING && old_state == PW_STREAM_STATE_STREAMING &&
             streaming_.exchange(false)) {
    source_->Stop();
  }
}

void CameraNode::OnParamChanged(uint32_t id, const void* param) {
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(static_cast<const spa_pod*>(param), &info) < 0) return;
  // Matching uses width and height only, and the first match wins. With no match, the current type
  // and buffer params stay as they were.
  for (uint32_t i = 0; i < types_.size(); ++i) {
    if (types_[i].Width != info.size.width || types_[i].Height != info.size.height) continue;
    // The stream reads its size only when it starts running.
    if (streaming_.load()) {
      source_->Stop();
      source_->SetCurrentType(i);
      source_->Start(1);
    } else {
      source_->SetCurrentType(i);
    }
    width_ = info.size.width;
    height_ = info.size.height;
    UpdateBufferParams(width_, height_);
    return;
  }
}

// NV12 takes width*height*3/2 bytes, for example 640x360 gives 345600 with stride 640. The count
// is 4, within a range of 2 to 8.
void CameraNode::UpdateBufferParams(uint32_t width, uint32_t height) {
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  params[0] = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(width * height * 3 / 2)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(width)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // Consumers read the header (pts, seq) without checking for it.
  params[1] = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(stream_, params, 2);
}

// Errors on any object other than the core are ignored.
void CameraNode::OnCoreError(uint32_t id, int, const char*) {
  // The daemon is gone (or refused us): without it the host would linger orphaned.
  if (id == PW_ID_CORE && on_fatal_) on_fatal_();
}

void CameraNode::SourceEvents() {
  pthread_setname_np(pthread_self(), "vcam-events");
  VcamEvent event{};
  // The loop runs until GetEvent stops answering kOk, which Shutdown in Stop brings about.
  while (source_->GetEvent(kWait, &event) == kOk) {
    if (event.Type == kEventNewStream) {
      if (auto* stream = Query<IMediaStream>(event.Object, kIidMediaStream)) {
        std::lock_guard lock(threads_mu_);
        // Each new stream gets its own thread, which owns the queried reference and releases it
        // when its loop ends.
        stream_threads_.emplace_back([this, stream] { StreamEvents(stream); });
      }
    }
    // Each event's object is released, whatever its type.
    if (event.Object) event.Object->Release();
  }
}

void CameraNode::StreamEvents(IMediaStream* stream) {
  pthread_setname_np(pthread_self(), "vcam-samples");
  VcamEvent event{};
  while (stream->GetEvent(kWait, &event) == kOk) {
    if (event.Type == kEventStreamStarted) {
      // Two requests in flight: one sample is being copied while the next is paced.
      stream->RequestSample(nullptr);
      stream->RequestSample(nullptr);
    } else if (event.Type == kEventMediaSample) {
      if (auto* sample = Query<ISample>(event.Object, kIidSample)) {
        Deliver(sample);
        sample->Release();
      }
      // One new request per sample keeps two requests outstanding, including when the query fails.
      stream->RequestSample(nullptr);
    }
    if (event.Object) event.Object->Release();
  }
  stream->Release();
}

void CameraNode::Deliver(ISample* sample) {
  // Samples arriving outside streaming are dropped silently, not counted.
  if (!streaming_.load()) return;
  pw_thread_loop_lock(loop_);
  pw_buffer* buffer = stream_ ? pw_stream_dequeue_buffer(stream_) : nullptr;
  // No free buffer means the sample is lost and counted in drops_.
  if (!buffer) {
    pw_thread_loop_unlock(loop_);
    drops_.fetch_add(1);
    return;
  }
  spa_data& data = buffer->buffer->datas[0];
  const uint32_t length = sample->Length();
  // Only a frame of exactly the negotiated NV12 size is copied. Anything else, such as a sample
  // still at the old size after a format change, is queued with chunk size 0.
  if (data.data && data.maxsize >= length && length == width_ * height_ * 3 / 2) {
    std::memcpy(data.data, sample->Data(), length);
    data.chunk->offset = 0;
    data.chunk->size = length;
    data.chunk->stride = static_cast<int32_t>(width_);
  } else {
    data.chunk->size = 0;
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    // The sample time is multiplied by 100 into pts, and seq increases by one per delivered
    // buffer.
    header->pts = sample->Time() * 100;
    header->dts_offset = 0;
    header->seq = seq_++;
  }
  pw_stream_queue_buffer(stream_, buffer);
  // A new graph cycle is triggered only while this node is the driver.
  if (pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
  pw_thread_loop_unlock(loop_);
}

}  // namespace brenic::vcam::host
