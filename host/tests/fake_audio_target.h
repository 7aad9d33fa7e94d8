// Test doubles of the sound-channel commands (test code only): a source of a given kind that
// counts its starts and stops, and a recording AudioTarget over a real mixer. The target's
// records are guarded by one mutex, so commands may run on several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/commands/audio_target.h"

namespace brenic::engine::host::testing {

namespace json = boost::json;
using audio::AudioDeviceInfo;
using Strings = std::vector<std::string>;

// A source of a given kind that counts its starts and stops.
class KindSource final : public audio::IAudioSource {
 public:
  // Every instance reports 48000 and a ring built with 4800, whatever name and kind it is given.
  KindSource(std::string name, std::string kind) : name_(std::move(name)), kind_(std::move(kind)), ring_(4800) {}
  const std::string& Name() const override { return name_; }
  std::string_view Kind() const override { return kind_; }
  int32_t SampleRate() const override { return 48000; }
  audio::AudioRing& Ring() override { return ring_; }
  // The state follows only the flag set by Start and cleared by Stop; no error is ever reported,
  // and LastError is always null.
  audio::AudioSourceState State() const override {
    return running_ ? audio::AudioSourceState::Running : audio::AudioSourceState::Stopped;
  }
  std::shared_ptr<const std::string> LastError() const override { return nullptr; }
  void Start() override {
    ++starts;
    running_ = true;
  }
  void Stop() noexcept override {
    ++stops;
    running_ = false;
  }
  // Dispose goes through Stop, so it also increments stops; a count of stops includes disposals.
  void Dispose() noexcept override { Stop(); }

  // Public atomics, so a test can read the counts from any thread without a lock.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  const std::string name_;
  const std::string kind_;
  std::atomic<bool> running_{false};
  audio::AudioRing ring_;
};

// The arguments of one NewDeviceSource call; the defaulted equality lets a test compare a whole
// list of them at once.
struct MadeSource {
  std::string name;
  std::optional<std::string> id;
  bool loopback;
  bool operator==(const MadeSource&) const = default;
};

class FakeAudioTarget : public AudioTarget {
 public:
  audio::Mixer& Mixer() override { return mixer; }
  // Only these two names count as video inputs.
  bool IsVideoInput(const std::string& name) override { return name == "Camera 1" || name == "Media 1"; }
  std::vector<AudioDeviceInfo> SoundDevices() override {
    std::lock_guard lock(mu);
    // The listing is counted before list_error is checked, so a failing listing is counted too.
    ++listings;
    if (list_error) throw std::runtime_error(*list_error);
    return devices;
  }
  std::shared_ptr<audio::IAudioSource> NewDeviceSource(const std::string& name, const std::optional<std::string>& id,
                                                       bool loopback) override {
    // The kind depends only on the loopback flag; the source is made before the lock is taken.
    auto source = std::make_shared<KindSource>(name, loopback ? "loopback" : "wasapi");
    std::lock_guard lock(mu);
    made.push_back({name, id, loopback});
    // The newest source is kept so a test can read its starts and stops.
    last_made = source;
    return source;
  }
  bool EnsureMonitor(const std::optional<std::string>& device, bool only_if_missing) override {
    std::lock_guard lock(mu);
    ensures.emplace_back(device, only_if_missing);
    if (ensure_error) throw std::runtime_error(*ensure_error);
    // A new monitor is reported unless only_if_missing is set while one is already on. For
    // example, a first call with only_if_missing returns true and a second returns false. A throw
    // from ensure_error comes after recording the call and before monitor_on changes.
    const bool make = !only_if_missing || !monitor_on;
    monitor_on = true;
    return make;
  }
  void SetMonitorVolume(double volume) override {
    std::lock_guard lock(mu);
    volumes.push_back(volume);
  }
  json::object MonitorJson() override {
    std::lock_guard lock(mu);
    return {{"on", monitor_on}};
  }
  void StopMonitor() noexcept override {
    std::lock_guard lock(mu);
    ++monitor_stops;
    monitor_on = false;
  }
  // The task is stored, not run, and the call always reports success; RunTasks runs it later.
  bool PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    tasks.push_back(std::move(task));
    return true;
  }
  void Raise(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu);
    raised.push_back(keys);
  }

  // Calls that change something outside the mixer.
  size_t Mutations() {
    std::lock_guard lock(mu);
    // Listings, raised keys and monitor stops are not counted.
    return made.size() + ensures.size() + volumes.size() + tasks.size();
  }
  void RunTasks() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      // The list is swapped out under the lock and the tasks run after it is released, so a task
      // that posts again adds to a fresh list and does not block on mu.
      due = std::exchange(tasks, {});
    }
    for (auto& task : due) task();
  }

  // A real mixer, not guarded by mu.
  audio::Mixer mixer;
  std::mutex mu;  // guards every record below
  std::vector<AudioDeviceInfo> devices{
      {"mic_in", "Mic In", false, true}, {"out_a", "Out A", true, true}, {"out_b", "Out B", true, false}};
  std::optional<std::string> list_error;
  int listings = 0;
  std::vector<MadeSource> made;
  std::shared_ptr<KindSource> last_made;
  std::vector<std::pair<std::optional<std::string>, bool>> ensures;
  std::optional<std::string> ensure_error;
  std::vector<double> volumes;
  bool monitor_on = false;
  int monitor_stops = 0;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> tasks;
  std::vector<Strings> raised;
};

}  // namespace brenic::engine::host::testing
