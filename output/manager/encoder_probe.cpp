#include "output/manager/encoder_probe.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "output/encoder/ffmpeg_encoders.h"

namespace brenic::engine::output::ffmpeg {

EncoderProbe::EncoderProbe(ProbeFn probe) : probe_(std::move(probe)) {}

EncoderProbe::~EncoderProbe() {
  Stop();
  // The thread uses this object: it must have ended before the memory goes. A cancelled probe
  // ends within a child's kill, so this normally returns at once.
  std::lock_guard join(join_mu_);
  while (!thread_.Join(std::chrono::seconds(60))) std::fprintf(stderr, "BrenicEngine: waiting for the encoder probe\n");
}

uint64_t EncoderProbe::AskLocked(bool force) {
  const uint64_t next = begun_ + 1;
  if (asked_ < next) asked_ = next;
  force_ = force_ || force;
  if (!thread_.Started()) thread_ = platform::Thread("encoder-probe", [this] { Loop(); });
  cv_.notify_all();
  return next;
}

void EncoderProbe::Start() {
  std::lock_guard lock(mu_);
  if (stopped_ || results_ || asked_ > finished_) return;
  AskLocked(false);
}

std::optional<std::vector<ProbeResult>> EncoderProbe::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

bool EncoderProbe::Busy() const {
  std::lock_guard lock(mu_);
  return asked_ > finished_;
}

std::vector<ProbeResult> EncoderProbe::Probe(bool force) {
  std::unique_lock lock(mu_);
  if (stopped_) throw ProbeCancelled();
  uint64_t ticket;
  if (force) {
    ticket = AskLocked(true);
  } else if (results_) {
    return *results_;  // also while a refresh runs: the last answer stands until it ends
  } else if (begun_ > finished_) {
    ticket = begun_;  // the first probe runs: its answer, not a refresh asked for after it
  } else if (asked_ > finished_) {
    ticket = asked_;
  } else {
    ticket = AskLocked(false);
  }
  cv_.wait(lock, [&] { return stopped_ || finished_ >= ticket; });
  if (finished_ < ticket) throw ProbeCancelled();
  if (error_) std::rethrow_exception(error_);
  if (!results_) throw ProbeCancelled();  // never reached: a probe without error gave results
  return *results_;
}

void EncoderProbe::Stop() noexcept {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_.Cancel();
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  thread_.Join(std::chrono::milliseconds(kJoinMs));
}

void EncoderProbe::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || asked_ > begun_; });
    if (stopped_) return;
    begun_ = asked_;  // every request so far is answered by this probe
    const bool force = std::exchange(force_, false);
    lock.unlock();
    std::optional<std::vector<ProbeResult>> got;
    std::exception_ptr error;
    try {
      got = probe_(force, cancel_);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (got) results_ = std::move(got);
    error_ = error;
    finished_ = begun_;
    cv_.notify_all();
  }
}

}  // namespace brenic::engine::output::ffmpeg
