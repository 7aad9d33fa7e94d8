// Timing program: CPU of the shared encoder with one recording (fragmented MP4) and one RTMP
// stream attached, against the plain ffmpeg + libx264 encode of the same 1080p NV12 frames, side
// by side in one run, on all cores and pinned to 2. The session alone is run too, so the
// outputs' own share shows. CPU is user + system time of this process and every child it reaped
// (the encoder's ffmpeg and both remuxers; the RTMP server is not ours), per frame.
// Needs BRENIC_TEST_RTMP_URL (scripts/services.sh: brenic_start_nginx_rtmp).
// Usage: outputs_cpu [frames=300] [ffmpeg=/usr/bin/ffmpeg]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/nv12_encode.h"
#include "output/destinations/destination.h"

using namespace brenic::bench;

namespace {

std::unique_ptr<Destination> Output(const std::string& ffmpeg, OutputSpec spec) {
  auto d = std::make_unique<Destination>(std::move(spec), ffmpeg, nullptr, OutputOptions{});
  d->Start();
  while (!d->Accepting()) brenic::platform::SleepForNs(1'000'000);
  return d;
}

Figures WithOutputs(const std::string& ffmpeg, const std::vector<uint8_t>& data, int frames, const std::string& dir,
                    const std::string& rtmp) {
  const int64_t cpu0 = ChildrenCpuNs(), own0 = brenic::platform::ProcessCpuNs();
  OutputSpec record;
  record.Id = "rec";
  record.FileBase = dir + "/rec";
  OutputSpec stream;
  stream.Id = "rtmp";
  stream.Kind = "rtmp";
  stream.Url = rtmp + "/cpu" + std::to_string(getpid());
  auto rec = Output(ffmpeg, record);
  auto out = Output(ffmpeg, stream);
  Figures f = Session(ffmpeg, data, frames, [&](const EncoderChunk& c) {
    rec->Offer(c.Bytes, c.Key);
    out->Offer(c.Bytes, c.Key);
  });
  rec->Stop();
  out->Stop();
  while (rec->Finishing() || out->Finishing()) brenic::platform::SleepForNs(1'000'000);
  for (const auto* d : {rec.get(), out.get()}) {
    if (d->LastError()) std::fprintf(stderr, "%s: %s\n", d->Spec().Id.c_str(), d->LastError()->c_str());
  }
  for (const auto& file : rec->Files()) std::filesystem::remove(file);
  const double child = static_cast<double>(ChildrenCpuNs() - cpu0) / 1e6;
  const double own = static_cast<double>(brenic::platform::ProcessCpuNs() - own0) / 1e6;
  f.child_ms_per_frame = child / frames;
  f.cpu_ms_per_frame = (child + own) / frames;
  return f;
}

void Row(int cores, const char* side, const Figures& f) {
  std::printf("%-6d %-10s %10.2f %12.2f %10.2f %8.1f\n", cores, side, f.wall_s, f.cpu_ms_per_frame,
              f.child_ms_per_frame, f.fps);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* rtmp = std::getenv("BRENIC_TEST_RTMP_URL");
  if (rtmp == nullptr) {
    std::fprintf(stderr, "set BRENIC_TEST_RTMP_URL (scripts/services.sh: brenic_start_nginx_rtmp)\n");
    return 2;
  }
  const int frames = argc > 1 ? std::max(kDistinct, std::atoi(argv[1]) / kDistinct * kDistinct) : 300;
  const std::string ffmpeg = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  char tmpl[] = "/tmp/brenic-outputs-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/comp.nv12";
  const std::vector<uint8_t> data = MakeFrames(ffmpeg, file);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("1080p30 NV12, libx264 veryfast zerolatency, %d frames; load average %.2f %.2f %.2f\n", frames, load[0],
              load[1], load[2]);
  std::printf("%-6s %-10s %10s %12s %10s %8s\n", "cores", "side", "wall s", "CPU ms/frm", "child ms", "fps");
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (int cores : {all, 2}) {
    Pin(cores);
    const Figures a = Anchor(ffmpeg, file, frames);
    const Figures s = Session(ffmpeg, data, frames);
    const Figures o = WithOutputs(ffmpeg, data, frames, dir, rtmp);
    Row(cores, "anchor", a);
    Row(cores, "session", s);
    Row(cores, "+rec+rtmp", o);
    std::printf("%-6d ratio      CPU %.3f (+outputs / anchor), %.3f (session / anchor); fps %.3f\n", cores,
                o.cpu_ms_per_frame / a.cpu_ms_per_frame, s.cpu_ms_per_frame / a.cpu_ms_per_frame, o.fps / a.fps);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
