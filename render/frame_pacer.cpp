/*
 * Times each compositor frame on the GPU and keeps the CPU at most three frames ahead of it. Begin
 * makes the queries on first use in the current context, then writes the start timestamp into the
 * ring set for this frame. SetupDone and DrawDone record CPU marks. End writes the end timestamp,
 * replaces the set's fence and flushes, then waits for the set of two frames earlier and reads its
 * GPU time into the histograms. Release deletes everything on the render thread; the destructor
 * deletes only the fences when another context is current.
 */
#include "render/frame_pacer.h"

#include "core/mono_clock.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/gl/gpu_context.h"
#include "platform/gl/gpu_error.h"

namespace brenic::engine::render {

using platform::FormatFixed;
using platform::gl::GpuError;

namespace {
enum Mark { kStart, kSetup, kDraw, kFlush, kWait, kEnd };
}

FramePacer::FramePacer(Poll poll, Clock clock, SlowSink slow)
    : poll_(std::move(poll)), clock_(std::move(clock)), slow_(std::move(slow)) {
  // A zero timeout makes each poll non-blocking; Wait decides between spinning and sleeping.
  if (!poll_) poll_ = [](GLsync sync) { return glClientWaitSync(sync, 0, 0); };
}

FramePacer::~FramePacer() {
  if (!made_) return;
  if (platform::gl::GpuContext::Current() == context_) {
    Release();
    return;
  }
  // Off the render thread: fences are shared and go through the loader; query objects belong to
  // the render context and end with it.
  for (Set& set : sets_) {
    if (set.fence) platform::gl::DeleteSync(owner_, set.fence);
  }
}

int64_t FramePacer::Now() const { return clock_ ? clock_() : MonoClock::Now(); }

void FramePacer::Begin() {
  if (!made_) {
    owner_ = platform::gl::GlOwner::OfCurrent("FramePacer");
    context_ = platform::gl::GpuContext::Current();
    for (Set& set : sets_) {
      glCreateQueries(GL_TIMESTAMP, 1, &set.start);
      glCreateQueries(GL_TIMESTAMP, 1, &set.end);
    }
    made_ = true;
  }
  // frames_ only grows in End, so Begin and End of the same frame pick the same set.
  Set& set = sets_[static_cast<size_t>(frames_ % kRing)];
  glQueryCounter(set.start, GL_TIMESTAMP);
  set.timed = false;
  marks_[kStart] = Now();
}

void FramePacer::CountSlow() {
  slow_steps_.fetch_add(1, std::memory_order_relaxed);
  if (slow_) slow_();
}

void FramePacer::SetupDone() { marks_[kSetup] = Now(); }
void FramePacer::DrawDone() { marks_[kDraw] = Now(); }

void FramePacer::End() {
  Set& set = sets_[static_cast<size_t>(frames_ % kRing)];
  glQueryCounter(set.end, GL_TIMESTAMP);
  set.timed = true;
  // This set last held frame frames_ - 4, whose fence End already waited for two frames ago.
  if (set.fence) glDeleteSync(set.fence);
  set.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  set.done = false;
  glFlush();
  marks_[kFlush] = Now();
  // With no wait yet (the first frames), gpuWait reads 0.
  marks_[kWait] = marks_[kFlush];
  polls_ = 0;
  if (MonoClock::ToMs(marks_[kFlush] - marks_[kDraw]) > kSlowMs) CountSlow();
  ++frames_;
  // frames_ was just incremented: ending frame 5 makes it 6 and waits on set (6 - 3) % 4 = 3,
  // which is frame 3.
  if (frames_ >= 3) {
    Set& old = sets_[static_cast<size_t>((frames_ - 3) % kRing)];
    Wait(old);
    marks_[kWait] = Now();
    const double waited = MonoClock::ToMs(marks_[kWait] - marks_[kFlush]);
    wait_ms_.Add(waited);
    if (waited > kSlowMs) CountSlow();
    ReadTime(old);
  }
  marks_[kEnd] = Now();
  described_ = true;
}

void FramePacer::Wait(Set& set) {
  if (!set.fence || set.done) return;
  for (;;) {
    const GLenum status = poll_(set.fence);
    if (status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED) break;
    if (status == GL_WAIT_FAILED) throw GpuError("glClientWaitSync failed: " + platform::gl::GlErrorName(glGetError()));
    ++polls_;
    // The first 20 polls spin 30 pauses each; after that each poll sleeps 0.25 ms.
    if (polls_ < kSpinPolls) {
      for (int i = 0; i < kSpinPauses; ++i) platform::CpuRelax();
    } else {
      waiter_.Sleep(kSleepMs);
    }
  }
  set.done = true;
}

void FramePacer::ReadTime(Set& set) {
  if (!set.timed) return;
  GLint start_ready = 0, end_ready = 0;
  glGetQueryObjectiv(set.start, GL_QUERY_RESULT_AVAILABLE, &start_ready);
  glGetQueryObjectiv(set.end, GL_QUERY_RESULT_AVAILABLE, &end_ready);
  // An unavailable result is skipped for this frame; the set's next Begin clears timed.
  if (!start_ready || !end_ready) return;
  GLuint64 start = 0, end = 0;
  glGetQueryObjectui64v(set.start, GL_QUERY_RESULT, &start);
  glGetQueryObjectui64v(set.end, GL_QUERY_RESULT, &end);
  set.timed = false;
  // Timestamps are in nanoseconds: 2,300,000 ns adds 2.3 ms. A negative span is dropped.
  if (end >= start) gpu_ms_.Add(static_cast<double>(end - start) * 1000.0 / 1e9);
}

int FramePacer::Unfinished() const {
  int count = 0;
  for (const Set& set : sets_) count += set.fence && !set.done ? 1 : 0;
  return count;
}

std::string FramePacer::Describe(const std::array<int64_t, 6>& m, int polls) {
  // Converts each tick difference to milliseconds with one decimal.
  auto ms = [](int64_t ticks) { return FormatFixed(MonoClock::ToMs(ticks), 1); };
  return "setup " + ms(m[kSetup] - m[kStart]) + ", draw " + ms(m[kDraw] - m[kSetup]) + ", flush " +
         ms(m[kFlush] - m[kDraw]) + ", gpuWait " + ms(m[kWait] - m[kFlush]) + " (" + std::to_string(polls) +
         " polls), readback " + ms(m[kEnd] - m[kWait]);
}

std::string FramePacer::DescribeLastRender() const { return described_ ? Describe(marks_, polls_) : std::string(); }

void FramePacer::Release() {
  for (Set& set : sets_) {
    if (set.fence) glDeleteSync(set.fence);
    if (set.start) glDeleteQueries(1, &set.start);
    if (set.end) glDeleteQueries(1, &set.end);
    // Zeroed names and made_ = false make the next Begin create fresh objects.
    set = {};
  }
  made_ = false;
}

}  // namespace brenic::engine::render
