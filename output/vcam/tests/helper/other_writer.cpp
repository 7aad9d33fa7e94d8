// Another engine's camera writer, for the one-writer tests: takes the camera of the memory named
// by its argument as the engine's writer does. Holding it, it prints "held <pid>" and writes a
// 640x360 frame of the value 77 every 50 ms until its standard input closes (then ends with 0);
// finding it held, it prints "busy <holder pid>" and ends with 3.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"
#include "output/vcam/vcam_writer_lock.h"

int main(int argc, char** argv) {
  using namespace brenic::vcam;
  if (argc != 2) return 2;
  VcamWriterLock lock(argv[1]);
  const auto attempt = lock.Take();
  if (!attempt.Error.empty()) {
    std::fprintf(stderr, "lock: %s\n", attempt.Error.c_str());
    return 1;
  }
  if (!attempt.Held) {
    std::printf("busy %d\n", static_cast<int>(attempt.Holder));
    return 3;
  }
  auto opened = VcamSection::Open(argv[1]);
  if (opened.Status != VcamOpenStatus::Opened) {
    std::fprintf(stderr, "open: %s\n", opened.Message.c_str());
    return 1;
  }
  constexpr uint32_t kWidth = 640, kHeight = 360;
  std::vector<uint8_t> luma(size_t{kWidth} * kHeight, 77), chroma(size_t{kWidth} * kHeight / 2, 77);
  VcamWriter::Write(opened.Section, luma.data(), kWidth, chroma.data(), kWidth, kWidth, kHeight);
  std::printf("held %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 50) > 0) break;  // end of input: the test is done
    VcamWriter::Write(opened.Section, luma.data(), kWidth, chroma.data(), kWidth, kWidth, kHeight);
  }
  return 0;
}
