// EngineSetup: the description of the engine that the program entry builds from its options
// before the live engine exists: the canvas, the video inputs in their final order, the start-up
// sound sources, the media players, the replay and stinger players and the start-up title. The
// builders append in call order, so the order of the calls fixes the input numbering clients see.
// Constructing sources opens nothing (they start with the live engine), though a synthetic source
// and a player allocate their frame rings here. Every player adds its video face to VideoSources
// and its sound face to AudioSources when it is added.
// Threads: built on the entry thread; afterwards read-only (the live engine keeps it for the
// commands, which find players and inputs through it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "core/pixel_format.h"
#include "core/rational.h"
#include "core/video_source.h"
#include "media/media_player.h"

namespace brenic::engine::host {

class EngineSetup {
 public:
  std::vector<std::shared_ptr<IVideoSource>> VideoSources;        // input order
  std::vector<std::shared_ptr<audio::IAudioSource>> AudioSources;  // start-up sound, in order
  std::vector<std::shared_ptr<media::MediaPlayer>> MediaPlayers;   // the ordinary players
  std::optional<std::string> Title1;
  std::optional<std::string> Title2;
  std::shared_ptr<media::MediaPlayer> Replay;
  int32_t Width = 1920;  // canvas pixels
  int32_t Height = 1080;
  int32_t PreviewDivisor = 2;  // preview = canvas / divisor
  bool Warp = false;           // software GPU device
  Rational Fps{30, 1};

  const std::shared_ptr<media::MediaPlayer>& Stinger() const { return stinger_; }
  // MediaPlayers in order, then Replay when it exists; never the stinger.
  std::vector<std::shared_ptr<media::MediaPlayer>> Players() const;

  // n camera slots "Camera <k>" with no device chosen yet (cameraSet fills them); until then each
  // shows a placeholder in the canvas format (NV12, BT.709, limited range).
  EngineSetup& AddCameraSlots(int32_t n);
  // n synthetic inputs "Camera <k>": from the preset (found ignoring case; std::invalid_argument
  // "unknown preset <name>" when there is none and n > 0), else the canvas size and rate (or
  // rate), pixel and 1 ms jitter; input i gets seed i + 100 and variant i.
  EngineSetup& AddSynthetic(int32_t n, PixelFormat pixel, const std::optional<std::string>& preset,
                            std::optional<Rational> rate);
  // n players "Media <k>" at the canvas size and rate.
  EngineSetup& AddMediaPlayers(int32_t n);
  // The player "Replay"; nothing when it exists.
  EngineSetup& AddReplay();
  // The player "Stinger" (alpha, no automatic play or pause); nothing when it exists.
  EngineSetup& AddStinger();

 private:
  std::shared_ptr<media::MediaPlayer> NewPlayer(const std::string& name, bool alpha);
  std::string NextInputName() const;
  // One provider shared by every player: the located ffmpeg, searched again at each call.
  media::MediaPlayer::FfmpegPathProvider PathProvider();

  std::shared_ptr<media::MediaPlayer> stinger_;
  media::MediaPlayer::FfmpegPathProvider path_provider_;
};

}  // namespace brenic::engine::host
