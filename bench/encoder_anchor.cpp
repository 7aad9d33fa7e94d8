// Timing program: the shared encoder session against the plain ffmpeg + libx264 anchor on the same
// 1080p NV12 frames, side by side in one run, on all cores and pinned to 2. Both encode as fast
// as they can; CPU is user + system time of everything involved (our process and its ffmpeg for
// the session; sh, cat and ffmpeg for the anchor), per frame. The session also encodes its AAC
// sound (silence) and copies each frame once into a staging slot, as its GPU tap would.
// Usage: encoder_anchor [frames=300] [ffmpeg=/usr/bin/ffmpeg]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/nv12_encode.h"

using namespace brenic::bench;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int frames = argc > 1 ? std::max(kDistinct, std::atoi(argv[1]) / kDistinct * kDistinct) : 300;
  const std::string ffmpeg = argc > 2 ? argv[2] : "/usr/bin/ffmpeg";
  char tmpl[] = "/tmp/brenic-anchor-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/comp.nv12";
  const std::vector<uint8_t> data = MakeFrames(ffmpeg, file);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("1080p30 NV12, libx264 veryfast zerolatency, %d frames; load average %.2f %.2f %.2f\n", frames, load[0],
              load[1], load[2]);
  std::printf("%-6s %-8s %10s %12s %10s %8s\n", "cores", "side", "wall s", "CPU ms/frm", "ffmpeg ms", "fps");
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (int cores : {all, 2}) {
    Pin(cores);
    const Figures a = Anchor(ffmpeg, file, frames);
    const Figures s = Session(ffmpeg, data, frames);
    std::printf("%-6d %-8s %10.2f %12.2f %10.2f %8.1f\n", cores, "anchor", a.wall_s, a.cpu_ms_per_frame,
                a.child_ms_per_frame, a.fps);
    std::printf("%-6d %-8s %10.2f %12.2f %10.2f %8.1f\n", cores, "session", s.wall_s, s.cpu_ms_per_frame,
                s.child_ms_per_frame, s.fps);
    std::printf("%-6d ratio    CPU %.3f (goal <= 1.1), fps %.3f\n", cores, s.cpu_ms_per_frame / a.cpu_ms_per_frame,
                s.fps / a.fps);
  }
  std::remove(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
