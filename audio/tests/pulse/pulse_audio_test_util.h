// Helpers for the sound device tests on PulseAudio: the shared hang guard, and a pacat player that
// plays raw frames of a given format into a sink (stopped with the object).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/eventually.h"
#include "platform/process/child_process.h"

namespace brenic::engine::audio::testing {

using ::brenic::testing::Eventually;

// Plays one frame of bytes, repeated for `seconds`, into sink through pacat.
class RawPlayer {
 public:
  // format: pacat's --format ("s16le", "s24le", "s32le", "float32le"); map: --channel-map.
  RawPlayer(const std::string& server, const std::string& sink, const std::string& format, int rate,
            int channels, const std::string& map, const std::vector<uint8_t>& frame, double seconds) {
    path_ = "/tmp/brenic-pulse-play-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()) + ".raw";
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "wb"), std::fclose);
    const int64_t frames = static_cast<int64_t>(rate * seconds);
    for (int64_t i = 0; i < frames; ++i) std::fwrite(frame.data(), 1, frame.size(), f.get());
    f.reset();
    platform::SpawnOptions options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    process_ = platform::ChildProcess::Spawn(
        "/usr/bin/pacat", {"--raw", "-s", server, "-d", sink, "--format=" + format, "--rate=" + std::to_string(rate),
                           "--channels=" + std::to_string(channels), "--channel-map=" + map, "--latency-msec=20",
                           path_},
        options);
  }
  ~RawPlayer() {
    process_.reset();
    ::unlink(path_.c_str());
  }

  // Frames of float stereo: left, right.
  static std::vector<uint8_t> FloatStereo(float left, float right) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &left, 4);
    std::memcpy(b.data() + 4, &right, 4);
    return b;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
  std::shared_ptr<platform::ChildProcess> process_;
};

}  // namespace brenic::engine::audio::testing
