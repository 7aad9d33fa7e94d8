/*
 * Handles the sound commands by type: adding and removing device channels, fader, mute and sync
 * settings, ducking, voice cleaning and monitoring. Added sources are kept in runtime_ under
 * runtime_mu_. Removed ones wait in the shared Removed list until a delayed task stops them, and
 * Stop collects both lists. Each change raises the affected state keys before answering, and
 * per-channel answers are rebuilt through AudioOne.
 */
#include "host/commands/audio_commands.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "host/audio_documents.h"
#include "host/commands/client_values.h"
#include "platform/base/utf8.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using platform::Bool;
using platform::Num;
using platform::Str;

constexpr size_t kMaxNameChars = 40;
constexpr std::string_view kLoopback = "loopback";

// Any exception from Stop or Dispose is dropped here, as the function is noexcept.
void StopQuietly(audio::IAudioSource& source) noexcept {
  try {
    source.Stop();
    source.Dispose();
  } catch (...) {
  }
}

// Both ends are inclusive, and a NaN fails both comparisons, so it is refused.
bool InRange(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

// Sources taken out of the mixer whose delayed stop has not run yet.
struct AudioCommands::Removed {
  std::mutex mu;
  std::vector<std::shared_ptr<audio::IAudioSource>> sources;  // guarded by mu

  // Takes source out of the list; true when it was still there (so the caller stops it).
  bool Take(const audio::IAudioSource* source) {
    std::lock_guard lock(mu);
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.get() == source; });
    if (it == sources.end()) return false;
    sources.erase(it);
    return true;
  }
};

// Removed is held by a shared_ptr, so the delayed tasks can still reach the list after this object
// is gone.
AudioCommands::AudioCommands(std::shared_ptr<AudioTarget> target)
    : target_(std::move(target)), removed_(std::make_shared<Removed>()) {}

// Stop is noexcept, so the destructor cannot throw.
AudioCommands::~AudioCommands() { Stop(); }

ApiResult AudioCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "audioAdd") return Add(data);
  if (type == "audioRemove") return Remove(data);
  if (type == "audioSet") return Set(data);
  if (type == "duck") return Duck(data);
  if (type == "voiceClean") return VoiceClean(data);
  if (type == "audioMonitor") return Monitor(data);
  if (type == "monitorDevice") return MonitorDevice(data);
  return ApiResult::Fail("unknown_type", std::string(type));
}

std::optional<json::value> AudioCommands::Section(std::string_view key) {
  // Only the monitor section belongs to these commands; any other key gives nullopt.
  if (key == "monitor") return json::value(target_->MonitorJson());
  return std::nullopt;
}

std::vector<std::shared_ptr<audio::IAudioSource>> AudioCommands::RuntimeAudio() const {
  std::lock_guard lock(runtime_mu_);
  return runtime_;
}

void AudioCommands::Stop() noexcept {
  target_->StopMonitor();
  std::vector<std::shared_ptr<audio::IAudioSource>> sources;
  {
    std::lock_guard lock(runtime_mu_);
    // The list is copied under the lock and the sources are stopped outside it, so no source's
    // Stop runs while runtime_mu_ is held.
    sources = runtime_;
  }
  {
    // Removed sources whose delayed stop was dropped with the executor's queue.
    std::lock_guard lock(removed_->mu);
    sources.insert(sources.end(), removed_->sources.begin(), removed_->sources.end());
    removed_->sources.clear();
  }
  // Each failure is ignored, so one throwing source does not stop the loop.
  for (const auto& source : sources) {
    try {
      source->Stop();
    } catch (...) {
    }
  }
}

ApiResult AudioCommands::Add(const json::value* data) {
  // The name is trimmed before counting, so a name made only of spaces counts zero and fails.
  const std::string name = TrimUnicodeSpace(Str(data, "name").value_or(""));
  // Length is counted in code points, so 40 three-byte characters (120 bytes) still pass.
  const size_t chars = platform::CountCodePoints(name);
  if (chars < 1 || chars > kMaxNameChars) return ApiResult::Fail("bad_request", "name 1..40");
  audio::Mixer& mixer = target_->Mixer();
  // The lock is held from the name check to the push, and Remove takes the same lock, so two adds
  // of one name cannot both pass.
  std::lock_guard lock(runtime_mu_);
  if (mixer.Find(name) || target_->IsVideoInput(name))
    return ApiResult::Fail("name_taken", "a channel with this name exists");
  const auto device = Str(data, "device");
  if (!device) return ApiResult::Fail("bad_request", "device");
  // This is a prefix test. "loopback" alone gives no id, while "loopback:abc" gives id "abc",
  // because the ninth character is skipped whatever it is.
  const bool loopback = device->compare(0, kLoopback.size(), kLoopback) == 0;
  std::optional<std::string> id;
  if (!loopback) {
    id = *device;
  } else if (device->size() >= kLoopback.size() + 2) {
    id = device->substr(kLoopback.size() + 1);
  }
  // Without an id, the default device is used and the device list is not read.
  if (id) {
    std::vector<audio::AudioDeviceInfo> devices;
    try {
      devices = target_->SoundDevices();
    } catch (const std::exception& e) {
      return ApiResult::Fail("devices_failed", e.what());
    }
    const bool found = std::any_of(devices.begin(), devices.end(), [&](const audio::AudioDeviceInfo& d) {
      // Loopback captures a render device, so a capture device's id given as loopback, or a render
      // id given as a plain device, is not found.
      return d.Id == *id && d.IsRender == loopback;
    });
    if (!found) return ApiResult::Fail("device_not_found", "the sound device is not connected");
  }
  auto source = target_->NewDeviceSource(name, id, loopback);
  mixer.Add(source);
  runtime_.push_back(source);
  // In the list before it starts, so Stop reaches it whatever Start throws; the channel shows
  // either way.
  try {
    source->Start();
  } catch (...) {
    target_->Raise({"audio"});
    throw;
  }
  target_->Raise({"audio"});
  return ApiResult::Success();
}

ApiResult AudioCommands::Remove(const json::value* data) {
  const std::string name = Str(data, "name").value_or("");
  audio::Mixer& mixer = target_->Mixer();
  std::lock_guard lock(runtime_mu_);
  const auto channel = mixer.Find(name);
  if (!channel) return ApiResult::Fail("input_not_found");
  const std::string_view kind = channel->Source().Kind();
  if (kind != "wasapi" && kind != "loopback")
    return ApiResult::Fail("bad_request",
                           "only sound devices can be removed (a camera's or player's sound goes with it)");
  const auto channels = mixer.Channels();
  // Channels ducking under this one are unhooked first, so none is left pointing at a channel that
  // has left the mixer.
  for (const auto& other : *channels) {
    if (other->DuckUnder() == channel) other->SetDuckUnder(nullptr);
  }
  mixer.Remove(name);
  const std::shared_ptr<audio::IAudioSource> source = channel->SourcePtr();
  std::erase(runtime_, source);
  {
    std::lock_guard removed_lock(removed_->mu);
    // The source is parked before the task is posted. Whichever of the delayed task and Stop runs
    // first takes it, and the other finds it gone.
    removed_->sources.push_back(source);
  }
  // The mixer may still read the source during the block in progress: stop it a little later.
  target_->PostDelayed(kDisposeDelay, [removed = removed_, source] {
    // A false result from Take means Stop already took the source and stopped it.
    if (removed->Take(source.get())) StopQuietly(*source);
  });
  target_->Raise({"audio"});
  return ApiResult::Success();
}

ApiResult AudioCommands::Set(const json::value* data) {
  const auto name = Str(data, "name");
  const auto db = Num(data, "db");
  audio::Mixer& mixer = target_->Mixer();
  // Master takes only db, which is passed to the mixer as given; muted and syncMs are ignored for
  // it.
  if (name && *name == "master") {
    if (db) mixer.SetMasterDb(*db);
    return ApiResult::Success();
  }
  const auto channel = name ? mixer.Find(*name) : nullptr;
  if (!channel) return ApiResult::Fail("input_not_found");
  const auto muted = Bool(data, "muted");
  const auto sync_ms = Num(data, "syncMs");
  // All values are checked before any is applied, so a bad syncMs leaves db and muted unchanged.
  if (db && !InRange(*db, audio::MixerChannel::kMinDb, audio::MixerChannel::kMaxDb))
    return ApiResult::Fail("out_of_range", "db -96..12");
  if (sync_ms && !InRange(*sync_ms, 0, 5000))
    return ApiResult::Fail("out_of_range", "syncMs 0..5000 (to delay the picture use adjust delayMs)");
  if (db) channel->SetFaderDb(*db);
  if (muted) channel->SetMuted(*muted);
  if (sync_ms) channel->SetSyncMs(*sync_ms);
  target_->Raise({"audio"});
  return ApiResult::Success();
}

ApiResult AudioCommands::Duck(const json::value* data) {
  audio::Mixer& mixer = target_->Mixer();
  const auto music = mixer.Find(Str(data, "music").value_or(""));
  if (!music) return ApiResult::Fail("input_not_found");
  // on defaults to true. Turning ducking off needs no mic and clears the target.
  if (Bool(data, "on").value_or(true)) {
    const auto mic_name = Str(data, "mic");
    const auto mic = mic_name ? mixer.Find(*mic_name) : nullptr;
    if (!mic || mic == music) return ApiResult::Fail("input_not_found", "choose the microphone");
    // db is clamped, not refused: -50 becomes -40 and -1 becomes -3. Without db, the previous
    // depth stays.
    if (const auto db = Num(data, "db")) music->SetDuckDb(std::clamp(*db, -40.0, -3.0));
    music->SetDuckUnder(mic);
  } else {
    music->SetDuckUnder(nullptr);
  }
  return ChannelResult(*music, {"audio"});
}

ApiResult AudioCommands::VoiceClean(const json::value* data) {
  const auto channel = target_->Mixer().Find(Str(data, "name").value_or(""));
  if (!channel) return ApiResult::Fail("input_not_found");
  // Without on, the current setting is toggled.
  channel->SetVoiceClean(Bool(data, "on").value_or(!channel->VoiceClean()));
  return ChannelResult(*channel, {"audio"});
}

ApiResult AudioCommands::Monitor(const json::value* data) {
  const auto channel = target_->Mixer().Find(Str(data, "name").value_or(""));
  if (!channel) return ApiResult::Fail("input_not_found");
  const auto mode = Str(data, "mode").value_or("");
  audio::MonitorMode monitoring;
  if (mode == "monitor") {
    monitoring = audio::MonitorMode::Monitor;
  } else if (mode == "only") {
    monitoring = audio::MonitorMode::Only;
  } else if (mode == "off") {
    monitoring = audio::MonitorMode::Off;
  } else {
    return ApiResult::Fail("bad_request", "mode off|monitor|only");
  }
  channel->SetMonitoring(monitoring);
  // A headphone output made here changes the monitor section too.
  bool made = false;
  try {
    // Off never opens an output. For monitor or only, a true result means an output was made, so
    // monitor is raised too.
    made = monitoring != audio::MonitorMode::Off && target_->EnsureMonitor(std::nullopt, true);
  } catch (...) {
    // The mode is already set, so audio is raised before the exception goes on.
    target_->Raise({"audio"});
    throw;
  }
  return ChannelResult(*channel,
                       made ? std::vector<std::string>{"audio", "monitor"} : std::vector<std::string>{"audio"});
}

ApiResult AudioCommands::MonitorDevice(const json::value* data) {
  const auto device = Str(data, "device");
  const auto volume = Num(data, "volume");
  target_->EnsureMonitor(device, false);
  // The volume runs 0..100 and is scaled to 0..1: 150 clamps to 1.0 and 25 becomes 0.25.
  if (volume) target_->SetMonitorVolume(std::clamp(*volume, 0.0, 100.0) / 100.0);
  json::object monitor = target_->MonitorJson();
  target_->Raise({"audio", "monitor"});
  return ApiResult::Success(json::value(std::move(monitor)));
}

ApiResult AudioCommands::ChannelResult(const audio::MixerChannel& channel, const std::vector<std::string>& keys) {
  // Raised first: the channel changed even when a concurrent removal leaves no document to build.
  target_->Raise(keys);
  json::object document = AudioOne(target_->Mixer(), channel);
  return ApiResult::Success(json::value(std::move(document)));
}

}  // namespace brenic::engine::host
