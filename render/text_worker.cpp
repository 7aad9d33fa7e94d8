/*
 * Moves text rastering off the render thread onto one "text-raster" thread. Each Draw* call builds
 * a Job and posts it into its target's slot, where it replaces any job not yet started and gets
 * the next generation number for that target. The thread serves pending slots round robin and
 * rasters outside the lock into a Result reused from that target's spares. It then stores the
 * Result as the slot's finished picture. Take hands that picture out as a Finished, which gives
 * the buffer back to the spares when destroyed. SwapIn uploads a picture only when its generation
 * matches the one the caller got from Draw*. The State is shared by the worker, its thread and
 * every Finished, so a Finished can outlive the worker and still return its buffer.
 */
#include "render/text_worker.h"

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace brenic::engine::render {
namespace {

// One slot per target, indexed by casting the TextTarget; the count runs from zero through
// MultiviewClock.
constexpr size_t kTargets = static_cast<size_t>(TextTarget::MultiviewClock) + 1;
// A target never holds more than three pictures (finished, being drawn, being uploaded), so
// giving one back never grows the list on the render thread.
constexpr size_t kSparesPerTarget = 4;

// Picks which Raster* call Raster makes; Clock serves both the Clock and MultiviewClock targets.
enum class JobKind { Title, Card, Clock, Labels, Ticker };

}  // namespace

// A, B and C carry title, subtitle and style or theme, or the single text in A; CanvasW/CanvasH
// size the image, W/H the box drawn in it; a ticker job leaves CanvasW at zero because Raster
// derives the width.
struct TextWorker::Job {
  TextTarget Target = TextTarget::Title;
  JobKind Kind = JobKind::Title;
  uint64_t Generation = 0;
  int32_t CanvasW = 0, CanvasH = 0, W = 0, H = 0;
  std::string A, B, C;
  std::vector<MvLabel> Labels;
};

// Reused whole, so a spare keeps its TextImage and later rasters of that target may reuse it.
struct TextWorker::Result {
  TextImage Image;
  TextReady Ready;
};

struct TextWorker::State {
  struct Slot {
    // At most one job waits per target; a newer Post overwrites it, so only the newest request is
    // ever rastered.
    std::optional<Job> pending;                   // guarded by mu
    std::unique_ptr<Result> done;                 // guarded by mu; finished, not yet taken
    std::vector<std::unique_ptr<Result>> spares;  // guarded by mu; buffers to reuse
    // Increments on every Post, even after Stop, so returned generations keep rising.
    uint64_t asked = 0;                           // guarded by mu; the newest request's generation
  };
  std::mutex mu;
  std::condition_variable cv;
  std::array<Slot, kTargets> slots;  // guarded by mu
  bool stop = false;                 // guarded by mu
  std::string last_error;            // guarded by mu
  // Atomic so Failures() reads it without taking mu.
  std::atomic<uint64_t> failures{0};
  std::unique_ptr<TextOverlay> overlay;  // the raster thread's once it runs
  // The raster thread reads hooks without the lock, which is why they must be set before any
  // request.
  Hooks hooks;                           // set under mu before the first request
};

TextWorker::Finished::Finished() = default;
TextWorker::Finished::Finished(Finished&&) noexcept = default;

// The current contents move into old first, so old's destructor returns this object's buffer to
// its own target's spares before the new one is adopted.
TextWorker::Finished& TextWorker::Finished::operator=(Finished&& other) noexcept {
  if (this != &other) {
    Finished old(std::move(*this));
    state_ = std::move(other.state_);
    target_ = other.target_;
    result_ = std::move(other.result_);
  }
  return *this;
}

TextWorker::Finished::~Finished() {
  // A default-constructed or moved-from Finished holds nothing to return.
  if (!result_ || !state_) return;
  std::lock_guard lock(state_->mu);
  auto& spares = state_->slots[static_cast<size_t>(target_)].spares;
  if (spares.size() < spares.capacity()) spares.push_back(std::move(result_));
  // else it dies here; cannot happen while a target holds at most three pictures
}

// Valid only on a Finished that Take filled.
const TextImage& TextWorker::Finished::Image() const { return result_->Image; }
TextReady TextWorker::Finished::Ready() const { return result_->Ready; }

TextWorker::TextWorker(std::unique_ptr<TextOverlay> overlay) : state_(std::make_shared<State>()) {
  if (!overlay) throw std::invalid_argument("text worker needs an overlay");
  state_->overlay = std::move(overlay);
  // Reserved before the thread starts, so the capacity check in ~Finished and the pushes under mu
  // do not reallocate.
  for (auto& slot : state_->slots) slot.spares.reserve(kSparesPerTarget);
  thread_ = platform::Thread("text-raster", [state = state_] {
    size_t next = 0;  // round robin, so a busy ticker cannot starve the clock
    for (;;) {
      size_t target = 0;
      Job job;
      std::unique_ptr<Result> result;
      {
        std::unique_lock lock(state->mu);
        auto any_pending = [&] {
          for (const auto& slot : state->slots) {
            if (slot.pending) return true;
          }
          return false;
        };
        // Stop is checked first, so a stop request ends the loop even if jobs were still queued.
        state->cv.wait(lock, [&] { return state->stop || any_pending(); });
        if (state->stop) break;
        // The scan starts after the last served target and wraps; for example, after target 1 it
        // checks 2, 3, … then 0 and 1. any_pending guarantees a hit, and next may equal kTargets
        // because the modulo wraps it.
        for (size_t i = 0; i < kTargets; ++i) {
          target = (next + i) % kTargets;
          if (state->slots[target].pending) break;
        }
        next = target + 1;
        auto& slot = state->slots[target];
        job = std::move(*slot.pending);
        slot.pending.reset();
        if (!slot.spares.empty()) {
          result = std::move(slot.spares.back());
          slot.spares.pop_back();
        }
      }
      // Allocated outside the lock when the target has no spare yet.
      if (!result) result = std::make_unique<Result>();
      if (state->hooks.BeforeRaster) state->hooks.BeforeRaster(job.Target);
      try {
        // Runs without mu, so Post can queue a newer job for this same target meanwhile; that job
        // is taken on a later pass.
        Raster(*state->overlay, job, *result);
      } catch (const std::exception& e) {
        state->failures.fetch_add(1, std::memory_order_relaxed);
        {
          std::lock_guard lock(state->mu);
          state->last_error = e.what();
          state->slots[target].spares.push_back(std::move(result));
        }
        if (state->hooks.AfterRaster) state->hooks.AfterRaster(job.Target);
        continue;
      }
      {
        std::lock_guard lock(state->mu);
        auto& slot = state->slots[target];
        // A picture nobody took yet is replaced by the newer one.
        if (slot.done) slot.spares.push_back(std::move(slot.done));
        slot.done = std::move(result);
      }
      if (state->hooks.AfterRaster) state->hooks.AfterRaster(job.Target);
    }
    // The overlay is released on the thread that used it.
    state->overlay.reset();
  });
}

TextWorker::~TextWorker() { Stop(); }

// Pending jobs are dropped so the thread exits after any raster in progress; finished pictures
// stay takeable.
void TextWorker::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    for (auto& slot : state_->slots) slot.pending.reset();
  }
  state_->cv.notify_all();
  thread_.Join();
}

void TextWorker::SetHooks(Hooks hooks) {
  std::lock_guard lock(state_->mu);
  state_->hooks = std::move(hooks);
}

// The generation is assigned before the stop check, so after Stop a caller still gets a number but
// nothing is rastered for it.
uint64_t TextWorker::Post(Job job) {
  uint64_t generation;
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->slots[static_cast<size_t>(job.Target)];
    generation = ++slot.asked;
    if (state_->stop) return generation;
    job.Generation = generation;
    slot.pending = std::move(job);
  }
  state_->cv.notify_one();
  return generation;
}

// The canvas takes the texture's size while w and h bound the drawn title within it.
uint64_t TextWorker::DrawTitle(int32_t textureWidth, int32_t textureHeight, int32_t w, int32_t h, std::string title,
                               std::string subtitle, std::string style) {
  Job job;
  job.Target = TextTarget::Title;
  job.Kind = JobKind::Title;
  job.CanvasW = textureWidth;
  job.CanvasH = textureHeight;
  job.W = w;
  job.H = h;
  job.A = std::move(title);
  job.B = std::move(subtitle);
  job.C = std::move(style);
  return Post(std::move(job));
}

uint64_t TextWorker::DrawCard(int32_t w, int32_t h, std::string title, std::string subtitle, std::string theme) {
  Job job;
  job.Target = TextTarget::Card;
  job.Kind = JobKind::Card;
  job.CanvasW = job.W = w;
  job.CanvasH = job.H = h;
  job.A = std::move(title);
  job.B = std::move(subtitle);
  job.C = std::move(theme);
  return Post(std::move(job));
}

uint64_t TextWorker::DrawClock(TextTarget target, int32_t w, int32_t h, std::string text) {
  if (target != TextTarget::Clock && target != TextTarget::MultiviewClock) {
    throw std::invalid_argument("a clock draws into Clock or MultiviewClock");
  }
  Job job;
  job.Target = target;
  job.Kind = JobKind::Clock;
  job.CanvasW = job.W = w;
  job.CanvasH = job.H = h;
  job.A = std::move(text);
  return Post(std::move(job));
}

uint64_t TextWorker::DrawLabels(int32_t w, int32_t h, std::vector<MvLabel> labels) {
  Job job;
  job.Target = TextTarget::MultiviewLabels;
  job.Kind = JobKind::Labels;
  job.CanvasW = job.W = w;
  job.CanvasH = job.H = h;
  job.Labels = std::move(labels);
  return Post(std::move(job));
}

// Only the height is fixed here; Raster sizes the canvas width from the measured text.
uint64_t TextWorker::DrawTickerStrip(std::string text, int32_t h) {
  Job job;
  job.Target = TextTarget::Ticker;
  job.Kind = JobKind::Ticker;
  job.H = job.CanvasH = h;
  job.A = std::move(text);
  return Post(std::move(job));
}

// Moves the finished picture out, so a second Take returns an empty Finished until the next raster
// completes.
TextWorker::Finished TextWorker::Take(TextTarget target) {
  Finished finished;
  std::lock_guard lock(state_->mu);
  auto& slot = state_->slots[static_cast<size_t>(target)];
  if (!slot.done) return finished;
  finished.state_ = state_;
  finished.target_ = static_cast<int>(target);
  finished.result_ = std::move(slot.done);
  return finished;
}

// Any picture taken here is consumed; a stale one returns to the spares when finished is
// destroyed, and a later matching one can still arrive.
std::optional<TextReady> TextWorker::SwapIn(TextTarget target, platform::gl::GlTexture& texture, uint64_t generation) {
  Finished finished = Take(target);
  // A picture for an earlier request goes back as a spare; the texture keeps what it showed.
  if (!finished || finished.Ready().Generation != generation) return std::nullopt;
  const TextImage& image = finished.Image();
  // The texture is recreated whenever the size changes, as happens when a ticker's text width
  // changes.
  if (!texture || texture.Width() != image.Width || texture.Height() != image.Height) {
    texture = TextOverlay::CreateTexture(image.Width, image.Height);
  }
  TextOverlay::Upload(texture, image);
  return finished.Ready();
}

uint64_t TextWorker::Failures() const { return state_->failures.load(std::memory_order_relaxed); }

std::string TextWorker::LastError() const {
  std::lock_guard lock(state_->mu);
  return state_->last_error;
}

void TextWorker::Raster(TextOverlay& overlay, const Job& job, Result& result) {
  TextImage& image = result.Image;
  TextReady& ready = result.Ready;
  // Cleared because the Result is reused and only the ticker sets Rtl and TextWidth.
  ready = {};
  switch (job.Kind) {
    case JobKind::Title:
      image.Resize(job.CanvasW, job.CanvasH);
      overlay.RasterTitle(image, job.W, job.H, job.A, job.B, job.C);
      break;
    case JobKind::Card:
      image.Resize(job.CanvasW, job.CanvasH);
      overlay.RasterCard(image, job.W, job.H, job.A, job.B, job.C);
      break;
    case JobKind::Clock:
      image.Resize(job.CanvasW, job.CanvasH);
      overlay.RasterClock(image, job.W, job.H, job.A);
      break;
    case JobKind::Labels:
      image.Resize(job.CanvasW, job.CanvasH);
      overlay.RasterLabels(image, job.W, job.H, job.Labels);
      break;
    case JobKind::Ticker: {
      const double text_width = overlay.MeasureTicker(job.A);
      // Past 16,000 pixels the strip is cut; the separator dot's area is 1.2 h.
      const auto width = static_cast<int32_t>(std::ceil(std::min(16000.0, text_width + 1.2 * job.H + 4)));
      image.Resize(width, job.H);
      overlay.RasterTicker(image, width, job.H, job.A, text_width);
      ready.Rtl = TextOverlay::IsRtl(job.A);
      ready.TextWidth = text_width;
      break;
    }
  }
  // Taken from the image, so a ticker reports its derived width rather than a requested one.
  ready.Width = image.Width;
  ready.Height = image.Height;
  ready.Generation = job.Generation;
}

}  // namespace brenic::engine::render
