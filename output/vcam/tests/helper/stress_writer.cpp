// The writer process of the two-process seqlock stress test: opens the camera memory named by its
// argument as the engine does and writes frames as fast as it can until its standard input
// closes: 1920x1080, 1280x720 and 640x360 in turn, every byte of frame n holding n mod 251.
// Prints the number of frames it wrote.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"

int main(int argc, char** argv) {
  using namespace brenic::vcam;
  if (argc != 2) return 2;
  auto opened = VcamSection::Open(argv[1]);
  if (opened.Status != VcamOpenStatus::Opened) {
    std::fprintf(stderr, "open: %s\n", opened.Message.c_str());
    return 1;
  }
  const uint32_t sizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 360}};
  // Planes with a row pitch wider than the picture, as a mapped GPU texture has.
  const std::size_t pitch = 2048;
  std::vector<uint8_t> luma(pitch * 1080), chroma(pitch * 540);
  uint64_t frames = 0;
  for (;;) {
    if (frames % 16 == 0) {
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 0) > 0) break;  // end of input: the test is done
    }
    const auto [width, height] = sizes[frames % 3];
    const auto value = static_cast<uint8_t>(frames % 251);
    std::memset(luma.data(), value, pitch * height);
    std::memset(chroma.data(), value, pitch * height / 2);
    if (!VcamWriter::Write(opened.Section, luma.data(), pitch, chroma.data(), pitch, width, height)) return 1;
    ++frames;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(frames));
  return 0;
}
