/*
 * Serializes a probe result to compact JSON and compares two results, passing the probe duration
 * through the shared rounding and double-comparison helpers.
 */
#include "output/encoder/probe_result.h"

#include <boost/json.hpp>

#include "output/encoder/settings_numbers.h"
#include "platform/base/numbers.h"

namespace brenic::engine::output::ffmpeg {

int64_t ProbeResult::RoundedMs() const { return platform::RoundHalfEvenToInt64(Ms); }

std::string ProbeResult::ToJson() const {
  boost::json::object o;
  o["name"] = Name;
  o["usable"] = Ok;
  o["hardware"] = Hardware;
  // Stored as an integer: 12.5 ms becomes 12 and 13.5 becomes 14 (half to even), so a cache read
  // gets back whole milliseconds, not the original Ms.
  o["probeMs"] = RoundedMs();
  if (Error) {
    o["error"] = *Error;
  } else {
    o["error"] = nullptr;
  }
  return boost::json::serialize(o);
}

bool operator==(const ProbeResult& a, const ProbeResult& b) {
  return a.Name == b.Name && a.Ok == b.Ok && a.Hardware == b.Hardware && SameDouble(a.Ms, b.Ms) && a.Error == b.Error;
}

}  // namespace brenic::engine::output::ffmpeg
