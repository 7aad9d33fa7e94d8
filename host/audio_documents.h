// The sound sections of the engine's documents: the channel list ("audio" of the state), one
// channel of it (returned by the audio commands), and the meter document the control server
// polls 20 times a second. Built from the mixer's current channel list; each value is read once
// from its atomic, so a document is consistent per value, not across values. Any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "audio/mixer.h"
#include "audio/mixer_channel.h"

namespace brenic::engine::host {

// One object per channel, in channel order.
boost::json::array AudioJson(const audio::Mixer& mixer);
// The channel list's object for this channel's source name. Throws std::runtime_error when the
// channel is no longer in the mixer.
boost::json::object AudioOne(const audio::Mixer& mixer, const audio::MixerChannel& channel);
// One member per channel named after its source ({"peak","rms","muted"}), then "master"
// ({"peak","rms","limiterGainDb"}); a later member of an existing name replaces the value in the
// earlier one's position. Allocates only the document.
boost::json::object Meters(const audio::Mixer& mixer);

}  // namespace brenic::engine::host
