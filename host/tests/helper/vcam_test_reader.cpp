// The camera's side for the engine's end-to-end test, built on the shared-memory layout alone:
// creates the camera memory as the module does (the one BRENIC_VCAM_NAME names, as for the
// engine), asks for 640x360 and beats every 100 ms until its standard input closes, reading the
// newest picture each time. Prints "ready" once the memory exists, "frame" once it has read the
// first whole picture, and at the end "frames N" (pictures read whole), then removes the memory.
// With a path argument, also writes the last whole picture there (NV12, 640x360).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_name.h"
#include "output/vcam/vcam_reader.h"
#include "output/vcam/vcam_section.h"

int main(int argc, char** argv) {
  using namespace brenic::vcam;
  const VcamName::Result resolved = VcamName::FromEnvironment();
  if (!resolved.Error.empty()) {
    std::fprintf(stderr, "%s\n", resolved.Error.c_str());
    return 1;
  }
  const std::string& name = resolved.Name;
  auto made = VcamSection::Create(name);
  if (!made.Section) {
    std::fprintf(stderr, "create: %s\n", made.Message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  constexpr uint32_t kWidth = 640, kHeight = 360;
  std::vector<uint8_t> picture(Nv12Bytes(kWidth, kHeight));
  std::vector<uint8_t> last(picture.size());
  long frames = 0;
  for (;;) {
    VcamBeat::Consumer(made.Section.Header(), kWidth, kHeight);
    if (VcamReader::Read(made.Section, kWidth, kHeight, picture.data()) == VcamReadStatus::Frame) {
      if (++frames == 1) {
        std::printf("frame\n");
        std::fflush(stdout);
      }
      last.swap(picture);
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 100) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  made.Section.Close();
  VcamSection::Remove(name);
  if (argc > 1 && frames > 0) {
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(last.data(), 1, last.size(), out) != last.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "write %s failed\n", argv[1]);
      return 1;
    }
  }
  std::printf("frames %ld\n", frames);
  return 0;
}
