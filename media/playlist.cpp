#include "media/playlist.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>

#include "media/media_paths.h"
#include "platform/base/ascii.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"

namespace brenic::engine::media {

namespace {

constexpr double kDefaultImageSeconds = 6;
constexpr double kDefaultFadeMs = 500;
// The thread re-reads the clock at least this often while an advance is pending, so a test's
// virtual clock is noticed without a wake-up of its own.
constexpr int64_t kMaxNapNs = 50 * platform::kNsPerMs;
// A Load may take the whole probe time-out.
constexpr auto kPlaylistJoinBound = std::chrono::seconds(20);

}  // namespace

struct Playlist::State : std::enable_shared_from_this<State> {
  struct Pending {
    int64_t due = 0;  // ns on time
    int32_t generation = 0;
  };

  State(std::string n, std::shared_ptr<IPlaylistPlayer> p, platform::ITimeSource& t)
      : name(std::move(n)), player(std::move(p)), time(t) {}

  std::optional<std::string> Set(const std::vector<std::string>& list, bool want_loop, double image_seconds,
                                 double want_fade) {
    if (list.empty() || list.size() > kMaxFiles) return "1..500 files";
    for (const std::string& file : list) {
      if (!IsRegularFile(file)) return "file_not_found: " + FileNamePart(file);
    }
    {
      std::lock_guard lock(mu);
      files = list;
      loop = want_loop;
      image = std::isnan(image_seconds) ? 1 : std::clamp(image_seconds, 1.0, 600.0);
      fade = std::isnan(want_fade) ? 0 : std::clamp(want_fade, 0.0, 3000.0);
      if (index >= static_cast<int32_t>(files.size())) index = -1;
    }
    changed.Raise();
    return std::nullopt;
  }

  // advance_of: the generation the thread's advance was armed in; the advance is dropped when the
  // list was stopped, detached or moved since.
  std::optional<std::string> Play(std::optional<int32_t> wanted, std::optional<int32_t> advance_of = std::nullopt) {
    std::string file;
    int32_t generation_at_start = 0;
    double fade_ms = 0;
    // Held across the player's load, so Stop and Detach return only once no load of this list is
    // left to start the player again behind them.
    std::lock_guard load_lock(load_mu);
    {
      std::unique_lock lock(mu);
      if (disposed) return std::nullopt;
      if (advance_of && (*advance_of != generation || !playing)) return std::nullopt;
      if (files.empty()) return "playlist_empty";
      const int32_t count = static_cast<int32_t>(files.size());
      int32_t position = wanted ? *wanted : index + 1;
      if (position >= count) {
        if (wanted || loop) {
          position = 0;
        } else {
          StopLocked();
          lock.unlock();
          RaiseChanged();
          return std::nullopt;
        }
      }
      if (position < 0) position = count - 1;
      const bool was_playing = playing;
      index = position;
      playing = true;
      error.reset();
      file = files[static_cast<size_t>(position)];
      generation_at_start = ++generation;
      pending.reset();
      fade_ms = was_playing ? fade : 0;
      if (!thread.Started()) StartThread();
    }
    std::optional<std::string> code;
    try {
      code = player->Load(file, true, false, 0, std::nullopt, fade_ms);
    } catch (const std::exception& e) {
      code = e.what();  // a load that throws is one more unplayable item
    }
    {
      std::lock_guard lock(mu);
      if (code) error = *code + ": " + FileNamePart(file);
      if (generation == generation_at_start) {
        if (code) {
          Arm(kRetryMs * platform::kNsPerMs, generation_at_start);
        } else if (IsStillPicture(file)) {
          Arm(platform::ToInt64(image * 1000) * platform::kNsPerMs, generation_at_start);
        }
      }
    }
    RaiseChanged();
    return std::nullopt;
  }

  std::optional<std::string> Previous() {
    int32_t wanted;
    {
      std::lock_guard lock(mu);
      wanted = (index <= 0 ? static_cast<int32_t>(files.size()) : index) - 1;
    }
    return Play(wanted);
  }

  void Stop() {
    {
      std::lock_guard load_lock(load_mu);
      std::lock_guard lock(mu);
      StopLocked();
    }
    try {
      player->Stop();  // the answer does not matter: "media_empty" is nothing to stop
    } catch (const std::exception&) {
      // A cue that cannot start shows on the player; the list has stopped either way.
    }
    RaiseChanged();
  }

  void Detach() {
    bool was_playing;
    {
      std::lock_guard load_lock(load_mu);
      std::lock_guard lock(mu);
      was_playing = playing;
      StopLocked();
    }
    if (was_playing) RaiseChanged();
  }

  // The player's Ended, on its decode thread.
  void OnEnded() {
    int32_t at;
    std::optional<std::string> item;
    {
      std::lock_guard lock(mu);
      if (!playing || disposed) return;
      if (index >= 0 && index < static_cast<int32_t>(files.size())) item = files[static_cast<size_t>(index)];
      at = generation;
    }
    // An end that arrives after the user started another item belongs to the old one: the
    // player then holds another file, or is playing again.
    const std::optional<std::string> now_playing = player->File();
    if (player->State() != MediaState::Ended || !now_playing) return;
    if (item && *now_playing != *item) return;
    if (IsStillPicture(*now_playing)) return;  // pictures advance by their timer
    std::lock_guard lock(mu);
    if (at == generation) Arm(0, at);
  }

  void StopLocked() {
    playing = false;
    ++generation;
    pending.reset();
  }

  void Arm(int64_t delay_ns, int32_t at) {
    pending = Pending{time.Now() + delay_ns, at};
    wake.notify_all();
  }

  void RaiseChanged() {
    if (!disposed_flag.load()) changed.Raise();
  }

  void StartThread() {
    thread = platform::Thread("playlist " + name, [self = shared_from_this()] { self->Run(); });
  }

  void Run() {
    for (;;) {
      int32_t at;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (disposed) return;
          if (pending) {
            const int64_t left = pending->due - time.Now();
            if (left <= 0) break;
            wake.wait_for(lock, std::chrono::nanoseconds(std::min(left, kMaxNapNs)));
          } else {
            wake.wait(lock);
          }
        }
        at = pending->generation;
        pending.reset();
        if (at != generation || !playing) continue;
      }
      Play(std::nullopt, at);
    }
  }

  boost::json::object ToJson() const {
    namespace json = boost::json;
    std::lock_guard lock(mu);
    json::object o;
    json::array names;
    for (const std::string& f : files) names.emplace_back(FileNamePart(f));
    o["files"] = std::move(names);
    o["index"] = index;
    o["playing"] = playing;
    o["loop"] = loop;
    o["imageSeconds"] = image;
    o["fadeMs"] = fade;
    const bool valid = index >= 0 && index < static_cast<int32_t>(files.size());
    o["current"] = valid ? json::value(FileNamePart(files[static_cast<size_t>(index)])) : json::value(nullptr);
    o["error"] = error ? json::value(*error) : json::value(nullptr);
    return o;
  }

  const std::string name;
  const std::shared_ptr<IPlaylistPlayer> player;
  platform::ITimeSource& time;
  platform::CallbackList changed;
  int ended_subscription = 0;
  std::atomic<bool> disposed_flag{false};

  std::mutex load_mu;  // taken before mu; held by Play across the player's load
  mutable std::mutex mu;
  std::condition_variable wake;
  std::vector<std::string> files;       // guarded by mu
  bool loop = false;                    // guarded by mu
  double image = kDefaultImageSeconds;  // guarded by mu; seconds
  double fade = kDefaultFadeMs;         // guarded by mu; ms
  int32_t index = -1;                   // guarded by mu
  bool playing = false;                 // guarded by mu
  int32_t generation = 0;               // guarded by mu
  std::optional<Pending> pending;       // guarded by mu
  std::optional<std::string> error;     // guarded by mu
  bool disposed = false;                // guarded by mu
  platform::Thread thread;              // guarded by mu (started once)
};

Playlist::Playlist(std::string name, std::shared_ptr<IPlaylistPlayer> player, platform::ITimeSource* time)
    : state_(std::make_shared<State>(std::move(name), std::move(player), time ? *time : platform::SystemTimeSource())) {
  std::weak_ptr<State> weak = state_;
  state_->ended_subscription = state_->player->SubscribeEnded([weak] {
    if (auto state = weak.lock()) state->OnEnded();
  });
}

Playlist::~Playlist() { Dispose(); }

std::optional<std::string> Playlist::Set(const std::vector<std::string>& files, bool loop, double image_seconds,
                                         double fade_ms) {
  return state_->Set(files, loop, image_seconds, fade_ms);
}
std::optional<std::string> Playlist::Play(std::optional<int32_t> index) { return state_->Play(index); }
std::optional<std::string> Playlist::Previous() { return state_->Previous(); }
void Playlist::Stop() { state_->Stop(); }
void Playlist::Detach() { state_->Detach(); }
boost::json::object Playlist::ToJson() const { return state_->ToJson(); }
Playlist::Cursor Playlist::Where() const {
  const State& s = *state_;
  std::lock_guard lock(s.mu);
  return Cursor{static_cast<int32_t>(s.files.size()), s.index, s.playing};
}
int Playlist::SubscribeChanged(std::function<void()> handler) { return state_->changed.Add(std::move(handler)); }
void Playlist::UnsubscribeChanged(int id) { state_->changed.Remove(id); }

void Playlist::Dispose() {
  State& s = *state_;
  if (s.disposed_flag.exchange(true)) return;
  s.player->UnsubscribeEnded(s.ended_subscription);
  platform::Thread thread;
  {
    std::lock_guard lock(s.mu);
    s.StopLocked();
    s.disposed = true;
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  if (!thread.IsCurrent()) thread.Join(kPlaylistJoinBound);
}

bool Playlist::IsStillPicture(const std::string& path) {
  const std::string name = FileNamePart(path);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  for (const char* still : {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"}) {
    if (platform::EqualsIgnoreCase(ext, still)) return true;
  }
  return false;
}

}  // namespace brenic::engine::media
