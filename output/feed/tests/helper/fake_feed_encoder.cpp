// A stand-in for a preview-feed encoder, picked by the name it is started under (a symlink):
//   exit3      exits with code 3 at once
//   errline    prints an error line with a secret on stderr and exits 1
//   silent     reads its input to the end and writes nothing
//   stuck      never reads its input; waits to be killed
//   echo       answers every raw picture on stdin with one FLV video tag (a key frame every
//              -framerate pictures, the first after an AVC configuration record); ends at EOF
// Every start appends "<pid> <-c:v value>" to runs.log beside the program.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Put(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) _exit(0);
    done += static_cast<size_t>(n);
  }
}

void Be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Tag(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> tag{9};
  Be(tag, static_cast<uint32_t>(data.size()), 3);
  Be(tag, 0, 4);  // timestamp
  Be(tag, 0, 3);  // stream id
  tag.insert(tag.end(), data.begin(), data.end());
  Be(tag, static_cast<uint32_t>(data.size() + 11), 4);
  return tag;
}

bool ReadFull(std::vector<uint8_t>& buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = read(0, buffer.data() + done, buffer.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.find_last_of('/'));
  const std::string mode = self.substr(self.find_last_of('/') + 1);
  std::string encoder, size = "2x2";
  int fps = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c:v") encoder = argv[i + 1];
    if (arg == "-video_size") size = argv[i + 1];
    if (arg == "-framerate") fps = std::atoi(argv[i + 1]);
  }
  {
    std::ofstream log(dir + "/runs.log", std::ios::app);
    log << getpid() << " " << encoder << "\n";
  }
  if (mode == "exit3") return 3;
  if (mode == "errline") {
    std::fprintf(stderr, "[h264 @ 0x1] Error while opening encoder key=abc123 for output stream\n");
    return 1;
  }
  if (mode == "stuck") {
    for (;;) pause();
  }
  const size_t x = size.find('x');
  const size_t picture = static_cast<size_t>(std::atoi(size.c_str())) * std::atoi(size.c_str() + x + 1) * 3 / 2;
  std::vector<uint8_t> buffer(picture);
  if (mode == "silent") {
    while (ReadFull(buffer)) {
    }
    return 0;
  }
  // echo
  Put({'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0});
  const std::vector<uint8_t> sps{0x67, 0x4D, 0x40, 0x1E, 0xAB}, pps{0x68, 0xEE, 0x3C, 0x80};
  std::vector<uint8_t> config{0x17, 0, 0, 0, 0, 1, 0x4D, 0x40, 0x1E, 0xFF, 0xE1};
  Be(config, static_cast<uint32_t>(sps.size()), 2);
  config.insert(config.end(), sps.begin(), sps.end());
  config.push_back(1);
  Be(config, static_cast<uint32_t>(pps.size()), 2);
  config.insert(config.end(), pps.begin(), pps.end());
  Put(Tag(config));
  for (uint32_t n = 0; ReadFull(buffer); ++n) {
    const bool key = n % static_cast<uint32_t>(fps > 0 ? fps : 1) == 0;
    std::vector<uint8_t> data{static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
    const std::vector<uint8_t> nal{static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, static_cast<uint8_t>(n >> 8),
                                   static_cast<uint8_t>(n)};
    Be(data, static_cast<uint32_t>(nal.size()), 4);
    data.insert(data.end(), nal.begin(), nal.end());
    Put(Tag(data));
  }
  return 0;
}
