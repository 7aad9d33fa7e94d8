// TsRun: an encoder run for the output manager tests that plays a slice of a ready-made encoder
// stream (groups [from, to) at 4x real time, or real time) into the manager's fan-out, then a
// few chunks of the next group, and then either dies (an unasked end) or runs until stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "output/destinations/tests/ts_fixture.h"
#include "output/manager/encoder_run.h"

namespace brenic::engine::output::ffmpeg {

class TsRun final : public IEncoderRun {
 public:
  TsRun(const EncoderSessionSetup& setup, const std::vector<test_ts::Chunk>& chunks, int from, int to,
        size_t extra_chunks, bool then_wait, std::function<void()> before, std::function<void()> after,
        int gop_ms = 250)
      : setup_(setup), chunks_(chunks), from_(from), to_(to), extra_(extra_chunks), wait_(then_wait),
        before_(std::move(before)), after_(std::move(after)), gop_ms_(gop_ms) {}
  bool Run() override {
    if (before_) before_();
    test_ts::Feed(chunks_, from_, to_, gop_ms_, [&](const test_ts::Chunk& c) { Offer(c); },
                  [&] { return stopping_.load(); });
    // Then a few chunks of the next group, and the encoder dies in the middle of it.
    size_t extra = 0;
    for (const auto& c : chunks_) {
      if (c.Gop == to_ && extra++ < extra_) Offer(c);
    }
    if (after_) after_();
    if (!wait_) return false;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return true;
  }
  void Stop() override {
    stopping_.store(true);
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::string> Error() const override { return std::string("encoder killed"); }
  int64_t OutputBytes() const override { return bytes_.load(); }

 private:
  void Offer(const test_ts::Chunk& c) {
    bytes_ += static_cast<int64_t>(c.Bytes->size());

    setup_.Fanout({c.Bytes, c.Key});
  }
  const EncoderSessionSetup setup_;
  const std::vector<test_ts::Chunk>& chunks_;
  const int from_, to_;
  const size_t extra_;
  const bool wait_;
  const std::function<void()> before_;
  const std::function<void()> after_;  // before the end: a real encoder runs long enough for this
  const int gop_ms_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace brenic::engine::output::ffmpeg
