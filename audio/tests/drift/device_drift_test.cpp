// Clock drift between a sound device and the engine's clock, through pipe devices whose clock
// follows the test: a capture source whose writer runs 1000 ppm fast, and a headphone sink read
// 1000 ppm fast and slow. Long runs (label slow), each on its own daemon.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/drift_controller.h"
#include "audio/mixer.h"
#include "audio/tests/pulse/pulse_audio_test_util.h"
#include "audio/wasapi_render.h"
#include "audio/wasapi_source.h"
#include "platform/base/mono_time.h"
#include "platform/base/thread_priority.h"
#include "platform/base/unique_fd.h"
#include "platform/pulse/testing/pulse_test_server.h"

namespace brenic::engine::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::PulseDaemon;
using testing::WaitFor;

double Seconds(int64_t since_ns) { return static_cast<double>(platform::MonoNowNs() - since_ns) / 1e9; }

TEST(DeviceDrift, CaptureFromAFastDeviceHoldsTheMixersBuffer) {
  const std::string name = "pipe_src";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/source.fifo";
  PulseDaemon daemon({"module-pipe-source source_name=" + name + " file=" + fifo +
                      " rate=44100 channels=2 format=float32le"},
                     dir);
  EXPECT_GT(daemon.RaiseToRealtime(), 0);
  const std::string server = daemon.Server();
  // Non-blocking: a pipe source with no stream on it stops reading.
  platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.Valid());
  auto source = std::make_shared<WasapiSource>("Fast", name, false, server);
  Mixer mixer;
  auto channel = mixer.Add(source);
  source->Start();
  ASSERT_TRUE(WaitFor([&] { return source->State() == AudioSourceState::Running; }, 5s));
  EXPECT_EQ(source->SampleRate(), 44100);

  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  const double rate = 44100 * (1 + 1000e-6);
  std::vector<float> frames(4410 * 2, 0.25f), block(480 * 2);
  const int64_t start = platform::MonoNowNs();
  int64_t written = 0;
  int held = 0, blocks = 0;
  std::vector<double> ratios;  // the last 10 s
  for (int64_t k = 1; Seconds(start) < 30; ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    // The writer: whole frames owed by its fast clock, as far as the pipe takes them (writes
    // below PIPE_BUF are all or nothing).
    const int64_t owed = std::min<int64_t>(static_cast<int64_t>(Seconds(start) * rate) - written, 500);
    if (owed > 0 && ::write(writer.Get(), frames.data(), static_cast<size_t>(owed) * 8) > 0) written += owed;
    mixer.Process(block);  // the mixer's 10 ms block
    const double t = Seconds(start);
    if (t >= 5) {
      blocks += 1;
      held += channel->BufferedMs() >= 20 && channel->BufferedMs() <= 80;
    }
    if (t >= 20) ratios.push_back(channel->Ratio());
  }
  platform::RevertThreadPriority();
  // A daemon thread that a loaded machine delays may cost an underrun now and then; the buffer
  // is held nearly all the time and the rate follows the fast writer.
  EXPECT_GE(held, blocks * 9 / 10) << "underruns " << channel->Underruns();
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  EXPECT_GT(ratios[ratios.size() / 2], 1.0) << "median ratio of the last 10 s";
  source->Stop();
}

// Reads the pipe sink's output without blocking every 10 ms at rate x (1 + ppm) frames per second.
void PipeSinkDrift(double ppm) {
  const std::string name = "pipe_sink";
  const std::string dir = PulseDaemon::MakeFolder();  // the daemon removes it
  const std::string fifo = dir + "/sink.fifo";
  PulseDaemon daemon({"module-pipe-sink sink_name=" + name + " file=" + fifo +
                      " rate=48000 channels=2 format=float32le"},
                     dir);
  EXPECT_GT(daemon.RaiseToRealtime(), 0);
  const std::string server = daemon.Server();
  platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  WasapiRender render(name, server);
  render.Start();
  std::vector<uint8_t> sink(65536);
  const double rate = 48000 * (1 + ppm * 1e-6);
  std::atomic<bool> stop{false};
  std::thread device([&] {
    platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
    const int64_t start = platform::MonoNowNs();
    int64_t read = 0;
    for (int64_t k = 1; !stop; ++k) {
      platform::SleepUntilNs(start + k * 10'000'000);
      int64_t owed = static_cast<int64_t>(Seconds(start) * rate) * 8 - read;
      while (owed > 0) {
        const ssize_t n = ::read(reader.Get(), sink.data(), static_cast<size_t>(std::min<int64_t>(owed, 65536)));
        if (n <= 0) break;
        read += n;
        owed -= n;
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return render.Running(); }, 5s));
  platform::ApplyThreadPriority(platform::ThreadPriority::ProAudio);
  std::vector<float> block(480 * 2, 0.1f);
  const int64_t start = platform::MonoNowNs();
  int64_t trims = -1, shorts = -1;
  std::vector<int32_t> levels;  // ring frames after each feed, the last 10 s
  std::vector<double> corrections;
  for (int64_t k = 1; Seconds(start) < 40; ++k) {
    platform::SleepUntilNs(start + k * 10'000'000);
    render.Feed(block);
    const double t = Seconds(start);
    if (trims < 0 && t >= 20) {
      trims = render.Trims();
      shorts = render.ShortReads();
    }
    if (t >= 30) {
      levels.push_back(render.Ring().Count());
      corrections.push_back(render.Correction());
    }
  }
  platform::RevertThreadPriority();
  // Without correction the ring would be 30-40 ms off its 40 ms by now: near starvation (fast)
  // or near the 120 ms cut (slow).
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  std::nth_element(corrections.begin(), corrections.begin() + corrections.size() / 2, corrections.end());
  const double median_ms = levels[levels.size() / 2] / 48.0;
  const double median_c = corrections[corrections.size() / 2];
  const std::string counts =
      "trims " + std::to_string(render.Trims() - trims) + ", short reads " + std::to_string(render.ShortReads() - shorts);
  EXPECT_GE(median_ms, 25.0) << counts;
  EXPECT_LE(median_ms, 60.0) << counts;
  // A device that reads fast needs more of its frames per ring frame: a smaller step.
  EXPECT_EQ(median_c < 0, ppm > 0) << median_c;
  // A stall of the daemon on a loaded machine may cut a backlog or starve a period now and then
  // (a cut also clears the learned correction); steady drift would do it all the time.
  EXPECT_LE(render.Trims() - trims, 3) << counts;
  EXPECT_LE(render.ShortReads() - shorts, 40) << counts << " of ~4000 periods";
  stop = true;
  device.join();
  render.Dispose();
}

TEST(DeviceDrift, HeadphonesReadFastHoldTheirBuffer) { PipeSinkDrift(1000); }
TEST(DeviceDrift, HeadphonesReadSlowHoldTheirBuffer) { PipeSinkDrift(-1000); }

}  // namespace
}  // namespace brenic::engine::audio
