// Test fixtures for screen capture: a private X server for the whole test program (DISPLAY points
// at it), windows of the helper program, frame reading, and the shared hang guard.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_lease.h"
#include "core/frame_ring.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/base/tests/eventually.h"
#include "platform/process/child_process.h"
#include "platform/x11/testing/xvfb_server.h"

namespace brenic::engine::capture::screen::testing {

using ::brenic::testing::Eventually;

// One X server per test program, shared by its tests (they run one after another); stopped when
// the program exits.
inline platform::x11::testing::XvfbServer& Server() {
  static platform::x11::testing::XvfbServer server("1920x1080x24");
  static const bool display_set = setenv("DISPLAY", server.Display().c_str(), 1) == 0;
  (void)display_set;
  return server;
}

class TestWindow {
 public:
  explicit TestWindow(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.feed_stdin = true;
    options.capture_stderr = false;
    process_ = platform::ChildProcess::Spawn(BRENIC_X11_WINDOW, args, options);
    out_ = process_->TakeStdout();
    id_ = std::stoul(ReadLine());
  }
  ~TestWindow() {
    process_->CloseStdin();
    if (!process_->WaitExit(5000)) process_->KillTree();
  }
  uint32_t Id() const { return id_; }
  std::string Device() const { return "window://" + std::to_string(id_); }
  pid_t Pid() const { return process_->Pid(); }
  // Sends one command and waits until the server has handled it.
  void Do(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(process_->WriteStdin(line.data(), line.size(), 10000), 0);
    ASSERT_EQ(ReadLine(), "ok");
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::shared_ptr<platform::ChildProcess> process_;
  platform::UniqueFd out_;
  uint32_t id_ = 0;
};

struct Pixel {
  int b, g, r, a;
};

// The newest frame of a ring, copied out.
struct Picture {
  VideoFormat format;
  std::vector<uint8_t> bytes;
  int64_t seq = 0;
  Pixel At(int x, int y) const {
    const uint8_t* p = &bytes[(static_cast<size_t>(y) * format.Width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::optional<Picture> Latest(const std::shared_ptr<FrameRing>& ring, int64_t after = 0) {
  auto lease = FrameLease::TryAcquireLatest(ring, after);
  if (!lease) return std::nullopt;
  const FrameView& v = lease.View();
  return Picture{v.Format, std::vector<uint8_t>(v.Data, v.Data + v.Format.BufferSize()), v.Seq};
}

inline bool Near(Pixel p, int r, int g, int b, int tolerance = 2) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

}  // namespace brenic::engine::capture::screen::testing
