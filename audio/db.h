// Db: decibel <-> linear gain for the audio blocks and the status documents. Pure; any thread.
#pragma once

namespace brenic::engine::audio {

class Db {
 public:
  // 0 when db <= -96 (a fader at the bottom is silent), else 10^(db/20).
  static float ToGain(double db);
  // -120 when gain <= 1e-6 (also for NaN), else 20 log10(gain).
  static double FromGain(double gain);
};

}  // namespace brenic::engine::audio
