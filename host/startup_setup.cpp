/*
 * Fills a new EngineSetup from the options by copying the plain values and appending the video
 * sources and players. AddStartupSound then appends the audio sources picked by the Audio preset
 * name.
 */
#include "host/startup_setup.h"

#include <algorithm>

#include "audio/synthetic_audio_source.h"
#include "audio/wasapi_source.h"
#include "capture/mf_webcam_source.h"

namespace brenic::engine::host {

namespace {

void AddStartupSound(EngineSetup& setup, const std::string& preset) {
  if (preset == "tone") {
    audio::SyntheticAudioOptions tone;
    tone.SampleRate = 48000;
    tone.Signal = audio::SyntheticSignal::Tone;
    tone.FrequencyHz = 1000;
    tone.LevelDb = -18;
    tone.ClockPpm = 0;
    tone.BlockMs = 10;
    tone.JitterMs = 0;
    tone.BeepEverySeconds = 1;
    tone.Seed = 7;
    // The noise source copies every tone setting, then changes its rate, signal, level and clock
    // offset.
    audio::SyntheticAudioOptions noise = tone;
    noise.SampleRate = 44100;
    noise.Signal = audio::SyntheticSignal::WhiteNoise;
    noise.LevelDb = -30;
    noise.ClockPpm = 150;
    setup.AudioSources.push_back(std::make_shared<audio::SyntheticAudioSource>("Tone 1k", tone));
    setup.AudioSources.push_back(std::make_shared<audio::SyntheticAudioSource>("Noise 44k1", noise));
    // Returning here keeps "tone" from being combined with any device source.
    return;
  }
  // The default devices, looked up again at each open (none opens anything here).
  if (preset == "mic" || preset == "mic+loopback")
    setup.AudioSources.push_back(std::make_shared<audio::WasapiSource>("Mic", std::nullopt, false));
  // "mic+loopback" passes both tests and adds Mic, then PC sound; any other name adds no sound
  // source at all.
  if (preset == "loopback" || preset == "mic+loopback")
    setup.AudioSources.push_back(std::make_shared<audio::WasapiSource>("PC sound", std::nullopt, true));
}

}  // namespace

std::unique_ptr<EngineSetup> BuildEngineSetup(const ProgramOptions& options) {
  auto setup = std::make_unique<EngineSetup>();
  setup->Width = options.Width;
  setup->Height = options.Height;
  setup->Fps = options.Fps;
  setup->PreviewDivisor = options.PreviewDivisor;
  setup->Warp = options.Warp;
  setup->Title1 = options.Title1;
  setup->Title2 = options.Title2;
  if (options.Webcam) {
    setup->VideoSources.push_back(
        std::make_shared<capture::MfWebcamSource>("Webcam", *options.Webcam, std::nullopt, 1280, 720, 30.0));
  }
  // Slots replace the synthetic inputs entirely; --inputs is then not read.
  if (options.Slots) {
    setup->AddCameraSlots(*options.Slots);
  } else {
    // Counts the webcam: --inputs 2 with a webcam adds one synthetic input, and --inputs 0 with a
    // webcam clamps to 0 instead of -1.
    const int32_t synthetic = std::max<int32_t>(0, options.Inputs - static_cast<int32_t>(setup->VideoSources.size()));
    setup->AddSynthetic(synthetic, PixelFormat::Nv12, options.Preset, std::nullopt);
  }
  setup->AddMediaPlayers(options.Media);
  if (options.Replay) setup->AddReplay();
  if (options.Stinger) setup->AddStinger();
  AddStartupSound(*setup, options.Audio);
  return setup;
}

}  // namespace brenic::engine::host
