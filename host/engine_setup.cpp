/*
 * Builders of EngineSetup. Each appends sources to VideoSources, and a player's sound to
 * AudioSources, in call order, naming them from the current counts. Camera slots and synthetic
 * inputs take the canvas size and rate. Players are built through NewPlayer, and all of them share
 * one ffmpeg path provider made on first use. The replay and stinger builders add their player
 * only once.
 */
#include "host/engine_setup.h"

#include <stdexcept>

#include "capture/slot_source.h"
#include "capture/synthetic_presets.h"
#include "capture/synthetic_video_source.h"
#include "output/encoder/ffmpeg_locator.h"

namespace brenic::engine::host {

std::vector<std::shared_ptr<media::MediaPlayer>> EngineSetup::Players() const {
  std::vector<std::shared_ptr<media::MediaPlayer>> players = MediaPlayers;
  if (Replay) players.push_back(Replay);
  return players;
}

// Counts every video input, not just cameras: after two media players, the first camera slot is
// "Camera 3".
std::string EngineSetup::NextInputName() const { return "Camera " + std::to_string(VideoSources.size() + 1); }

EngineSetup& EngineSetup::AddCameraSlots(int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const VideoFormat placeholder{Width, Height, PixelFormat::Nv12, Fps, ColorMatrix::Bt709, false};
    VideoSources.push_back(std::make_shared<capture::SlotSource>(NextInputName(), placeholder));
  }
  return *this;
}

EngineSetup& EngineSetup::AddSynthetic(int32_t n, PixelFormat pixel, const std::optional<std::string>& preset,
                                       std::optional<Rational> rate) {
  for (int32_t i = 0; i < n; ++i) {
    capture::SyntheticOptions options;
    if (preset) {
      const capture::SyntheticPresets::Preset* found = capture::SyntheticPresets::Find(*preset);
      // Looked up inside the loop, so with n = 0 an unknown preset is never reported.
      if (!found) throw std::invalid_argument("unknown preset " + *preset);
      options = found->Options;
    } else {
      options.Width = Width;
      options.Height = Height;
      // A given rate overrides the canvas rate only without a preset; a preset brings its own
      // options.
      options.Fps = rate.value_or(Fps);
      options.Pixel = pixel;
      options.JitterMs = 1.0;
    }
    // Set after the preset's options are copied, so preset inputs differ too: input 0 gets seed
    // 100, input 2 seed 102.
    options.Seed = i + 100;
    options.Variant = i;
    VideoSources.push_back(std::make_shared<capture::SyntheticVideoSource>(NextInputName(), options));
  }
  return *this;
}

media::MediaPlayer::FfmpegPathProvider EngineSetup::PathProvider() {
  if (!path_provider_) {
    // The function is stored, not a path, so each call searches again and can find an ffmpeg that
    // appeared later.
    path_provider_ = [] { return output::ffmpeg::FfmpegLocator::Find(std::nullopt); };
  }
  return path_provider_;
}

std::shared_ptr<media::MediaPlayer> EngineSetup::NewPlayer(const std::string& name, bool alpha) {
  auto player = std::make_shared<media::MediaPlayer>(name, Width, Height, Fps, PathProvider(), alpha);
  VideoSources.push_back(player->Video());
  AudioSources.push_back(player->Audio());
  return player;
}

EngineSetup& EngineSetup::AddMediaPlayers(int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Numbered from the ordinary players alone: a second call with n = 1 after a first yields
    // "Media 2", whatever else VideoSources holds.
    MediaPlayers.push_back(NewPlayer("Media " + std::to_string(MediaPlayers.size() + 1), false));
  }
  return *this;
}

EngineSetup& EngineSetup::AddReplay() {
  // A second call keeps the first player and adds no further input.
  if (!Replay) Replay = NewPlayer("Replay", false);
  return *this;
}

EngineSetup& EngineSetup::AddStinger() {
  // Guarded like AddReplay, so the stinger's video and sound are appended only once.
  if (!stinger_) {
    stinger_ = NewPlayer("Stinger", true);
    stinger_->SetAutoPlay(false);
    stinger_->SetAutoPause(false);
  }
  return *this;
}

}  // namespace brenic::engine::host
