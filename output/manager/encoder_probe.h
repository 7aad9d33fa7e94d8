// EncoderProbe: the encoder probe run off the command and supervisor threads, one probe at a
// time, on its own thread "encoder-probe"; it keeps the results of the last probe that finished.
// - Start asks for a probe (which uses the cache when it is valid) unless results exist or one is
//   asked for already. The engine calls it at start-up, so no recording waits for the probe.
// - Results never waits: null until a probe finished. The supervisor reads it and starts on the
//   software encoder while it is null.
// - Probe(force) waits for an answer. Without force: the last results at once, else the probe
//   that runs or is asked for. With force: a probe that begins after the call; a running one is
//   waited for first, and refreshes asked for meanwhile share one probe.
// - Stop cancels: the running test encode's child is killed, every waiter gets ProbeCancelled and
//   the thread is joined. Repeatable; later Probe calls throw ProbeCancelled, Start does nothing.
// Owner: whoever made it (the live engine for the engine's probe; an output manager for one it
// made itself) stops it; others only use it. Threads: every method from any thread; the probe
// function runs on "encoder-probe" only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "output/encoder/probe_result.h"
#include "platform/base/cancel_source.h"
#include "platform/base/thread.h"

namespace brenic::engine::output::ffmpeg {

class EncoderProbe {
 public:
  // The probe itself (FfmpegEncoders::Probe): force skips the cache; the cancel must end it soon
  // after it fires (a thrown error is what waiters then get).
  using ProbeFn = std::function<std::vector<ProbeResult>(bool force, const platform::CancelSource& cancel)>;

  explicit EncoderProbe(ProbeFn probe);
  ~EncoderProbe();  // Stop, then waits for the thread however long it takes
  EncoderProbe(const EncoderProbe&) = delete;
  EncoderProbe& operator=(const EncoderProbe&) = delete;

  void Start();
  std::optional<std::vector<ProbeResult>> Results() const;
  // A probe runs or is asked for.
  bool Busy() const;
  // Throws what the probe threw, or ProbeCancelled once stopped.
  std::vector<ProbeResult> Probe(bool force);
  void Stop() noexcept;

 private:
  static constexpr int kJoinMs = 10000;

  // The ticket of the next probe to begin, asked for now. Under mu_.
  uint64_t AskLocked(bool force);
  void Loop();

  const ProbeFn probe_;
  platform::CancelSource cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // with mu_: a probe asked for, finished, or Stop
  uint64_t asked_ = 0;          // guarded by mu_: the ticket of the latest probe asked for
  uint64_t begun_ = 0;          // guarded by mu_: the ticket of the probe running or run last
  uint64_t finished_ = 0;       // guarded by mu_
  bool force_ = false;          // guarded by mu_: the probe asked for skips the cache
  bool stopped_ = false;        // guarded by mu_
  std::optional<std::vector<ProbeResult>> results_;  // guarded by mu_: of the last probe that gave any
  std::exception_ptr error_;    // guarded by mu_: the failure of the last finished probe, else null
  platform::Thread thread_;     // made under mu_ until stopped_, then only joined (under join_mu_)
  std::mutex join_mu_;
};

}  // namespace brenic::engine::output::ffmpeg
