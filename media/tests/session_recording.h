// A decode-session sink for tests: records the frame code of every picture, the first and last
// picture, every sound sample and the end, and lets the test wait for conditions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/tests/frame_reader.h"
#include "core/video_format.h"
#include "media/session_sink.h"

namespace brenic::engine::media::test_media {

class SessionRecording final : public ISessionSink {
 public:
  explicit SessionRecording(VideoFormat format) : format_(format) {}

  void Frame(std::span<const uint8_t> frame, int64_t) override {
    const auto code = capture::testing_frames::ReadCode(frame, format_);
    std::lock_guard lock(mu_);
    codes.push_back(code ? static_cast<int64_t>(*code) : -1);
    if (first.empty()) first.assign(frame.begin(), frame.end());
    cv_.notify_all();
  }
  void Sound(std::span<const float> samples, int64_t) override {
    std::lock_guard lock(mu_);
    sound.insert(sound.end(), samples.begin(), samples.end());
    cv_.notify_all();
  }
  void Ended(uint64_t, bool was_failed, const std::string& was_text) override {
    std::lock_guard lock(mu_);
    ++ends;
    failed = was_failed;
    text = was_text;
    sound_at_end = static_cast<int64_t>(sound.size() / 2);
    cv_.notify_all();
  }

  // Waits (generously) until pred holds under the lock; false when it never did.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, pred);
  }
  bool WaitEnded() {
    return WaitUntil([&] { return ends > 0; });
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // Read under Locked, or after the session has ended.
  std::vector<int64_t> codes;
  std::vector<uint8_t> first;
  std::vector<float> sound;
  int ends = 0;
  bool failed = false;
  std::string text;
  int64_t sound_at_end = 0;  // stereo frames

 private:
  const VideoFormat format_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace brenic::engine::media::test_media
