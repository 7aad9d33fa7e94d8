// Timing program (not run by CI): how soon a recording started by command has something on disk,
// and how much of a recording of a given length by command ends up in its file. The live engine
// runs its synthetic inputs on the GPU device the environment gives (DISPLAY unset: llvmpipe) with
// the software encoder; recordings are fragmented MP4 in a temporary folder, removed at the end.
// Per round: recStart; the file watched every 2 ms for "chunk" (the remuxer got its first chunk,
// which starts at a key frame), "header" (ftyp and moov on disk) and "fragment" (the first moof
// and its mdat complete: the first frames readable, also after a kill); recStop <seconds> after
// recStart, with the frames the encoder was given by then and its speed; then ffprobe's duration
// of the file and its number of video frames. The encoder is idle between rounds, as after a
// user's recStop.
// A loaded machine: pin it and a load of busy loops (started here, ended with it) to two cores:
//   taskset -c 2,3 recording_start_timing 1280 720 6 3 8
// Usage: recording_start_timing [width=1280] [height=720] [seconds=6] [rounds=3] [busy loops=0]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string Probe(const std::string& ffprobe, const std::vector<std::string>& args) {
  const auto run = platform::RunCaptured(ffprobe, args, 60000);
  std::string out = run.exit_code == 0 ? run.out : "?";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Handle(host::LiveEngine& engine, const char* type, const std::string& data = {}) {
  const boost::json::value args = data.empty() ? boost::json::value() : boost::json::parse(data);
  const auto result = engine.Handle(type, data.empty() ? nullptr : &args);
  if (!result.Ok) {
    std::fprintf(stderr, "%s: %s %s\n", type, result.Code->c_str(), result.Message.value_or("").c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  host::ProgramOptions options;
  options.Width = argc > 1 ? std::atoi(argv[1]) : 1280;
  options.Height = argc > 2 ? std::atoi(argv[2]) : 720;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 6;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const int busy = argc > 5 ? std::atoi(argv[5]) : 0;
  const std::string ffprobe =
      output::ffmpeg::FfmpegLocator::FfprobeFor(output::ffmpeg::FfmpegLocator::Find(std::nullopt).value_or(""))
          .value_or("/usr/bin/ffprobe");
  std::vector<std::shared_ptr<platform::ChildProcess>> load;
  for (int i = 0; i < busy; ++i) {
    load.push_back(platform::ChildProcess::Spawn("/bin/sh", {"-c", "while :; do :; done"},
                                                 {.capture_stdout = false, .capture_stderr = false}));
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("brenic-recording-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    host::LiveEngine engine(host::BuildEngineSetup(options));
    engine.Start();
    while (engine.Video().TickCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Handle(engine, "encoderSet", R"({"dir":")" + folder.string() + R"(","forceSoftware":true,"minFreeMB":0})");
    Handle(engine, "encoders");  // the encoder probe, once, out of the measured rounds
    std::printf("%dx%d, %d s by command, %d busy loops\n", options.Width, options.Height, seconds, busy);
    for (int round = 1; round <= rounds; ++round) {
      const std::string name = "take" + std::to_string(round);
      const std::string path = (folder / (name + ".mp4")).string();
      const auto start = Clock::now();
      Handle(engine, "recStart", R"({"name":")" + name + R"("})");
      const auto rec = engine.Outputs().Get("rec");
      std::optional<double> chunk, header, fragment;
      const auto stop_at = start + std::chrono::seconds(seconds);
      while (Clock::now() < stop_at) {
        const auto now = Clock::now();
        if (!chunk && rec->BytesWritten() > 0) chunk = Ms(start, now);
        if (chunk && !fragment) {
          const OnDisk seen = Look(path);
          if (!header && seen.header) header = Ms(start, now);
          if (seen.fragment) fragment = Ms(start, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The encoder at the stop: frames it was given, and its last reported speed.
      const auto encoder = engine.Outputs().EncoderStatus();
      const int64_t fed = encoder.at("frames").to_number<int64_t>();
      const double speed = encoder.at("speed").to_number<double>();
      Handle(engine, "recStop");
      const std::string duration =
          Probe(ffprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", "file:" + path});
      const std::string frames = Probe(ffprobe, {"-v", "error", "-select_streams", "v:0", "-count_packets",
                                                 "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                                 "file:" + path});
      auto ms = [](const std::optional<double>& v) { return v ? std::to_string(static_cast<int>(*v)) : "-"; };
      auto after = [&](const std::optional<double>& v) {
        return v && chunk ? std::to_string(static_cast<int>(*v - *chunk)) : "-";
      };
      std::printf(
          "round %d: recStart -> first chunk %s ms, header %s ms (+%s), first fragment %s ms (+%s after the chunk); "
          "file %s s, %s video frames (the encoder had %lld at the stop, speed %.2fx)\n",
          round, ms(chunk).c_str(), ms(header).c_str(), after(header).c_str(), ms(fragment).c_str(),
          after(fragment).c_str(), duration.c_str(), frames.c_str(), static_cast<long long>(fed), speed);
      std::fflush(stdout);
    }
    engine.Stop();
    engine.Dispose();
  }
  for (auto& child : load) child->KillTree();
  std::filesystem::remove_all(folder);
  return 0;
}
