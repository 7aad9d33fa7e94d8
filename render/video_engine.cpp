/*
 * Runs one render tick per frame-clock period. Each tick takes each input's newest frame, through
 * an async upload pipe when one exists or else by leasing from the source's ring, then decides and
 * announces input status, advances the switcher, and renders program and preview through the
 * compositor and screens. It then runs the texture taps and the thumbnail and records timings,
 * which drive the preview governor once a second. Start builds the pipes and a clock that holds
 * the engine only weakly, and hands the GL context to the clock thread. Stop disposes the clock
 * and frees the pipes only once that thread has ended. Each stage's exceptions are caught and
 * counted per site, so the tick carries on.
 */
#include "render/video_engine.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/frame_lease.h"
#include "core/mono_clock.h"
#include "platform/base/numbers.h"
#include "platform/gl/gpu_context.h"
#include "render/compositor.h"
#include "render/gpu_device.h"

namespace brenic::engine::render {

using platform::FormatFixed;
using platform::gl::GlTexture;

namespace {

// Ten seconds of clock ticks. After a site's first failure, its later failures are printed at most
// once per this interval.
constexpr int64_t kReportEveryTicks = 10 * MonoClock::Frequency;

const char* SiteName(VideoEngine::Site site) {
  // Indexed by the Site value cast to size_t, so this order has to follow the enum's order.
  static constexpr const char* kNames[] = {"input",       "status handler", "switcher",    "render",   "program tap",
                                           "feed tap",    "virtual camera tap", "preview tap", "thumbnail"};
  return kNames[static_cast<size_t>(site)];
}

// The format's rate, or fallback when it is not a positive finite number.
double RateOr(const Rational& rate, double fallback) {
  // Checked before dividing, so a zero denominator never divides. For example, {30000, 1001} gives
  // 29.97.
  if (rate.Den == 0) return fallback;
  const double fps = rate.Num / static_cast<double>(rate.Den);
  // Zero, negative, NaN or infinite rates fall back, so {0, 1} yields the fallback.
  return std::isfinite(fps) && fps > 0 ? fps : fallback;
}

bool EnvIs(const char* name, const char* value) {
  // An unset variable counts as not matching.
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

// What the clock holds: a weak link, so engine and clock never own each other. A running tick
// keeps the engine alive for its own duration.
class TickForwarder final : public ITickHandler {
 public:
  explicit TickForwarder(std::weak_ptr<VideoEngine> engine) : engine_(std::move(engine)) {}
  void OnTick(const TickInfo& tick) override {
    // If the engine is already gone, the tick does nothing. The locked pointer keeps the engine
    // alive until OnTick returns.
    if (auto engine = engine_.lock()) engine->OnTick(tick);
  }
  std::optional<std::string> DescribeLastTick() override {
    auto engine = engine_.lock();
    return engine ? engine->DescribeLastTick() : std::nullopt;
  }
  void KeepAlive() override {
    if (auto engine = engine_.lock()) engine->KeepAlive();
  }

 private:
  std::weak_ptr<VideoEngine> engine_;
};

}  // namespace

// AsyncUpload and PreviewOnDemand default to on and are turned off only by the exact values "0"
// and "1". KeepAlive and ProbeAllocations default to off and are turned on only by "1".
VideoEngineOptions VideoEngineOptions::FromEnvironment() {
  VideoEngineOptions options;
  options.AsyncUpload = !EnvIs("BRENIC_ASYNC_UPLOAD", "0");
  options.KeepAlive = EnvIs("BRENIC_KEEPALIVE", "1");
  options.PreviewOnDemand = !EnvIs("BRENIC_PREVIEW_ALWAYS", "1");
  options.ProbeAllocations = EnvIs("BRENIC_ALLOC_PROBE", "1");
  return options;
}

VideoEngine::VideoEngine(GpuDevice& device, Compositor& compositor, std::vector<std::shared_ptr<IVideoSource>> sources,
                         Switcher& switcher, Rational fps, VideoEngineOptions options)
    : device_(device),
      compositor_(compositor),
      switcher_(switcher),
      fps_(fps),
      options_(options),
      screens_(device),
      pacer_(options_.GpuPoll, nullptr, [this] { compositor_.CountSlowStep(); }),
      alloc_probe_(options_.ProbeAllocations) {
  // Too many sources are rejected before any InputRuntime is built. The position in sources
  // becomes the input index used everywhere else.
  if (sources.size() > static_cast<size_t>(kMaxInputs)) {
    throw std::invalid_argument("at most " + std::to_string(kMaxInputs) + " inputs");
  }
  for (auto& source : sources) inputs_.push_back(std::make_unique<InputRuntime>(std::move(source)));
  // Later reads go through load(), so this starting value can be changed at run time.
  PreviewOnDemand = options_.PreviewOnDemand;
}

VideoEngine::~VideoEngine() {
  // With false, no source Stop is called, so Stop has no source failure to rethrow from the
  // destructor.
  Stop(false);
  snapshots_.Stop();
}

std::shared_ptr<FrameClock> VideoEngine::Clock() const {
  // Start and Stop replace clock_ under the same mutex. The tick itself reads clock_slot_ instead.
  std::lock_guard lock(control_mu_);
  return clock_;
}

void VideoEngine::SetRenderHook(std::function<void()> hook) {
  // An empty function is stored as null, so the tick skips it. The shared pointer lets the tick's
  // Load keep the callable alive while it runs.
  render_hook_.Store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

int VideoEngine::AddInputStatusChanged(StatusHandler handler) {
  std::lock_guard lock(control_mu_);
  auto list = handlers_.Load();
  // Copy-on-write: a new list is built and published whole, so a RaiseStatus already iterating the
  // old list is unaffected. Tokens start at 1 and only grow, so none is reused.
  auto next = list ? std::make_shared<std::vector<std::pair<int, StatusHandler>>>(*list)
                   : std::make_shared<std::vector<std::pair<int, StatusHandler>>>();
  next->emplace_back(++next_token_, std::move(handler));
  handlers_.Store(std::move(next));
  return next_token_;
}

void VideoEngine::RemoveInputStatusChanged(int token) {
  std::lock_guard lock(control_mu_);
  auto list = handlers_.Load();
  if (!list) return;
  auto next = std::make_shared<std::vector<std::pair<int, StatusHandler>>>(*list);
  // An unknown token leaves the entries unchanged, though a fresh copy is still published.
  std::erase_if(*next, [&](const auto& entry) { return entry.first == token; });
  handlers_.Store(std::move(next));
}

// ---- start and stop -------------------------------------------------------------------------

void VideoEngine::Start(bool start_sources) {
  std::lock_guard lock(control_mu_);
  // A previous Stop left the clock thread running. Starting is refused until that thread has
  // ended; after that, stuck_ is cleared and a new clock replaces the old one.
  if (stuck_.load() && clock_ && clock_->ThreadRunning()) {
    throw std::logic_error("render clock still running");
  }
  stuck_ = false;
  // A second Start returns here without starting sources again or building a new clock.
  if (clock_ && clock_->ThreadRunning()) return;  // already started
  // Pipes survive a Stop whose clock thread did not end, so they are only built when none exist.
  // There is one per input, in input order.
  if (options_.AsyncUpload && !pipes_.Load()) {
    auto pipes = std::make_shared<std::vector<std::shared_ptr<AsyncInputPipe>>>();
    for (auto& input : inputs_) {
      auto pipe = std::make_shared<AsyncInputPipe>(device_, input->Source());
      pipe->SetProgramFps(RateOr(fps_, 30.0));
      pipe->SetDelayTicks(input->DelayTicks());
      pipe->Start();
      pipes->push_back(std::move(pipe));
    }
    pipes_.Store(std::move(pipes));
  }
  if (start_sources) {
    for (auto& input : inputs_) input->Source()->Start();
  }
  snapshots_.SetAccepting(true);
  // weak_from_this is empty unless the engine is owned by a std::shared_ptr; in that case every
  // tick would find no engine and do nothing.
  clock_ = std::make_shared<FrameClock>(fps_, std::make_shared<TickForwarder>(weak_from_this()));
  clock_->SetKeepAliveEnabled(options_.KeepAlive);
  clock_->DisposeTimeout = options_.ClockStopTimeout;
  // Published so the tick thread can read the clock without taking control_mu_.
  clock_slot_.Store(clock_);
  // Reset so that the new clock thread's first tick makes the context current on that thread. The
  // Release below has to happen before clock_->Start.
  context_taken_ = false;
  // The main context moves to "render-clock"; its first tick takes it.
  device_.Context()->Release();
  clock_->Start();
}

void VideoEngine::Stop(bool stop_sources) {
  std::lock_guard lock(control_mu_);
  // Refused first, so no new snapshot request can arrive while the engine is winding down.
  snapshots_.SetAccepting(false);
  bool ended = true;
  if (clock_) {
    clock_->Dispose();
    if (clock_->ThreadRunning()) {
      ended = false;
      // The exchange prints the message once per stuck clock, however many times Stop is called.
      if (!stuck_.exchange(true)) {
        std::fprintf(stderr, "render-clock did not stop in time; upload pipes are kept until it ends\n");
      }
    }
  }
  // A source that fails to stop must not keep the others running nor the pipes alive; the
  // first failure is thrown once everything else is done.
  std::exception_ptr failure;
  if (stop_sources) {
    for (auto& input : inputs_) {
      try {
        input->Source()->Stop();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  // Pending snapshot requests are failed with kStopped rather than left waiting for ticks that
  // will not come.
  snapshots_.FailAll(SnapshotQueue::kStopped);
  if (ended) {  // else the tick may still be inside a pipe's TryTakeLatest
    // Exchange empties the slot, so a later Start builds fresh pipes. The compositor's picture
    // names for these pipes are zeroed before the pipes are disposed.
    if (auto pipes = pipes_.Exchange(nullptr)) {
      for (size_t i = 0; i < pipes->size() && i < static_cast<size_t>(Compositor::kInputs); ++i) {
        compositor_.PipePictures[i] = 0;
      }
      for (auto& pipe : *pipes) pipe->Dispose();
    }
  }
  // Only the first source failure is rethrown, and only after the clock, snapshots and pipes have
  // been handled.
  if (failure) std::rethrow_exception(failure);
}

// ---- rules --------------------------------------------------------------------------------

int64_t VideoEngine::FrozenThreshold(Rational rate) {
  // This counts received frames, rounded half-even with a floor of 2. For example, 29.97 fps gives
  // 30, 59.94 gives 60, and an unknown rate gives 2.
  const double fps = RateOr(rate, 0);
  if (fps <= 0) return 2;
  return std::max<int64_t>(2, platform::RoundHalfEvenToInt64(fps));
}

int32_t VideoEngine::LimitDelay(double ms, const VideoFormat& format) {
  // NaN becomes 0. Clamping to [-1, 1e9] before rounding keeps the conversion in range, and
  // negatives then become 0.
  int64_t d = std::isnan(ms) ? 0 : platform::RoundHalfEvenToInt64(std::clamp(ms, -1.0, 1e9));
  d = std::clamp<int64_t>(d, 0, kMaxDelayMs);
  // A zero width means the format is unknown, so only kMaxDelayMs applies. Otherwise the delay
  // must fit in the frames the byte budget allows, keeping 4 spare. For example, 100 frames at 50
  // fps allows floor(96 * 1000 / 50) = 1920 ms; fewer than 4 frames allows 0.
  if (d > 0 && format.Width != 0) {
    const double fps = RateOr(format.Fps, 60.0);
    const int64_t frames =
        std::min<int64_t>(kDelayBudgetBytes / std::max<int64_t>(format.BufferSize(), 1), FrameRing::kMaxSlots);
    const int64_t limit = std::max<int64_t>(0, static_cast<int64_t>(std::floor((frames - 4) * 1000.0 / fps)));
    d = std::min(d, limit);
  }
  return static_cast<int32_t>(d);
}

int32_t VideoEngine::ReserveFrames(const VideoFormat& format, int32_t delay_ms) {
  if (delay_ms <= 0) return 0;
  const double fps = RateOr(format.Fps, 60.0);
  // This is the inverse of LimitDelay: 1920 ms at 50 fps reserves ceil(96) + 4 = 100 frames,
  // capped at kMaxSlots. A delay of zero reserves nothing.
  const double frames = std::ceil(fps * delay_ms / 1000.0) + 4;
  return platform::ToInt32(std::min(frames, static_cast<double>(FrameRing::kMaxSlots)));
}

InputStatus VideoEngine::Decide(InputRuntime& input, int64_t now) {
  const auto& source = input.Source();
  if (auto stats = source->Stats()) {
    const int64_t received = stats->Received.load();
    const int64_t frozen = stats->Frozen.load();
    const int64_t seen_received = input.SeenReceived.load(std::memory_order_relaxed);
    // The stats counters are cumulative, so the deltas since the last look are used. If fewer of
    // the new frames were frozen than received, a changed frame arrived and the run restarts at 0;
    // otherwise it grows. For example, 5 received and 5 frozen adds 5, while 5 received and 4
    // frozen resets it.
    if (received != seen_received) {
      const int64_t new_frozen = frozen - input.SeenFrozen.load(std::memory_order_relaxed);
      const int64_t new_received = received - seen_received;
      input.FrozenRun.store(new_frozen < new_received ? 0 : input.FrozenRun.load() + new_received);
      input.SeenReceived.store(received);
      input.SeenFrozen.store(frozen);
    }
  }
  switch (source->State()) {
    case SourceState::Stopped:
      return InputStatus::Stopped;
    case SourceState::Disconnected:
      return InputStatus::NoSignal;
    case SourceState::Error:
      return InputStatus::Error;
    default:
      break;
  }
  const int64_t arrival = input.LastArrival.load();
  // A zero arrival means no frame has been taken since the engine was built.
  if (arrival == 0) return InputStatus::NoSignal;
  // The delay is subtracted, so a delayed input is not called stale merely because its frames are
  // held back.
  if (MonoClock::ToMs(now - arrival - input.DelayTicks()) > kStaleAfterMs) return InputStatus::NoSignal;
  const std::string kind = source->Kind();
  // These kinds skip the black and frozen checks. Black is checked before frozen, so a black still
  // picture reports Black.
  if (kind == "media" || kind == "screen" || kind == "web") return InputStatus::Ok;
  auto ring = source->Ring();
  if (ring && ring->LatestIsBlack()) return InputStatus::Black;
  if (input.FrozenRun.load() >= FrozenThreshold(source->Format().Fps)) return InputStatus::Frozen;
  return InputStatus::Ok;
}

double VideoEngine::SetDelay(int32_t index, double ms) {
  // An out-of-range index returns -1. Otherwise the return value is the delay actually applied
  // after LimitDelay.
  if (index < 0 || static_cast<size_t>(index) >= inputs_.size()) return -1;
  InputRuntime& input = *inputs_[static_cast<size_t>(index)];
  const int32_t d = LimitDelay(ms, input.Source()->Format());
  input.SetDelayMs(d);
  if (auto pipes = pipes_.Load(); pipes && static_cast<size_t>(index) < pipes->size()) {
    (*pipes)[static_cast<size_t>(index)]->SetDelayTicks(input.DelayTicks());
  }
  ReserveFor(input);
  return d;
}

void VideoEngine::ReserveFor(InputRuntime& input) {
  // This also runs every tick for each input, so a ring swapped in later gets the same reserve.
  if (auto ring = input.Source()->Ring()) {
    ring->Reserve(ReserveFrames(input.Source()->Format(), static_cast<int32_t>(input.DelayMs())));
  }
}

// ---- the tick -----------------------------------------------------------------------------

void VideoEngine::CountFailure(Site site, const char* what) {
  const size_t i = static_cast<size_t>(site);
  const int64_t count = failures_[i].fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = MonoClock::Now();
  // The first failure of a site is always printed; later ones are printed once kReportEveryTicks
  // has passed since that site's last print.
  if (count == 1 || now - last_report_[i] >= kReportEveryTicks) {
    last_report_[i] = now;
    std::fprintf(stderr, "render tick: %s failed (%lld so far): %s\n", SiteName(site), static_cast<long long>(count),
                 what);
  }
}

template <typename F>
void VideoEngine::Guard(Site site, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    CountFailure(site, e.what());
  } catch (...) {
    CountFailure(site, "unknown exception");
  }
}

void VideoEngine::TakeInput(size_t index, InputRuntime& input, AsyncInputPipe* pipe, int64_t now) {
  if (pipe) {
    const int64_t t0 = MonoClock::Now();
    int64_t seq, arrival, source_frame;
    const bool took = pipe->TryTakeLatest(seq, arrival, source_frame);
    // The time spent taking from the pipe counts as a slow step when it exceeds the compositor's
    // threshold.
    if (MonoClock::ToMs(MonoClock::Now() - t0) > Compositor::kSlowStepMs) compositor_.CountSlowStep();
    // Without a fresh picture, the compositor keeps the pipe picture name it already has, and the
    // tick counts as repeated.
    if (took && pipe->Picture()) {
      compositor_.PipePictures[index] = pipe->Picture()->Name();
      input.LastSeq.store(seq);
      input.LastArrival.store(arrival);
      input.LastSourceFrame.store(source_frame);
      input.FreshFrames.fetch_add(1, std::memory_order_relaxed);
    } else {
      input.RepeatedTicks.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const int64_t delay = input.DelayTicks();
  // With a delay, only frames that arrived at or before now minus the delay qualify. Passing
  // LastSeq means only a newer frame is leased.
  const int64_t cutoff = delay > 0 ? now - delay : FrameRing::kNoLimit;
  // Camera slots swap rings live: read it anew every tick; the lease co-owns it.
  FrameLease lease = FrameLease::TryAcquireLatest(input.Source()->Ring(), input.LastSeq.load(), cutoff);
  if (!lease) {
    input.RepeatedTicks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const FrameView& frame = lease.View();
  // A frame that fails is never retried: the next tick looks past it.
  input.LastSeq.store(frame.Seq);
  compositor_.Upload(static_cast<int32_t>(index), frame);
  // Arrival is recorded only after Upload returns, so a throwing upload does not refresh the
  // input's staleness clock.
  input.LastArrival.store(frame.Arrival);
  input.LastSourceFrame.store(frame.SourceFrame);
  input.FreshFrames.fetch_add(1, std::memory_order_relaxed);
}

void VideoEngine::RaiseStatus(int32_t index, InputStatus status) {
  auto handlers = handlers_.Load();
  if (!handlers) return;
  for (const auto& [token, handler] : *handlers) {
    // Each handler has its own Guard, so one that throws does not keep the rest from hearing the
    // change.
    Guard(Site::Handler, [&] { handler(index, status); });
  }
}

void VideoEngine::RunTap(Site site, const platform::SharedSlot<TextureTap>& tap, const GlTexture& texture, int64_t due) {
  auto fn = tap.Load();  // keeps the callable alive during the call
  // A slot holding an empty std::function is skipped as if unset.
  if (!fn || !*fn) return;
  Guard(site, [&] { (*fn)(texture, due); });
}

void VideoEngine::Thumbnail() {
  auto tap = ThumbnailTap.Load();
  if (!tap || !*tap) return;
  // The accumulator spaces thumbnails evenly. At 2 per second and 30 fps, 2 is added per tick and
  // one thumbnail is made every 15 ticks.
  thumb_accumulator_ += ThumbnailsPerSecond.load(std::memory_order_relaxed);
  const double fps = RateOr(fps_, 30.0);
  if (thumb_accumulator_ < fps) return;
  thumb_accumulator_ -= fps;
  auto scenes = switcher_.Scenes();
  if (!scenes || scenes->empty()) return;
  const int32_t k = thumb_cursor_++;
  // The cursor walks the scenes round-robin, taken modulo the current count, so the walk continues
  // when scenes are added or removed.
  const size_t index = static_cast<size_t>(k) % scenes->size();
  const ScenePtr& scene = (*scenes)[index];
  if (!scene) return;
  Guard(Site::Thumbnail, [&] {
    compositor_.RenderThumb(*scene);
    (*tap)(static_cast<int32_t>(index), scene->Name, compositor_.ThumbTexture());
    thumbnails_.fetch_add(1, std::memory_order_relaxed);
  });
}

void VideoEngine::OnTick(const TickInfo& tick) {
  if (!context_taken_) {
    // A failure here ends the clock: nothing may draw without the context.
    device_.Context()->MakeCurrent();
    context_taken_ = true;
  }
  // This thread holds the context for good, so it deletes what outputs freed elsewhere queued
  // for it (their framebuffers, which keep their pictures alive until deleted here).
  device_.Context()->DrainDeletes();
  const int64_t n = tick.Index;
  // Using the wake time as the start means the timings include any delay between waking and
  // reaching this line.
  const int64_t now = tick.Woke != 0 ? tick.Woke : MonoClock::Now();
  marks_[0] = now;
  slowest_index_ = -1;
  slowest_ticks_ = 0;
  status_event_ticks_ = 0;
  AllocProbe::Tally alloc(alloc_probe_.Wants(n, FrameClock::WarmUpTicksFor(fps_)));

  auto pipes = pipes_.Load();
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const int64_t t0 = MonoClock::Now();
    InputRuntime& input = *inputs_[i];
    AsyncInputPipe* pipe = pipes && i < pipes->size() ? (*pipes)[i].get() : nullptr;
    Guard(Site::Input, [&] {
      ReserveFor(input);
      TakeInput(i, input, pipe, now);
    });
    InputStatus status = InputStatus::NoSignal;
    // If Decide throws, the input reports NoSignal for this tick.
    Guard(Site::Input, [&] { status = Decide(input, now); });
    if (status != input.Status.load()) {
      input.Status.store(status);
      input.StatusChanges.fetch_add(1, std::memory_order_relaxed);
      const int64_t e0 = MonoClock::Now();
      alloc.Charge(AllocProbe::kInputs);
      RaiseStatus(static_cast<int32_t>(i), status);
      alloc.Charge(AllocProbe::kStatusEvents);
      status_event_ticks_ += MonoClock::Now() - e0;
    }
    // Frozen and black inputs still count as having a picture. Other statuses count
    // NoPictureTicks.
    const bool picture = status == InputStatus::Ok || status == InputStatus::Frozen || status == InputStatus::Black;
    if (i < static_cast<size_t>(Compositor::kInputs)) compositor_.InputHasPicture[i] = picture;
    if (!picture) input.NoPictureTicks.fetch_add(1, std::memory_order_relaxed);
    const int64_t spent = MonoClock::Now() - t0;
    if (spent > slowest_ticks_) {
      slowest_ticks_ = spent;
      slowest_index_ = static_cast<int32_t>(i);
    }
  }
  const int64_t inputs_done = MonoClock::Now();
  marks_[1] = inputs_done;
  inputs_ms_.Add(MonoClock::ToMs(inputs_done - now));
  alloc.Charge(AllocProbe::kInputs);

  SwitcherFrame frame;
  bool advanced = false;
  Guard(Site::Switcher, [&] {
    frame = switcher_.Advance();
    // This is set only when Advance returns, so a throwing switcher skips rendering this tick.
    advanced = true;
  });
  marks_[2] = MonoClock::Now();
  alloc.Charge(AllocProbe::kSwitcher);

  // Every 2nd or 4th tick handled, not tick index: the index skips missed ticks, and under a steady
  // overrun it advances by a fixed stride (2 when each tick takes one to two periods), so an index
  // rule would render the preview on every tick or on none at all.
  bool preview = governor_.RenderPreviewOnTick(tick_count_.load(std::memory_order_relaxed));
  // On demand, a preview the governor allows is still skipped unless it was asked for or a screen
  // shows it.
  if (preview && PreviewOnDemand.load() && !PreviewWanted.load()) preview = screens_.ScreensWantPreview();
  bool rendered = false;
  // The previous tick's program, with its due time, goes to the held tap before this tick's render
  // overwrites the texture.
  if (advanced && held_due_ >= 0) RunTap(Site::ProgramTap, HeldProgramTap, compositor_.ProgramTexture(), held_due_);
  if (advanced) {
    held_due_ = -1;  // a render that fails leaves the program half drawn
    Guard(Site::Render, [&] {
      if (auto hook = render_hook_.Load(); hook && *hook) (*hook)();
      // A false return leaves rendered false, so snapshots, screens and the taps below are all
      // skipped.
      if (!compositor_.Render(frame, preview, &pacer_)) return;
      snapshots_.Step(compositor_.ProgramTexture(), compositor_.Width(), compositor_.Height());
      ScreenSources sources;
      sources.Programs = &compositor_.Programs();
      sources.Frame = &frame;
      sources.Program = compositor_.ProgramTexture().Name();
      sources.ProgramWidth = compositor_.Width();
      sources.ProgramHeight = compositor_.Height();
      sources.Preview = compositor_.PreviewTexture().Name();
      sources.PreviewWidth = compositor_.PreviewWidth();
      sources.PreviewHeight = compositor_.PreviewHeight();
      // Inputs without a picture hand the screens texture name 0.
      for (int i = 0; i < kMaxInputs; ++i) {
        sources.Pictures[static_cast<size_t>(i)] =
            compositor_.InputHasPicture[static_cast<size_t>(i)] ? compositor_.InputPicture(i) : 0;
      }
      sources.Slate = compositor_.SlateTexture().Name();
      sources.PreviewStepDown = governor_.Level();
      sources.Text = compositor_.Text();
      screens_.Step(sources);
      pacer_.End();
      rendered = true;
      // This is set only after every step above succeeded, so a failure leaves nothing held for
      // the next tick.
      held_due_ = tick.Due;
    });
  }
  marks_[3] = MonoClock::Now();
  if (rendered && preview) preview_renders_.fetch_add(1, std::memory_order_relaxed);
  alloc.Charge(AllocProbe::kRender);

  // A render that failed left the program half drawn: outputs take this tick as missed.
  if (rendered) {
    RunTap(Site::ProgramTap, ProgramTap, compositor_.ProgramTexture(), tick.Due);
    marks_[4] = MonoClock::Now();
    alloc.Charge(AllocProbe::kProgramTap);
    RunTap(Site::FeedTap, FeedTap, compositor_.ProgramTexture(), tick.Due);
    RunTap(Site::VirtualCamTap, VirtualCamTap, compositor_.ProgramTexture(), tick.Due);
    if (preview) RunTap(Site::PreviewTap, PreviewTap, compositor_.PreviewTexture(), tick.Due);
    Thumbnail();
  } else {
    // An equal mark makes DescribeLastTick show no program tap time for a tick that did not
    // render.
    marks_[4] = MonoClock::Now();
  }
  alloc.Charge(AllocProbe::kOtherTaps);
  Statistics(n, now, inputs_done);
  alloc.Charge(AllocProbe::kStatistics);
  if (alloc.On()) alloc_probe_.Record(alloc.Bytes());
}

void VideoEngine::Statistics(int64_t n, int64_t now, int64_t inputs_done) {
  const int64_t end = MonoClock::Now();
  marks_[5] = end;
  after_inputs_ms_.Add(MonoClock::ToMs(end - inputs_done));
  tick_count_.fetch_add(1, std::memory_order_relaxed);
  const double work = MonoClock::ToMs(end - now);
  work_ms_.Add(work);
  auto clock = clock_slot_.Load();
  const double period = fps_.Num > 0 && fps_.Den > 0 ? fps_.PeriodMs() : 0;
  // The flag is cleared on every tick. Stall periods are counted only when the tick was slow,
  // overran its period and came after warm-up; 45 ms of work at a 20 ms period adds 2.
  if (compositor_.SlowStep.exchange(false)) {
    if (period > 0 && work > period && clock && n >= clock->WarmUpTicks()) {
      stall_periods_.fetch_add(static_cast<int64_t>(work / period), std::memory_order_relaxed);
    }
  }
  // The samples have a fixed capacity, so ticks beyond it within one second are left out of the
  // percentile.
  if (second_fill_ < static_cast<int32_t>(second_work_.size())) second_work_[static_cast<size_t>(second_fill_++)] = work;
  if (second_begin_ == 0) {
    second_begin_ = now;
  } else if (now - second_begin_ >= MonoClock::Frequency) {
    std::sort(second_work_.begin(), second_work_.begin() + second_fill_);
    double p99 = 0;
    // The index is floor(fill * 0.99), capped at fill - 1. With 60 samples it is 59, the slowest;
    // with 200 samples it is 198.
    if (second_fill_ > 0) {
      p99 = second_work_[static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(std::floor(second_fill_ * 0.99)), second_fill_ - 1))];
    }
    const int64_t missed = clock ? clock->Missed() : 0;
    // The governor gets the ticks missed since its last observation, not the clock's total.
    governor_.Observe(missed - missed_at_governor_, p99, period);
    missed_at_governor_ = missed;
    second_fill_ = 0;
    second_begin_ = now;
  }
}

std::optional<std::string> VideoEngine::DescribeLastTick() {
  auto ms = [](int64_t ticks) { return FormatFixed(MonoClock::ToMs(ticks), 1); };
  std::string text = "phases ms: inputs " + ms(marks_[1] - marks_[0]) + " (slowest #" + std::to_string(slowest_index_) +
                     " " + ms(slowest_ticks_) + ", status events " + ms(status_event_ticks_) + "), switcher " +
                     ms(marks_[2] - marks_[1]) + ", render " + ms(marks_[3] - marks_[2]);
  const std::string render = pacer_.DescribeLastRender();
  if (!render.empty()) text += " [" + render + "]";
  // The feedTaps figure runs from marks_[4] to marks_[5], so it also covers the preview tap, the
  // thumbnail and the allocation charge.
  text += ", programTap " + ms(marks_[4] - marks_[3]) + ", feedTaps " + ms(marks_[5] - marks_[4]);
  return text;
}

void VideoEngine::KeepAlive() {
  // GL calls need the context current on this thread, which happens only on the first tick.
  if (!context_taken_) return;
  const float zero[4] = {0, 0, 0, 0};
  glClearTexImage(compositor_.KeepAliveTexture().Name(), 0, GL_RGBA, GL_FLOAT, zero);
  glFlush();
}

}  // namespace brenic::engine::render
