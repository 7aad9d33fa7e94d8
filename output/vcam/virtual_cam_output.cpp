/*
 * Runs the virtual camera on a Core that the owning object and the writer thread's body share
 * through a shared_ptr. The writer's Run loop calls Watch on a timer: Watch opens the camera
 * memory, reads the consumer's beat and request, takes the writer lock and rebuilds the GPU
 * objects at the requested size. Between watches, Run pops filled slots from ready and copies them
 * into the memory with WriteSlot. Tap, on the render thread, fills a slot from free_slots and
 * pushes it onto ready. A Rebuild replaces the whole slot set, and Belongs keeps a slot from an
 * older set from ever being recycled.
 */
#include "output/vcam/virtual_cam_output.h"

#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_name.h"
#include "output/vcam/vcam_request.h"
#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"
#include "output/vcam/vcam_writer_lock.h"
#include "platform/base/callback_list.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/base/rate_decimator.h"
#include "platform/base/shared_slot.h"
#include "platform/gl/staging_buffer.h"
#include "render/gpu_scaler.h"
#include "render/nv12_converter.h"

namespace brenic::engine::output {

namespace {

// Watch period while the camera memory is open; Run picks kWatchClosed instead when the memory
// could not be opened.
constexpr auto kWatchOpen = std::chrono::milliseconds(250);
constexpr auto kWatchClosed = std::chrono::milliseconds(1000);
// One shared budget for reading back both planes of a picture. The chroma read only gets what the
// luma read left over.
constexpr int64_t kReadBudgetNs = 500'000'000;
// With three slots, one can be read back by the writer, one filled by Tap and one left waiting in
// ready.
constexpr int kSlots = 3;

// Monotonic nanoseconds, used to time taps and to measure the read-back budget.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Shared by VirtualCamOutput and the writer thread's lambda, so a body still running after
// Dispose's timed join keeps every object it touches alive.
struct VirtualCamOutput::Core {
  // Two staging buffers: luma w x h, interleaved chroma w x h / 2.
  struct Slot {
    // For 1280x720, Y holds 921600 bytes and Uv holds 460800. Width and Height record the size the
    // slot was made for, so WriteSlot skips a slot left over from before a size change.
    Slot(int w, int h)
        : Y(static_cast<size_t>(w) * h), Uv(static_cast<size_t>(w) * h / 2), Width(w), Height(h) {}
    platform::gl::StagingBuffer Y;
    platform::gl::StagingBuffer Uv;
    int Width, Height;
  };

  // A non-empty Options.SectionName wins and discards VcamName's error. camera_lock can be built
  // from section_name because section_name is declared earlier in Core.
  Core(render::GpuDevice& d, int w, int h, double f, LogProvider l, Options o, vcam::VcamName::Result n)
      : device(d), engine_width(w), engine_height(h), engine_fps(f), log(std::move(l)),
        section_name(o.SectionName.empty() ? std::move(n.Name) : std::move(o.SectionName)),
        name_error(o.SectionName.empty() ? std::move(n.Error) : std::string()),
        clock(o.Clock ? std::move(o.Clock) : std::function<int64_t()>(vcam::VcamBeat::Now)),
        watch_hook(std::move(o.WatchHook)), camera_lock(section_name) {
    // An empty provider is replaced by one that yields null, so Log can always call log().
    if (!log) log = [] { return static_cast<ffmpeg::RollingLog*>(nullptr); };
  }

  void Log(const std::string& text) {
    if (ffmpeg::RollingLog* rolling = log()) rolling->Write("vcam", text);
  }

  // A watch failing the same way every 250 ms logs and stores its message once. A different
  // message replaces it, and a successful Rebuild clears it.
  void Fail(const std::string& message) {
    {
      std::lock_guard lock(error_mu);
      const auto last = last_error.Load();
      if (last && *last == message) return;
      last_error.Emplace(message);
    }
    Log(message);
  }

  // After Rebuild, slots holds only the new set, so an old slot fails this test. Callers then drop
  // it instead of returning it to free_slots.
  bool Belongs(const std::shared_ptr<Slot>& slot) {  // under queue_mu
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
  }

  // Under state_mu. True when active changed (the caller raises Changed once it let go).
  bool SetActiveLocked(bool value) {
    // The switch is read again here: an "off" (or a dispose) that landed since the watch read it wins.
    if (value && (!enabled.load() || disposed.load())) value = false;
    // No change means no Changed event for the caller to raise.
    if (active.load() == value) return false;
    active.store(value);
    if (value) {
      Log("an app is watching the camera (" + std::to_string(current_width) + "x" + std::to_string(current_height) +
          " @ " + std::to_string(camera_fps.load()) + ")");
    } else {
      Log("camera idle");
      // Queued pictures go back to free_slots so the next activation never writes a stale picture.
      // state_mu is held here, matching the state-before-queue lock order.
      std::lock_guard lock(queue_mu);
      while (!ready.empty()) {
        if (Belongs(ready.front())) free_slots.push_back(ready.front());
        ready.pop_front();
      }
    }
    return true;
  }

  void SetActive(bool value) {
    bool changed_now;
    {
      std::lock_guard state(state_mu);
      changed_now = SetActiveLocked(value);
    }
    // Raised after state_mu is released, so a handler may call Enabled or Status.
    if (changed_now) changed.Raise();
  }

  // Writer thread. Whether another engine writes into this camera, announced when it changes.
  void WatchHolder() {
    // While this engine holds the lock nobody else can, so no system call is made. A holder
    // reported with this process's pid counts as none.
    pid_t other = camera_lock.Held() ? 0 : vcam::VcamWriterLock::Holder(section_name);
    if (other == ::getpid()) other = 0;
    // seen_holder starts at 0, so Changed is raised only when another engine first shows up,
    // changes or lets go.
    if (other == seen_holder) return;
    seen_holder = other;
    if (other != 0) Log("camera in use by another engine (pid " + std::to_string(other) + ")");
    changed.Raise();
  }

  // Writer thread. The first engine to write holds the camera until it is switched off or ends.
  bool TakeCamera() {
    const auto attempt = camera_lock.Take();
    // A lock error is recorded, but the Held result is still returned as it stands.
    if (!attempt.Error.empty()) Fail("camera lock: " + attempt.Error);
    return attempt.Held;
  }

  // Under gpu_mu and map_mu.
  void FreeGpu() {
    // Set first, so WriteSlot (under map_mu) and Tap (under gpu_mu) see the objects as gone.
    // Clearing slots makes every outstanding slot fail Belongs.
    gpu_freed.store(true);
    {
      std::lock_guard lock(queue_mu);
      ready.clear();
      free_slots.clear();
      slots.clear();
    }
    scaler.reset();
    converter.reset();
  }

  void Rebuild(int width, int height) {
    {
      std::lock_guard state(state_mu);
      // Tap stops queuing while the objects are replaced. No Changed is raised here; Watch's
      // following SetActive decides the final state.
      active.store(false);
    }
    std::lock_guard gpu(gpu_mu);
    std::lock_guard map(map_mu);
    try {
      FreeGpu();
      converter = std::make_unique<render::Nv12Converter>(device, width, height);
      // At the engine's own size the converter reads the program texture directly and no scaler is
      // made.
      if (width != engine_width || height != engine_height) {
        scaler = std::make_unique<render::GpuScaler>(device, width, height);
      }
      std::vector<std::shared_ptr<Slot>> made;
      for (int i = 0; i < kSlots; ++i) made.push_back(std::make_shared<Slot>(width, height));
      // Objects made here are visible to the render thread's context only after a flush.
      glFlush();
      {
        std::lock_guard lock(queue_mu);
        slots = made;
        free_slots = made;
      }
      current_width = width;
      current_height = height;
      // Cleared only once new slots and converter exist, so no reader sees a half-built set.
      gpu_freed.store(false);
      last_error.Store(nullptr);
    } catch (const std::exception& e) {
      // Leaves converter null, so Watch's SetActive(converter != nullptr) stays idle. The next
      // watch retries the Rebuild, and Fail logs a repeated error only once.
      FreeGpu();
      Fail(std::string("gpu setup: ") + e.what());
    }
  }

  // Each step builds on the one before it: name check, lock release on "off", holder check,
  // reopen, then the request. The final branch takes the camera lock only when a request exists,
  // the beat is fresh and the switch is on.
  void Watch() {
    if (!name_error.empty()) {
      // No memory at all rather than the user's own.
      Fail(name_error);
      SetActive(false);
      return;
    }
    // Read once for both the lock release and the final decision. SetActiveLocked reads it again
    // under state_mu.
    const bool on = enabled.load();
    // Switched off: the camera is free for another engine.
    if (!on) camera_lock.Release();
    WatchHolder();
    if (section && section.Unlinked()) {
      // The module made the memory again: the old object is nobody's any more.
      section.Close();
      connected.store(false);
      memory.Store(nullptr);
    }
    if (!section) {
      auto opened = vcam::VcamSection::Open(section_name);
      // Opened announces the connection; NoAccess is recorded; Failed throws to Run, which logs it
      // as "watch:". Missing and Refused simply wait for the next watch.
      switch (opened.Status) {
        case vcam::VcamOpenStatus::Opened:
          section = std::move(opened.Section);
          connected.store(true);
          memory.Emplace(section_name);
          Log("camera memory opened: " + section_name);
          changed.Raise();
          break;
        case vcam::VcamOpenStatus::NoAccess:
          Fail("no access to " + section_name + ": " + opened.Message);
          break;
        case vcam::VcamOpenStatus::Failed:
          throw std::runtime_error(opened.Message);
        case vcam::VcamOpenStatus::Missing:
        case vcam::VcamOpenStatus::Refused:
          break;
      }
      if (!section) {
        SetActive(false);
        return;
      }
    }
    vcam::VcamHeader& header = section.Header();
    // The consumer counts as watching only while its beat, judged against clock(), is fresh.
    const bool fresh =
        vcam::VcamBeat::ConsumerFresh(vcam::Shared(header.ConsumerBeat).load(std::memory_order_acquire), clock());
    const auto request = vcam::VcamRequest::Read(header);
    if (watch_hook) watch_hook();
    // The short-circuit order means the camera lock is taken only when this engine is about to
    // write.
    if (request && fresh && on && TakeCamera()) {
      // A missing converter (first request or a failed Rebuild) forces a rebuild even at an
      // unchanged size.
      if (request->Width != current_width || request->Height != current_height || !converter) {
        Rebuild(request->Width, request->Height);
      }
      camera_fps.store(request->Fps);
      // Tap's decimator uses this ratio to skip engine frames when the camera asks for a lower
      // rate.
      ratio.store(platform::RateDecimator::Ratio(request->Fps, engine_fps));
      SetActive(converter != nullptr);
    } else {
      SetActive(false);
    }
  }

  void WriteSlot(Slot& slot) {
    const int w = current_width, h = current_height;
    // A picture queued just before "off" or before another engine took the camera is not written.
    if (!section || !camera_lock.Held() || !active.load() || slot.Width != w || slot.Height != h) return;
    const auto target = vcam::VcamWriter::Begin(section, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    // When Begin gives no target, the picture is dropped without counting it in dropped.
    if (!target) return;
    bool complete = false;
    {
      std::lock_guard map(map_mu);
      if (!gpu_freed.load()) {
        const int64_t start = SteadyNs();
        // Time left of the shared budget, clamped at 0. If the luma read takes 120 ms, the chroma
        // read may take up to 380 ms.
        const auto left = [&] { return static_cast<uint64_t>(std::max<int64_t>(0, kReadBudgetNs - (SteadyNs() - start))); };
        uint8_t* out = section.Slot(*target);
        using Result = platform::gl::StagingBuffer::ReadResult;
        // Chroma follows luma at offset w*h, as h/2 rows of w bytes holding interleaved UV.
        complete = slot.Y.TryRead(out, w, h, left()) == Result::Ok &&
                   slot.Uv.TryRead(out + static_cast<size_t>(w) * h, w, h / 2, left()) == Result::Ok;
      }
    }
    // A slot left half written is marked 0 x 0, so no reader takes its mixed planes for a picture.
    vcam::VcamWriter::Finish(section, *target, complete ? w : 0, complete ? h : 0, complete);
    // Only complete writes count in frames.
    if (complete) frames.fetch_add(1);
  }

  void Run() {
    auto next_watch = std::chrono::steady_clock::now();
    while (!disposed.load()) {
      if (std::chrono::steady_clock::now() >= next_watch) {
        try {
          Watch();
        } catch (const std::exception& e) {
          Fail(std::string("watch: ") + e.what());
        }
        // The period follows whether the watch left the memory open.
        next_watch = std::chrono::steady_clock::now() + (section ? kWatchOpen : kWatchClosed);
      }
      std::shared_ptr<Slot> slot;
      {
        std::unique_lock lock(queue_mu);
        // The wait is bounded at 100 ms so the watch timer still runs when no pictures arrive.
        if (ready.empty() && !disposed.load()) queue_cv.wait_for(lock, std::chrono::milliseconds(100));
        if (!ready.empty()) {
          slot = ready.front();
          ready.pop_front();
        }
      }
      if (!slot || disposed.load()) continue;
      try {
        WriteSlot(*slot);
      } catch (const std::exception& e) {
        Fail(std::string("write: ") + e.what());
      }
      std::lock_guard lock(queue_mu);
      // A slot from a replaced set is let go here and freed with its last owner.
      if (Belongs(slot)) free_slots.push_back(slot);
    }
    // Locks are taken in gpu-then-map order. The objects are freed on the writer's own context,
    // still current until the body releases it.
    std::lock_guard gpu(gpu_mu);
    std::lock_guard map(map_mu);
    FreeGpu();
    section.Close();
    camera_lock.Release();
  }

  void Tap(const platform::gl::GlTexture& texture) {
    // Cheap atomic exits before any lock, since this runs on the render thread.
    if (!active.load() || disposed.load()) return;
    if (!decimator.Take(ratio.load())) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(queue_mu);
      // free_slots is used as a stack. When it is empty, the oldest waiting picture is overwritten
      // and counted as dropped.
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      } else if (!ready.empty()) {
        // The newest picture wins: the oldest one waiting is given up.
        slot = ready.front();
        ready.pop_front();
        dropped.fetch_add(1);
      } else {
        dropped.fetch_add(1);
        return;
      }
    }
    const int64_t start = SteadyNs();
    // The render thread never waits for a Rebuild holding gpu_mu; the picture is dropped instead.
    std::unique_lock gpu(gpu_mu, std::try_to_lock);
    if (!gpu.owns_lock()) {
      std::lock_guard lock(queue_mu);
      if (Belongs(slot)) free_slots.push_back(slot);
      dropped.fetch_add(1);
      return;
    }
    bool current;
    {
      std::lock_guard lock(queue_mu);
      // Checked again after gpu_mu is taken, because a Rebuild may have replaced the set between
      // taking the slot and taking the lock.
      current = Belongs(slot);
    }
    // A slot that failed Belongs is not returned, so it dies with its old set.
    if (disposed.load() || gpu_freed.load() || !converter || !current) {
      std::lock_guard lock(queue_mu);
      if (current) free_slots.push_back(slot);
      return;
    }
    try {
      // The scaler exists only when the camera's size differs from the engine's.
      if (scaler) {
        scaler->Scale(texture);
        converter->Convert(scaler->Output());
      } else {
        converter->Convert(texture);
      }
      slot->Y.CopyFrom(converter->Luma(), GL_RED, slot->Width, slot->Height);
      // Chroma is copied as two-byte RG texels at half size. For 1280x720 that is 640x360x2 =
      // 460800 bytes, exactly Uv's size.
      slot->Uv.CopyFrom(converter->Chroma(), GL_RG, slot->Width / 2, slot->Height / 2);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(queue_mu);
        free_slots.push_back(slot);
      }
      dropped.fetch_add(1);
      // gpu_mu is released before Fail logs, so logging never holds up the next tap's try-lock.
      gpu.unlock();
      Fail(std::string("tap: ") + e.what());
      return;
    }
    {
      std::lock_guard lock(queue_mu);
      ready.push_back(slot);
    }
    // Wakes the writer from its 100 ms wait as soon as a picture is queued.
    queue_cv.notify_one();
    gpu.unlock();
    // Only successful taps add time, so tapMs averages completed GPU work.
    tap_ns.fetch_add(SteadyNs() - start);
    taps.fetch_add(1);
  }

  render::GpuDevice& device;
  const int engine_width, engine_height;
  const double engine_fps;
  LogProvider log;
  const std::string section_name;  // empty when name_error says why
  const std::string name_error;
  const std::function<int64_t()> clock;
  const std::function<void()> watch_hook;

  std::mutex gpu_mu;  // GPU objects: creating, using, freeing
  std::mutex map_mu;  // reading staging buffers back against freeing them
  std::mutex queue_mu;
  // enabled and active change together under it, so an "off" is final until the next "on";
  // taken before queue_mu, never with gpu_mu or map_mu.
  std::mutex state_mu;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<Slot>> ready;        // guarded by queue_mu; oldest first
  std::vector<std::shared_ptr<Slot>> free_slots;  // guarded by queue_mu; a stack
  std::vector<std::shared_ptr<Slot>> slots;       // guarded by queue_mu; of the current size

  std::unique_ptr<render::Nv12Converter> converter;  // guarded by gpu_mu
  std::unique_ptr<render::GpuScaler> scaler;         // guarded by gpu_mu
  int current_width = 0, current_height = 0;         // writer thread
  vcam::VcamSection section;                         // writer thread
  vcam::VcamWriterLock camera_lock;                  // writer thread
  pid_t seen_holder = 0;                             // writer thread

  std::atomic<bool> connected{false}, active{false}, enabled{true}, disposed{false}, gpu_freed{false};
  // Reported until the first request sets it.
  std::atomic<int32_t> camera_fps{30};
  std::atomic<double> ratio{1.0};
  platform::RateDecimator decimator;  // render thread
  // Counters read by Status without a lock.
  std::atomic<int64_t> frames{0}, dropped{0}, taps{0}, tap_ns{0};
  std::mutex error_mu;  // serialises Fail's compare and store
  platform::SharedSlot<std::string> last_error;
  platform::SharedSlot<std::string> memory;
  platform::CallbackList changed;
};

VirtualCamOutput::VirtualCamOutput(render::GpuDevice& device, int width, int height, double fps, LogProvider log,
                                   Options options)
    : core_(std::make_shared<Core>(device, width, height, fps, std::move(log), std::move(options),
                                   vcam::VcamName::FromEnvironment())) {
  // The context is created here and made current on the writer thread, where every GPU object of
  // the camera is built and freed.
  auto context = device.CreateContext("vcam-writer");
  thread_ = platform::Thread(
      "vcam-writer",
      [core = core_, context] {
        context->MakeCurrent();
        core->Run();
        context->Release();
      },
      platform::ThreadPriority::AboveNormal);
}

// Safe to follow an explicit Dispose, which returns at once the second time.
VirtualCamOutput::~VirtualCamOutput() { Dispose(); }

void VirtualCamOutput::Enabled(bool value) {
  bool went_idle = false;
  {
    std::lock_guard state(core_->state_mu);
    // An unchanged switch raises nothing. Turning it on leaves watching alone until the next Watch
    // finds a request.
    if (core_->enabled.load() == value) return;
    core_->enabled.store(value);
    if (!value) went_idle = core_->SetActiveLocked(false);
  }
  // One raise for watching going idle and one for the switch itself.
  if (went_idle) core_->changed.Raise();
  core_->changed.Raise();
}

void VirtualCamOutput::Tap(const platform::gl::GlTexture& texture, int64_t) { core_->Tap(texture); }

boost::json::object VirtualCamOutput::Status() const {
  // Read once, so w, h and fps are filled exactly when "watching" is reported true.
  const bool watching = core_->active.load();
  boost::json::object status;
  status["enabled"] = core_->enabled.load();
  status["connected"] = core_->connected.load();
  status["watching"] = watching;
  if (watching) {
    // Rebuild writes the size while holding gpu_mu, so taking it here avoids reading a
    // half-written size.
    std::lock_guard gpu(core_->gpu_mu);
    status["w"] = core_->current_width;
    status["h"] = core_->current_height;
    status["fps"] = core_->camera_fps.load();
  } else {
    status["w"] = nullptr;
    status["h"] = nullptr;
    status["fps"] = nullptr;
  }
  status["frames"] = core_->frames.load();
  status["dropped"] = core_->dropped.load();
  const int64_t taps = core_->taps.load();
  // Average tap cost in ms. For example, 3,000,000 ns over 2 taps gives 1.5.
  status["tapMs"] = taps == 0 ? 0.0 : platform::RoundHalfEven(core_->tap_ns.load() / 1e6 / taps, 3);
  const auto memory = core_->memory.Load();
  status["memory"] = memory ? boost::json::value(*memory) : boost::json::value(nullptr);
  const auto error = core_->last_error.Load();
  status["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
  // With no section name, there is no camera lock to ask about.
  const pid_t holder = core_->section_name.empty() ? 0 : vcam::VcamWriterLock::Holder(core_->section_name);
  status["inUseBy"] = holder != 0 && holder != ::getpid() ? boost::json::value(holder) : boost::json::value(nullptr);
  return status;
}

int VirtualCamOutput::SubscribeChanged(std::function<void()> handler) { return core_->changed.Add(std::move(handler)); }

void VirtualCamOutput::UnsubscribeChanged(int id) { core_->changed.Remove(id); }

void VirtualCamOutput::Dispose() {
  // exchange makes every call after the first return at once.
  if (core_->disposed.exchange(true)) return;
  {
    std::lock_guard state(core_->state_mu);
    // Cleared under state_mu so it cannot race an Enabled or a watch. Tap stops queuing at its
    // next check.
    core_->active.store(false);
  }
  {
    std::lock_guard lock(core_->queue_mu);
    // Notifying under queue_mu means a writer between its disposed check and its wait cannot miss
    // the wake-up.
    core_->queue_cv.notify_all();
  }
  // The body frees the GPU objects and the memory on its own context when it ends; a body that
  // outlives the wait still co-owns them.
  thread_.Join(std::chrono::milliseconds(3000));
}

}  // namespace brenic::engine::output
