#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "media/decode_session.h"
#include "media/media_probe.h"
#include "media/tests/media_fixture.h"
#include "media/tests/session_recording.h"

namespace brenic::engine::media {
namespace {

using namespace test_media;

// Sessions stopped at every stage of their life (spawning, waiting for the pipe, playing,
// reporting the end) leave no ffmpeg, no pipe folder and no report behind.
TEST(DecodeSessionThreadsTest, StopAtAnyMomentLeavesNothing) {
  const std::string file = AvMp4(1);
  const MediaInfo info = MediaProbe::Run(Ffmpeg(), file, kProbeTimeoutMs);
  const VideoFormat format = Canvas(320, 180);
  std::mt19937 rng(20);
  for (int round = 0; round < 200; ++round) {
    auto recording = std::make_shared<test_media::SessionRecording>(format);
    SessionParams p;
    p.name = "race";
    p.ffmpeg = Ffmpeg();
    p.request.file = file;
    p.request.info = info;
    p.request.start = round % 3 == 0 ? 0.5 : 0;
    p.request.format = format;
    p.paused = round % 4 == 1;
    auto session = std::make_unique<DecodeSession>(recording, std::move(p));
    const pid_t pid = session->Pid();
    const std::string folder = session->PipeFolder();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    if (round % 5 == 2) session->Pause();
    session->Stop();
    session->Join();
    const int reports = recording->Locked([&] { return recording->ends; });
    session.reset();
    ASSERT_EQ(kill(pid, 0), -1) << "round " << round;
    ASSERT_FALSE(std::filesystem::exists(folder)) << "round " << round;
    // A 1-s clip may end by itself before the stop: never twice.
    ASSERT_LE(reports, 1);
  }
}

}  // namespace
}  // namespace brenic::engine::media
