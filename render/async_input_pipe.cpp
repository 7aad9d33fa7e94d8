/*
 * Uploads frames from a video source, on its own thread and GPU context, into a fixed ring of
 * texture slots. The render thread then takes the newest or oldest finished slot. A slot goes from
 * Free to Writing when the upload thread claims it, and to Ready once the upload is done and its
 * keyed lock is released with key 1. It becomes InUse when the render thread acquires key 1, and
 * Free again when that thread moves on to another slot and releases key 0. States, keys and
 * sequence numbers change only under mu. Counters and the last error are atomics, so the
 * statistics line can be built from any thread.
 */
#include "render/async_input_pipe.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/frame_lease.h"
#include "core/mono_clock.h"
#include "platform/base/mono_time.h"
#include "platform/base/shared_slot.h"
#include "platform/base/thread_priority.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/keyed_lock.h"
#include "render/draw_cb.h"
#include "render/gpu_device.h"
#include "render/gpu_input.h"
#include "render/shaders.h"
#include "render/upload_target.h"

namespace brenic::engine::render {

using platform::gl::GlFramebuffer;
using platform::gl::GlTexture;
using platform::gl::GpuContext;
using platform::gl::KeyedLock;

namespace {

// Free may be claimed; Writing belongs to the upload thread; Ready holds a finished frame; InUse
// is held by the render thread.
enum class SlotState { Free, Writing, Ready, InUse };

// Uppercase hex with no prefix, for example 255 gives FF. Eight digits fill at most nine of the
// sixteen chars.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

// Shared by the pipe and its thread through shared_ptr, so a thread that outlives Stop still has
// valid state.
struct AsyncInputPipe::State {
  struct Slot {
    // Texture and lock: replaced by the upload thread only while the slot is Writing; read by the
    // render thread only while it is InUse.
    GlTexture texture;
    std::unique_ptr<KeyedLock> lock;
    VideoFormat format;
    // Guarded by mu.
    SlotState state = SlotState::Free;
    // The key the slot's lock was last released with: 1 after a finished upload, 0 when new or
    // given back. The upload thread acquires with this value.
    uint64_t key = 0;
    // Source sequence of the frame in the slot; 0 means no finished frame.
    int64_t seq = 0;
    int64_t arrival = 0;
    int64_t source_frame = -1;
    // Raised whenever the texture is replaced, so the upload thread rebuilds its framebuffer and
    // readers can see a new texture.
    int32_t generation = 0;
  };

  std::shared_ptr<IVideoSource> source;
  GpuDevice* device = nullptr;
  std::shared_ptr<GpuContext> context;
  std::mutex mu;
  std::array<Slot, kSlots> slots;

  std::atomic<bool> stopping{false};
  std::atomic<double> program_fps{30.0};
  // Subtracted from MonoClock::Now to bound how new an uploaded frame may be; 0 or less means no
  // bound.
  std::atomic<int64_t> delay_ticks{0};
  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> overwritten{0};
  std::atomic<int64_t> acquire_failures{0};
  std::atomic<int64_t> recreates{0};
  std::atomic<int64_t> fifo_picks{0};
  std::atomic<uint32_t> render_result{0};
  std::atomic<uint32_t> upload_result{0};
  Histogram upload_ms;  // one writer: the upload thread
  platform::SharedSlot<std::string> error;
  Hooks hooks;  // set before Start, read by the thread

  // Under mu: the first Free slot, else the oldest Ready one (counted as overwritten), marked Writing.
  int Claim() {
    std::lock_guard lock(mu);
    int chosen = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (slots[i].state == SlotState::Free) {
        chosen = i;
        break;
      }
    }
    if (chosen < 0) {
      for (int i = 0; i < kSlots; ++i) {
        // Among Ready slots only, the lowest seq wins; Writing and InUse slots are never taken
        // from their owner.
        if (slots[i].state == SlotState::Ready && (chosen < 0 || slots[i].seq < slots[chosen].seq)) chosen = i;
      }
      // Reached only when no slot is Free or Ready.
      if (chosen < 0) throw std::logic_error("no slot");
      overwritten.fetch_add(1, std::memory_order_relaxed);
    }
    slots[chosen].state = SlotState::Writing;
    return chosen;
  }

  // Under mu: a Writing slot whose frame was not finished: Ready when it still holds an older
  // finished frame (key 1), else Free.
  void Abandon(int index) {
    std::lock_guard lock(mu);
    Slot& slot = slots[index];
    // Key 1 with a seq means the lock still guards the previous finished frame. A just-recreated
    // slot (key 0, seq 0) becomes Free instead.
    slot.state = slot.key == 1 && slot.seq > 0 ? SlotState::Ready : SlotState::Free;
    if (slot.state == SlotState::Free) slot.seq = 0;
  }
};

AsyncInputPipe::AsyncInputPipe(GpuDevice& device, std::shared_ptr<IVideoSource> source)
    : device_(device), source_(std::move(source)), name_(source_ ? source_->Name() : std::string()) {
  if (!source_) throw std::invalid_argument("AsyncInputPipe: no source");
  state_ = std::make_shared<State>();
  state_->source = source_;
  state_->device = &device_;
}

AsyncInputPipe::~AsyncInputPipe() { Dispose(); }

void AsyncInputPipe::SetProgramFps(double fps) { state_->program_fps.store(fps, std::memory_order_relaxed); }
double AsyncInputPipe::ProgramFps() const { return state_->program_fps.load(std::memory_order_relaxed); }
void AsyncInputPipe::SetDelayTicks(int64_t ticks) { state_->delay_ticks.store(ticks, std::memory_order_relaxed); }
int64_t AsyncInputPipe::DelayTicks() const { return state_->delay_ticks.load(std::memory_order_relaxed); }
void AsyncInputPipe::SetHooks(Hooks hooks) { state_->hooks = std::move(hooks); }

int64_t AsyncInputPipe::Uploaded() const { return state_->uploaded.load(std::memory_order_relaxed); }
int64_t AsyncInputPipe::Overwritten() const { return state_->overwritten.load(std::memory_order_relaxed); }
int64_t AsyncInputPipe::AcquireFailures() const { return state_->acquire_failures.load(std::memory_order_relaxed); }
int64_t AsyncInputPipe::SlotRecreates() const { return state_->recreates.load(std::memory_order_relaxed); }
int64_t AsyncInputPipe::FifoPicks() const { return state_->fifo_picks.load(std::memory_order_relaxed); }
uint32_t AsyncInputPipe::RenderAcquireResult() const { return state_->render_result.load(std::memory_order_relaxed); }
uint32_t AsyncInputPipe::UploadAcquireResult() const { return state_->upload_result.load(std::memory_order_relaxed); }
const Histogram& AsyncInputPipe::UploadMs() const { return state_->upload_ms; }

std::string AsyncInputPipe::Error() const {
  auto error = state_->error.Load();
  return error ? *error : std::string();
}

// Only more than 5% above the program rate counts. At 30 fps, 31/1 is not faster (31 is not above
// 31.5) but 32/1 is. A rate with a zero or negative part is never faster.
bool AsyncInputPipe::FasterThan(int32_t num, int32_t den, double program_fps) {
  if (num <= 0 || den <= 0) return false;
  return num / static_cast<double>(den) > program_fps * 1.05;
}

bool AsyncInputPipe::SourceFasterThanProgram() const {
  const VideoFormat format = source_->Format();
  return FasterThan(format.Fps.Num, format.Fps.Den, ProgramFps());
}

// Does nothing while the thread runs and is not stopping. A thread left over from a timed-out Stop
// makes it throw. The context is made once and reused on restart.
void AsyncInputPipe::Start() {
  if (disposed_) throw std::logic_error("upload pipe disposed");
  if (thread_.Running()) {
    if (!state_->stopping.load()) return;
    throw std::logic_error("upload thread of " + name_ + " still running");
  }
  state_->stopping.store(false);
  if (!state_->context) state_->context = device_.CreateContext("upload-" + name_);
  auto state = state_;
  // The thread gets its own copy of the shared state.
  thread_ = platform::Thread("upload-" + name_, [state] { Loop(state); }, platform::ThreadPriority::AboveNormal);
}

void AsyncInputPipe::Stop() {
  if (!thread_.Started()) return;
  state_->stopping.store(true);
  // Wakes a thread waiting on the ring's Written event so it sees stopping at once, not after up
  // to 50 ms.
  if (auto ring = source_->Ring()) ring->Written().Set();
  // A thread that outlives the bound keeps its slots and context (the wrapper says so on stderr).
  if (!thread_.Join(std::chrono::milliseconds(kStopTimeoutMs))) return;
  // The thread object is cleared only after a join, so Start keeps refusing while an old thread
  // still runs.
  thread_ = platform::Thread();
}

void AsyncInputPipe::Dispose() {
  if (disposed_) return;
  Stop();
  disposed_ = true;
  // A held slot keeps its lock as it is: nothing acquires it again, and releasing needs a context
  // this thread may not hold. Textures and fences go to the loader when the last owner drops them.
  held_ = -1;
  // Slot textures and locks are dropped only when no upload thread can still be using them.
  if (!thread_.Running()) {
    std::lock_guard lock(state_->mu);
    for (auto& slot : state_->slots) {
      slot.texture.Reset();
      slot.lock.reset();
    }
  }
}

// Looks only at Ready slots newer than the last taken. It takes the newest when just one is ready
// or the source outruns the program, which skips the rest; otherwise it takes the oldest, so
// frames play in order. For example, with Ready seqs 5, 6 and 7, last taken 4 and equal rates, seq
// 5 is taken and counted as a FIFO pick.
bool AsyncInputPipe::TryTakeLatest(int64_t& seq, int64_t& arrival, int64_t& source_frame) {
  seq = 0;
  arrival = 0;
  source_frame = -1;
  State& s = *state_;
  int chosen = -1;
  {
    std::lock_guard lock(s.mu);
    int ready = 0, newest = -1, oldest = -1;
    for (int i = 0; i < kSlots; ++i) {
      const State::Slot& slot = s.slots[i];
      if (slot.state != SlotState::Ready || slot.seq <= last_taken_) continue;
      ++ready;
      if (newest < 0 || slot.seq > s.slots[newest].seq) newest = i;
      if (oldest < 0 || slot.seq < s.slots[oldest].seq) oldest = i;
    }
    if (ready == 0) return false;
    chosen = ready == 1 || SourceFasterThanProgram() ? newest : oldest;
    // Marked InUse under mu before the lock is taken outside it, so the upload thread cannot claim
    // it meanwhile.
    s.slots[chosen].state = SlotState::InUse;
    if (chosen != newest) s.fifo_picks.fetch_add(1, std::memory_order_relaxed);
  }
  State::Slot& slot = s.slots[chosen];
  // A zero timeout means the render thread never waits. On failure the slot goes back to Ready for
  // the next try.
  const uint32_t result = slot.lock->Acquire(1, 0);
  if (result != KeyedLock::kOk) {
    s.acquire_failures.fetch_add(1, std::memory_order_relaxed);
    s.render_result.store(result, std::memory_order_relaxed);
    std::lock_guard lock(s.mu);
    slot.state = SlotState::Ready;
    return false;
  }
  // The previous slot is let go only once the new one is held, so there is always a picture. Its
  // key 0 matches what the upload thread will acquire with.
  if (held_ >= 0) {
    State::Slot& old = s.slots[held_];
    old.lock->Release(0);
    std::lock_guard lock(s.mu);
    old.key = 0;
    old.seq = 0;
    old.state = SlotState::Free;
  }
  held_ = chosen;
  std::lock_guard lock(s.mu);
  // Stops the same frame from being taken twice.
  last_taken_ = slot.seq;
  seq = slot.seq;
  arrival = slot.arrival;
  source_frame = slot.source_frame;
  return true;
}

// Not under mu: held_ and the InUse slot's texture belong to the render thread.
const GlTexture* AsyncInputPipe::Picture() const {
  return held_ >= 0 ? &state_->slots[held_].texture : nullptr;
}

int32_t AsyncInputPipe::PictureGeneration() const {
  if (held_ < 0) return -1;
  std::lock_guard lock(state_->mu);
  return state_->slots[held_].generation;
}

void AsyncInputPipe::Loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  // Everything GL on this thread dies before the context is released at the end.
  struct Released {
    std::shared_ptr<GpuContext> context;
    ~Released() { context->Release(); }
  };
  try {
    s.context->MakeCurrent();
    Released release{s.context};
    Shaders shaders(*s.device);
    GpuInput input(*s.device);
    DrawCB scratch;
    std::array<GlFramebuffer, kSlots> fbos;
    std::array<int32_t, kSlots> fbo_generation;
    fbo_generation.fill(-1);
    int64_t last_uploaded = 0;

    while (!s.stopping.load(std::memory_order_acquire)) {
      // Camera slots swap rings live: read it anew every turn and keep it for the lease.
      std::shared_ptr<FrameRing> ring = s.source->Ring();
      const int64_t delay = s.delay_ticks.load(std::memory_order_relaxed);
      // Frames that arrived after the cutoff are left for later, which delays the picture by the
      // set amount.
      const int64_t cutoff = delay > 0 ? MonoClock::Now() - delay : FrameRing::kNoLimit;
      FrameLease lease = FrameLease::TryAcquireLatest(ring, last_uploaded, cutoff);
      if (!lease) {
        // With a delay, a frame may be waiting but still too new, so the Written event would not
        // help; the loop polls every 2 ms instead. Without a ring there is no event to wait on.
        if (delay > 0 || !ring) {
          platform::SleepForNs(2 * platform::kNsPerMs);
        } else {
          ring->Written().WaitFor(std::chrono::milliseconds(50));
        }
        if (s.hooks.Idle) s.hooks.Idle();
        continue;
      }
      const FrameView& frame = lease.View();
      const int64_t t0 = MonoClock::Now();
      const int index = s.Claim();
      State::Slot& slot = s.slots[index];
      bool acquired = false;
      try {
        if (s.hooks.BeforeUpload) s.hooks.BeforeUpload(frame);
        if (!slot.texture || slot.texture.Width() != frame.Format.Width ||
            slot.texture.Height() != frame.Format.Height) {
          // Made first and swapped in together, so a failure leaves the slot as it was.
          GlTexture texture(GL_RGBA8, frame.Format.Width, frame.Format.Height);
          auto fresh = std::make_unique<KeyedLock>();
          // The framebuffer is dropped while it still refers to the old texture.
          fbos[index].Reset();
          slot.texture = std::move(texture);
          slot.lock = std::move(fresh);
          {
            std::lock_guard lock(s.mu);
            // The fresh lock is acquired with the recorded key 0 below. Seq 0 tells Abandon there
            // is no finished frame left to keep.
            ++slot.generation;
            slot.key = 0;
            slot.seq = 0;
          }
          s.recreates.fetch_add(1, std::memory_order_relaxed);
        }
        slot.format = frame.Format;
        uint64_t key;
        {
          std::lock_guard lock(s.mu);
          key = slot.key;
        }
        // Waits up to kUploadAcquireMs. On failure the slot is given back, and since last_uploaded
        // is unchanged the lease is dropped at continue.
        const uint32_t result = slot.lock->Acquire(key, kUploadAcquireMs);
        if (result != KeyedLock::kOk) {
          s.acquire_failures.fetch_add(1, std::memory_order_relaxed);
          s.upload_result.store(result, std::memory_order_relaxed);
          s.Abandon(index);
          continue;
        }
        acquired = true;
        int32_t generation;
        {
          std::lock_guard lock(s.mu);
          generation = slot.generation;
        }
        // The framebuffer is rebuilt when the texture was replaced or none was made yet.
        if (fbo_generation[index] != generation || !fbos[index]) {
          fbos[index] = GlFramebuffer(slot.texture);
          fbo_generation[index] = generation;
        }
        UploadTarget target{&fbos[index], slot.texture.Name(), slot.texture.Width(), slot.texture.Height()};
        Shaders::SetOpaque();
        input.UploadInto(frame, shaders, scratch, target);
        slot.lock->Release(1);  // fences and flushes
        acquired = false;
        {
          // The frame becomes visible to TryTakeLatest only here, after the lock release has
          // fenced the draw.
          std::lock_guard lock(s.mu);
          slot.key = 1;
          slot.seq = frame.Seq;
          slot.arrival = frame.Arrival;
          slot.source_frame = frame.SourceFrame;
          slot.state = SlotState::Ready;
        }
        last_uploaded = frame.Seq;
        s.uploaded.fetch_add(1, std::memory_order_relaxed);
        lease.Release();
        // The time counted runs from the lease to publication, without the idle wait before it.
        s.upload_ms.Add(MonoClock::ToMs(MonoClock::Now() - t0));
      } catch (const std::exception& e) {
        // One bad frame. Once the lock was taken the slot's content is undefined: released with
        // key 0, the slot starts over as Free. Before that nothing was touched: the lock keeps the
        // key it had (the recorded key must stay in step with it) and so does the slot's frame.
        if (acquired) {
          slot.lock->Release(0);
          std::lock_guard lock(s.mu);
          slot.key = 0;
          slot.seq = 0;
          slot.state = SlotState::Free;
        } else {
          s.Abandon(index);
        }
        s.error.Emplace(e.what());
        // The bad frame counts as done, the same as an uploaded one.
        last_uploaded = frame.Seq;
      }
    }
    // GL objects are freed while the context is still current, before Released gives it up.
    for (auto& fbo : fbos) fbo.Reset();
    input.DisposeTextures();
    shaders.Dispose();
  } catch (const std::exception& e) {
    // A failure in setup or in context handling ends the thread, and Error reports it.
    s.error.Emplace(e.what());
  }
}

std::string AsyncInputPipe::FormatStatistics(int64_t uploaded, int64_t overwritten, int64_t fifo_picks,
                                             int64_t acquire_failures, int64_t recreates, const Histogram& upload_ms,
                                             const std::string& error, uint32_t render_result, uint32_t upload_result) {
  // Static, so the line can be built from figures taken elsewhere; both acquire results appear in
  // hex.
  return "upload pipe: uploaded=" + std::to_string(uploaded) + " overwritten=" + std::to_string(overwritten) +
         " fifoPicks=" + std::to_string(fifo_picks) + " acquireFailures=" + std::to_string(acquire_failures) +
         " recreates=" + std::to_string(recreates) + " uploadMs " + upload_ms.Summary().ToString() +
         " error=" + error + " hr render=0x" + Hex(render_result) + " upload=0x" + Hex(upload_result);
}

std::string AsyncInputPipe::StatisticsLine() const {
  return FormatStatistics(Uploaded(), Overwritten(), FifoPicks(), AcquireFailures(), SlotRecreates(), UploadMs(),
                          Error(), RenderAcquireResult(), UploadAcquireResult());
}

}  // namespace brenic::engine::render
