// FakePlaylistPlayer: the player of playlist tests (media and host commands). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/playlist_player.h"

namespace brenic::engine::media::test_media {

// A player that only records: Load succeeds (Playing) unless told otherwise; End() plays the
// file to its end on the calling thread, as the decode thread would.
class FakePlaylistPlayer final : public IPlaylistPlayer {
 public:
  struct Call {
    std::string path;
    double fade;
  };

  std::optional<std::string> Load(const std::string& path, bool, std::optional<bool>, double, std::optional<double>,
                                  double fade_ms) override {
    std::unique_lock lock(mu_);
    calls_.push_back({path, fade_ms});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (throws_) throw std::runtime_error("boom");
    if (failing_) return "media_unreadable";
    file_ = path;
    state_ = MediaState::Playing;
    return std::nullopt;
  }
  std::optional<std::string> Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    if (!file_) return "media_empty";
    state_ = MediaState::Paused;
    return std::nullopt;
  }
  std::optional<std::string> File() const override {
    std::lock_guard lock(mu_);
    return file_;
  }
  MediaState State() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  int SubscribeEnded(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    ended_ = std::move(handler);
    return 1;
  }
  void UnsubscribeEnded(int) override {
    std::lock_guard lock(mu_);
    ended_ = nullptr;
  }

  // The current file played to its end.
  void End() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      state_ = MediaState::Ended;
      handler = ended_;
    }
    if (handler) handler();
  }
  // An Ended that arrives late, after the player moved on.
  void StaleEnd() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      handler = ended_;
    }
    if (handler) handler();
  }
  void Fail(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  // Held: each Load records its call, then waits until the hold is let go (a slow probe).
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  void Throw(bool throws) {
    std::lock_guard lock(mu_);
    throws_ = throws;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Call& c : Calls()) paths.push_back(c.path.substr(c.path.rfind('/') + 1));
    return paths;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool Subscribed() const {
    std::lock_guard lock(mu_);
    return ended_ != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<std::string> file_;
  MediaState state_ = MediaState::Empty;
  std::function<void()> ended_;
  bool failing_ = false;
  bool throws_ = false;
  bool hold_ = false;
  int stops_ = 0;
};

}  // namespace brenic::engine::media::test_media
