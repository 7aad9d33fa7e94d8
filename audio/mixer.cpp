/*
 * Process runs once per block on the mixer thread and does its work in a fixed order. It loads a
 * snapshot of the channel array and the sink, sets every channel's ducking, mixes each channel
 * into work, and adds the result to the program and/or monitor bus. It then applies the master
 * ramp, the limiter and the meter, publishes the figures and advances blocks_. Command threads
 * replace the const array copy-on-write under mu_, and each replaced object is retired with a
 * block deadline. TakeExpired moves expired entries out under the lock, so their destructors run
 * when the caller's vector dies, after the lock is released.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/db.h"
#include "audio/sample_ops.h"

namespace brenic::engine::audio {

namespace {
constexpr double kLimiterLookAheadMs = 5.0;
// A block that loaded the old array finishes (and counts) before the next one starts; two
// blocks leave a margin.
constexpr int64_t kGraceBlocks = 2;

// into must be at least as long as from.
void Accumulate(std::span<float> into, std::span<const float> from) {
  for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

// The channel wanted points at, if it is still in this block's array and not flagged removed.
// Compares owners only: locking the weak reference here could make this thread the last owner.
const MixerChannel* LiveDuckSource(const std::shared_ptr<const std::weak_ptr<MixerChannel>>& wanted,
                                   const ChannelList& list) {
  if (!wanted) return nullptr;
  for (const auto& other : list) {
    // Neither owner_before holding means the two share one control block. This identifies the
    // channel without calling lock().
    if (!wanted->owner_before(other) && !other.owner_before(*wanted)) {
      return other->Removed() ? nullptr : other.get();
    }
  }
  return nullptr;
}
}  // namespace

Mixer::Mixer()
    : channels_(std::make_shared<const ChannelList>()),
      work_(static_cast<size_t>(kMaxFrames) * 2),
      monitor_(static_cast<size_t>(kMaxFrames) * 2),
      limiter_(kLimiterLookAheadMs, kRate) {}

Mixer::~Mixer() = default;

std::shared_ptr<MixerChannel> Mixer::Add(std::shared_ptr<IAudioSource> source) {
  auto channel = std::make_shared<MixerChannel>(std::move(source));
  // expired is declared before the lock, so it is destroyed after the lock is released and freeing
  // never happens under mu_.
  auto expired = TakeExpired();
  {
    std::lock_guard lock(mu_);
    // The published array may be in use by Process, so a new copy is built and swapped in, never
    // edited in place.
    auto list = std::make_shared<ChannelList>(*channels_.Load());
    list->push_back(channel);
    Publish(std::move(list));
  }
  return channel;
}

void Mixer::Remove(std::string_view name) {
  auto expired = TakeExpired();
  std::lock_guard lock(mu_);
  auto current = channels_.Load();
  auto list = std::make_shared<ChannelList>();
  list->reserve(current->size());
  bool removed = false;
  for (const auto& channel : *current) {
    if (channel->Source().Name() == name) {
      // With the flag set, LiveDuckSource ignores this channel even in a block that still holds
      // the old array.
      channel->removed_.store(true, std::memory_order_relaxed);
      removed = true;
    } else {
      list->push_back(channel);
    }
  }
  // When no name matches, nothing is published and the unused copy is dropped.
  if (removed) Publish(std::move(list));
}

void Mixer::Publish(std::shared_ptr<const ChannelList> list) { RetireLocked(channels_.Exchange(std::move(list))); }

void Mixer::RetireLocked(std::shared_ptr<const void> held) {
  // For example, a swap at blocks_ = 100 gives free_after 102; TakeExpired keeps the entry while
  // free_after > blocks_, so it is freed once two more blocks have finished.
  if (held) retired_.push_back(Retired{blocks_.load() + kGraceBlocks, std::move(held)});
}

void Mixer::Retire(std::shared_ptr<const void> held) {
  auto expired = TakeExpired();
  std::lock_guard lock(mu_);
  RetireLocked(std::move(held));
}

std::vector<Mixer::Retired> Mixer::TakeExpired() {
  std::vector<Retired> expired;
  std::lock_guard lock(mu_);
  const int64_t blocks = blocks_.load();
  // Unexpired entries stay at the front; the tail, in any order, moves out.
  auto keep = std::partition(retired_.begin(), retired_.end(), [&](const Retired& r) { return r.free_after > blocks; });
  std::move(keep, retired_.end(), std::back_inserter(expired));
  retired_.erase(keep, retired_.end());
  return expired;  // freed by the caller, outside the lock
}

void Mixer::CollectRetired() { TakeExpired(); }

size_t Mixer::RetiredCount() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

std::shared_ptr<MixerChannel> Mixer::Find(std::string_view name) const {
  auto list = channels_.Load();
  for (const auto& channel : *list) {
    if (channel->Source().Name() == name) return channel;
  }
  return nullptr;
}

std::shared_ptr<const ChannelList> Mixer::Channels() const { return channels_.Load(); }

void Mixer::SetMasterDb(double db) {
  if (std::isnan(db)) return;
  master_db_.store(std::clamp(db, MixerChannel::kMinDb, MixerChannel::kMaxDb), std::memory_order_relaxed);
}

void Mixer::SetMonitorSink(MonitorSink sink) {
  Retire(monitor_sink_.Exchange(sink ? std::make_shared<const MonitorSink>(std::move(sink)) : nullptr));
}

void Mixer::Process(std::span<float> block) {
  // work_ holds kMaxFrames * 2 floats, so at most 960 samples are accepted.
  if (block.size() % 2 != 0 || block.size() > work_.size()) {
    throw std::invalid_argument("mixer block must hold whole frames, at most 480");
  }
  const size_t n = block.size() / 2;
  const double seconds = static_cast<double>(n) / kRate;
  std::fill(block.begin(), block.end(), 0.0f);
  auto list = channels_.Load();
  const auto sink = monitor_sink_.Load();
  const std::span<float> monitor(monitor_.data(), block.size());
  if (sink) std::fill(monitor.begin(), monitor.end(), 0.0f);
  bool monitor_used = false;

  // All ducking is computed before any channel mixes, so each channel sees its duck source's level
  // from the previous block whatever the array order.
  for (const auto& channel : *list) {
    channel->Duck(LiveDuckSource(channel->duck_under_.Load(), *list), seconds);
  }

  const std::span<float> work(work_.data(), block.size());
  for (const auto& channel : *list) {
    channel->Mix(work);
    const MonitorMode mode = channel->Monitoring();
    if (sink && mode != MonitorMode::Off) {
      Accumulate(monitor, work);
      monitor_used = true;
    }
    if (mode != MonitorMode::Only) Accumulate(block, work);
  }
  // The array reference is dropped before blocks_ is advanced, so a counted block no longer holds
  // the array.
  list.reset();

  const float target = Db::ToGain(MasterDb());
  // master_gain_ keeps the gain reached, so the next block's ramp starts there.
  RampGain(block, master_gain_, target);
  master_gain_ = target;

  // Non-finite samples are zeroed before the limiter and the meter, so they cannot enter the
  // limiter's delay and gain state.
  ZeroNonFinite(block);
  limiter_.Process(block, kRate);
  master_meter_.Process(block, kRate);
  master_peak_db_.store(master_meter_.PeakDb(), std::memory_order_relaxed);
  master_rms_db_.store(master_meter_.RmsDb(), std::memory_order_relaxed);
  limiter_gain_.store(limiter_.Gain(), std::memory_order_relaxed);
  // The local sink copy keeps the sink alive through the call below even if it was just replaced.
  blocks_.fetch_add(1);

  if (monitor_used && sink) (*sink)(monitor);
}

}  // namespace brenic::engine::audio
