/*
 * Turns a mixer's channel list into JSON. ChannelJson reads one channel and its source. AudioJson
 * maps it over the list, and AudioOne rebuilds the whole list and picks out the entry whose name
 * matches. Meters writes levels keyed by source name, with a master entry added last.
 */
#include "host/audio_documents.h"

#include <stdexcept>

#include "audio/db.h"
#include "audio/wasapi_source.h"
#include "host/document_numbers.h"

namespace brenic::engine::host {

namespace json = boost::json;

namespace {

json::object ChannelJson(const audio::MixerChannel& channel) {
  const audio::IAudioSource& source = channel.Source();
  json::object o;
  o["name"] = source.Name();
  o["kind"] = source.Kind();
  o["db"] = Round(channel.FaderDb(), 1);
  o["muted"] = channel.Muted();
  o["syncMs"] = channel.SyncMs();
  o["clean"] = channel.VoiceClean();
  o["monitor"] = audio::MonitorModeName(channel.Monitoring());
  if (const auto under = channel.DuckUnder()) {
    o["duckUnder"] = under->Source().Name();
  } else {
    o["duckUnder"] = nullptr;
  }
  o["duckDb"] = channel.DuckDb();
  // Sound devices are the only removable channels; null is the default device.
  const auto* device = dynamic_cast<const audio::WasapiSource*>(&source);
  // Sources other than WasapiSource also write null here, as does a device source without an id.
  o["device"] = device && device->DeviceId() ? boost::json::value(*device->DeviceId()) : boost::json::value(nullptr);
  o["removable"] = device != nullptr;
  o["rate"] = source.SampleRate();
  o["state"] = audio::AudioSourceStateName(source.State());
  if (const auto error = source.LastError()) {
    o["error"] = *error;
  } else {
    o["error"] = nullptr;
  }
  o["bufferMs"] = Round(channel.BufferedMs(), 1);
  // A ratio of 1.00005 gives 50 ppm; a ratio of 0.99998 gives -20.
  o["driftPpm"] = RoundWhole((channel.Ratio() - 1.0) * 1'000'000.0);
  o["underruns"] = channel.Underruns();
  return o;
}

}  // namespace

json::array AudioJson(const audio::Mixer& mixer) {
  const auto channels = mixer.Channels();
  json::array list;
  list.reserve(channels->size());
  for (const auto& channel : *channels) list.push_back(ChannelJson(*channel));
  return list;
}

json::object AudioOne(const audio::Mixer& mixer, const audio::MixerChannel& channel) {
  const std::string& name = channel.Source().Name();
  // The single-channel answer is cut from the full list, so it matches what AudioJson sends; the
  // first entry with the same name wins.
  for (json::value& entry : AudioJson(mixer)) {
    json::object& o = entry.as_object();
    // Moving out is fine, because the temporary array lives until the loop ends and is then
    // discarded.
    if (o.at("name").as_string() == name) return std::move(o);
  }
  throw std::runtime_error("audio channel " + name + " is no longer in the mixer");
}

json::object Meters(const audio::Mixer& mixer) {
  const auto channels = mixer.Channels();
  // Capacity is set for every channel plus master, so the inserts do not regrow the table.
  json::object doc(channels->size() + 1);
  for (const auto& channel : *channels) {
    json::object meter(3);
    meter.emplace("peak", Round(channel->PeakDb(), 1));
    meter.emplace("rms", Round(channel->RmsDb(), 1));
    meter.emplace("muted", channel->Muted());
    // When two sources share a name, the later meter replaces the earlier one in place.
    doc.insert_or_assign(channel->Source().Name(), std::move(meter));
  }
  json::object master(3);
  master.emplace("peak", Round(mixer.MasterPeakDb(), 1));
  master.emplace("rms", Round(mixer.MasterRmsDb(), 1));
  master.emplace("limiterGainDb", Round(audio::Db::FromGain(mixer.LimiterGain()), 1));
  // This also overwrites a channel whose source is named "master".
  doc.insert_or_assign("master", std::move(master));
  return doc;
}

}  // namespace brenic::engine::host
