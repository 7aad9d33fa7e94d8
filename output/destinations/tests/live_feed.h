// LiveFeed: offers the chunks of a ready-made encoder stream to a sink in real time (one GOP per
// gop_ms) on a thread of its own, from a chosen GOP on, and starts over at the first GOP after the
// last, until stopped. A remuxer opens its address only once it has data, so a test that waits for
// a state reached through a real peer keeps feeding for as long as it waits, however long a loaded
// machine takes. ffmpeg's MPEG-TS input takes the jump back in time at each new round as a
// timestamp discontinuity and goes on with continuous timestamps.
// Threads: the feeding thread calls the sink; Stop (and the destructor) wakes and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "output/destinations/tests/ts_fixture.h"

namespace brenic::engine::output::ffmpeg::test_ts {

class LiveFeed {
 public:
  // chunks must outlive the feed.
  LiveFeed(const std::vector<Chunk>& chunks, int from, Sink sink, int gop_ms = 1000)
      : chunks_(chunks), sink_(std::move(sink)), gop_ms_(gop_ms), thread_([this, from] { Run(from); }) {}
  ~LiveFeed() { Stop(); }
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(int from) {
    if (chunks_.empty()) return;
    const int gops = chunks_.back().Gop + 1;
    auto due = std::chrono::steady_clock::now();
    for (int gop = from % gops;; gop = (gop + 1) % gops) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, due, [&] { return stop_; })) return;
      }
      for (const Chunk& c : chunks_) {
        if (c.Gop == gop) sink_(c);
      }
      due += std::chrono::milliseconds(gop_ms_);
    }
  }

  const std::vector<Chunk>& chunks_;
  const Sink sink_;
  const int gop_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;  // last: started once everything it uses is set
};

}  // namespace brenic::engine::output::ffmpeg::test_ts
