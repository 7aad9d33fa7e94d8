// Timing program (not run by CI): what a recording by command holds between the presses, read
// back by the frame codes of the synthetic camera on the program, and how soon it has something
// on disk. The live engine runs its synthetic inputs on the GPU device the environment gives
// (DISPLAY unset: llvmpipe) with the software encoder; recordings go to a temporary folder,
// removed at the end.
// "Frame code at the press" is the camera frame on the program at the moment the command was
// handed to the engine: the frame number of the camera frame the render thread last took for the
// program (its newest produced frame is in the upload pipeline then, not yet on the program;
// "camera" in the lines gives the stop against that newest frame too). Per round: the start command
// (recStart, or outputAdd + outputStart), <seconds>, the stop command (recStop or outputStop);
// then the file's frame codes. "start" is first frame - code at the press of record (0 or less:
// the file begins at or before the press), "stop" is last frame - code at the press of stop (0 or
// more: nothing before the stop is missing); "jump" the longest step between two frames in a row.
// For fragmented MP4 also when the file held its header and its first fragment. Every container
// (MP4, MOV: fragmented and faststart; MKV) by both command pairs, with the encoder idle at the
// start (cold) and with another output keeping it running (warm). The first round is the first
// recording of the engine: run with an empty HOME for a fresh profile (no encoder probe cached);
// "warm-probe" probes once before the rounds instead.
// A loaded machine: pin it and a load of busy loops (started here, ended with it) to two cores:
//   HOME=$(mktemp -d) taskset -c 2,3 recording_start_timing 1280 720 6 2 fresh
// Usage: recording_start_timing [width=1280] [height=720] [seconds=6] [busy loops=0] [fresh|warm-probe]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/manager/output_manager.h"
#include "platform/process/captured_run.h"
#include "platform/process/child_process.h"
#include "render/video_engine.h"
#include "core/frame_view.h"
#include "output/destinations/destination.h"

using namespace brenic;
using namespace brenic::engine;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What of a fragmented MP4 is complete on disk: the header, the first fragment.
struct OnDisk {
  bool header = false, fragment = false;
};

OnDisk Look(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OnDisk seen;
  bool moof = false;
  for (size_t at = 0; at + 8 <= data.size();) {
    const auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])); };
    const uint64_t size = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    const std::string type = data.substr(at + 4, 4);
    if (size < 8 || at + size > data.size()) break;  // not complete yet
    if (type == "moov") seen.header = true;
    if (type == "moof") moof = true;
    if (type == "mdat" && moof) seen.fragment = true;
    at += size;
  }
  return seen;
}

void Handle(host::LiveEngine& engine, const char* type, const std::string& data = {}) {
  const boost::json::value args = data.empty() ? boost::json::value() : boost::json::parse(data);
  const auto result = engine.Handle(type, data.empty() ? nullptr : &args);
  if (!result.Ok) {
    std::fprintf(stderr, "%s: %s %s\n", type, result.Code->c_str(), result.Message.value_or("").c_str());
    std::exit(1);
  }
}

// The frame number of the camera frame the render last took for the program.
int64_t ProgramFrame(host::LiveEngine& engine) {
  return engine.Video().Inputs().at(0)->LastSourceFrame.load();
}

// The newest frame number the camera has produced.
int64_t CameraFrame(host::LiveEngine& engine) {
  const auto ring = engine.Setup().VideoSources.at(0)->Ring();
  FrameView view;
  if (!ring->TryAcquireLatest(std::numeric_limits<int64_t>::min(), view)) return -1;
  const int64_t code = view.SourceFrame;
  ring->Release(view);
  return code;
}

// The frame code of every video frame of a recording (-1 where a frame carries none).
std::vector<int64_t> Codes(const std::string& ffmpeg, const std::string& path, int height) {
  const int c = height < 720 ? 8 : 16;
  const auto run = platform::RunCaptured(
      ffmpeg,
      {"-v", "error", "-i", "file:" + path, "-map", "0:v:0", "-vsync", "passthrough", "-vf",
       "crop=" + std::to_string(26 * c) + ":" + std::to_string(c) + ":0:0,scale=26:1:flags=area,format=gray", "-f",
       "rawvideo", "pipe:1"},
      300000);
  std::vector<int64_t> codes;
  for (size_t at = 0; at + 26 <= run.out.size(); at += 26) {
    const auto bit = [&](size_t i) { return static_cast<unsigned char>(run.out[at + i]) >= 128; };
    if (!bit(0) || bit(1)) {
      codes.push_back(-1);
      continue;
    }
    int64_t code = 0;
    for (size_t i = 2; i < 26; ++i) code = code * 2 + (bit(i) ? 1 : 0);
    codes.push_back(code);
  }
  return codes;
}

struct Round {
  std::string container;
  bool fragmented;
  bool output_pair;  // outputStart/outputStop, else recStart/recStop
  bool warm;         // another output keeps the encoder running
};

}  // namespace

int main(int argc, char** argv) {
  host::ProgramOptions options;
  options.Width = argc > 1 ? std::atoi(argv[1]) : 1280;
  options.Height = argc > 2 ? std::atoi(argv[2]) : 720;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 6;
  const int busy = argc > 4 ? std::atoi(argv[4]) : 0;
  const bool fresh = argc > 5 && std::string(argv[5]) == "fresh";
  const std::string ffmpeg = output::ffmpeg::FfmpegLocator::Find(std::nullopt).value_or("/usr/bin/ffmpeg");
  std::vector<std::shared_ptr<platform::ChildProcess>> load;
  for (int i = 0; i < busy; ++i) {
    load.push_back(platform::ChildProcess::Spawn("/bin/sh", {"-c", "while :; do :; done"},
                                                 {.capture_stdout = false, .capture_stderr = false}));
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("brenic-recording-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<Round> rounds;
  for (bool warm : {false, true}) {
    for (bool output_pair : {false, true}) {
      for (const auto& [container, fragmented] : std::vector<std::pair<std::string, bool>>{
               {"mp4", true}, {"mp4", false}, {"mov", true}, {"mov", false}, {"mkv", true}}) {
        rounds.push_back({container, fragmented, output_pair, warm});
      }
    }
  }
  int failed = 0;
  {
    host::LiveEngine engine(host::BuildEngineSetup(options));
    engine.Start();
    // The camera on the program first: the engine starts on its slate.
    while (ProgramFrame(engine) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Handle(engine, "encoderSet", R"({"dir":")" + folder.string() + R"(","forceSoftware":true,"minFreeMB":0})");
    if (!fresh) Handle(engine, "encoders");  // the encoder probe, once, out of the measured rounds
    std::printf("%dx%d, %d s by command, %d busy loops, %s profile\n", options.Width, options.Height, seconds, busy,
                fresh ? "fresh" : "probed");
    int n = 0;
    for (const Round& r : rounds) {
      ++n;
      Handle(engine, "encoderSet",
             std::string(R"({"container":")") + r.container + R"(","fragmented":)" + (r.fragmented ? "true" : "false") +
                 "}");
      if (r.warm) {
        Handle(engine, "outputAdd", R"({"kind":"record","id":"keep","file":")" + (folder / ("keep" + std::to_string(n))).string() + R"("})");
        Handle(engine, "outputStart", R"({"id":"keep"})");
        while (engine.Outputs().Get("keep")->State() != output::ffmpeg::DestinationState::Connected)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const std::string name = "take" + std::to_string(n);
      const std::string id = r.output_pair ? name : "rec";
      if (r.output_pair) {
        Handle(engine, "outputAdd", R"({"kind":"record","id":")" + name + R"(","file":")" + (folder / name).string() + R"("})");
      }
      const int64_t press = ProgramFrame(engine);
      const auto start = Clock::now();
      if (r.output_pair) {
        Handle(engine, "outputStart", R"({"id":")" + name + R"("})");
      } else {
        Handle(engine, "recStart", R"({"name":")" + name + R"("})");
      }
      const double answered = Ms(start, Clock::now());
      const auto rec = engine.Outputs().Get(id);
      const std::string path = (folder / (name + "." + r.container)).string();
      std::optional<double> header, fragment;
      while (Clock::now() < start + std::chrono::seconds(seconds)) {
        if (r.container == "mp4" && r.fragmented && !fragment) {
          const OnDisk seen = Look(path);
          if (!header && seen.header) header = Ms(start, Clock::now());
          if (seen.fragment) fragment = Ms(start, Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const int64_t stop_press = ProgramFrame(engine);
      const int64_t stop_camera = CameraFrame(engine);
      const auto stop = Clock::now();
      if (r.output_pair) {
        Handle(engine, "outputStop", R"({"id":")" + name + R"("})");
      } else {
        Handle(engine, "recStop");
      }
      const double stopped = Ms(stop, Clock::now());
      if (r.warm) {
        Handle(engine, "outputStop", R"({"id":"keep"})");
        Handle(engine, "outputRemove", R"({"id":"keep"})");
      }
      const std::vector<int64_t> codes = Codes(ffmpeg, path, options.Height);
      int64_t jump = 0;
      for (size_t i = 1; i < codes.size(); ++i) {
        if (codes[i] >= 0 && codes[i - 1] >= 0) jump = std::max(jump, codes[i] - codes[i - 1]);
      }
      const bool ok = !codes.empty() && codes.front() >= 0 && codes.front() <= press && codes.back() >= stop_press;
      if (!ok) ++failed;
      auto ms = [](const std::optional<double>& v) { return v ? std::to_string(static_cast<int>(*v)) + " ms" : std::string("-"); };
      std::printf(
          "%-4s %-10s %-20s %-4s: start %+lld frames (answered %d ms), stop %+lld frames (camera %+lld; answered %d "
          "ms), jump %lld, %zu frames; header %s, first fragment %s%s\n",
          r.container.c_str(), r.fragmented ? "fragmented" : "faststart",
          r.output_pair ? "outputStart/Stop" : "recStart/Stop", r.warm ? "warm" : "cold",
          codes.empty() ? 0LL : static_cast<long long>(codes.front() - press), static_cast<int>(answered),
          codes.empty() ? 0LL : static_cast<long long>(codes.back() - stop_press),
          codes.empty() ? 0LL : static_cast<long long>(codes.back() - stop_camera), static_cast<int>(stopped),
          static_cast<long long>(jump), codes.size(), ms(header).c_str(), ms(fragment).c_str(), ok ? "" : "  <- FAIL");
      std::fflush(stdout);
      (void)rec;
    }
    engine.Stop();
    engine.Dispose();
  }
  for (auto& child : load) child->KillTree();
  std::filesystem::remove_all(folder);
  std::printf("%d of %zu rounds outside the presses\n", failed, rounds.size());
  return failed == 0 ? 0 : 1;
}
