/*
 * Converts between decibels and linear gain, with fixed floors for silence.
 */
#include "audio/db.h"

#include <cmath>

namespace brenic::engine::audio {

// -96 dB and below return exact zero; above that, -6 dB gives about 0.501.
float Db::ToGain(double db) {
  if (db <= -96.0) return 0.0f;
  return static_cast<float>(std::pow(10.0, db / 20.0));
}

double Db::FromGain(double gain) {
  if (!(gain > 1e-6)) return -120.0;
  return 20.0 * std::log10(gain);
}

}  // namespace brenic::engine::audio
