// The writer on llvmpipe against camera memory made here the way the module makes it.
#include "output/vcam/virtual_cam_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <thread>
#include <vector>

#include "output/vcam/tests/vcam_test_util.h"
#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_name.h"
#include "output/vcam/vcam_reader.h"
#include "output/vcam/vcam_section.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/process/child_process.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::output {
namespace {

using namespace std::chrono_literals;
namespace vc = brenic::vcam;

constexpr auto kDeadline = 60s;  // llvmpipe on a shared machine

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// BT.709 limited range of an RGB colour.
struct Ycc {
  double Y, Cb, Cr;
};
Ycc Bt709(double r, double g, double b) {
  r /= 255, g /= 255, b /= 255;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

class VirtualCamWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = render::testing::HeadlessDevice();
    log_folder_ = std::filesystem::temp_directory_path() / ("brenic-vcam-writer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(log_folder_);
    log_ = std::make_unique<ffmpeg::RollingLog>((log_folder_ / "ffmpeg.log").string());
  }
  void TearDown() override {
    if (output_) output_->Dispose();
    output_.reset();
    device_.reset();
    std::filesystem::remove_all(log_folder_);
  }

  void Start(int width, int height, double fps, std::function<int64_t()> clock = {},
             std::function<void()> watch_hook = {}) {
    VirtualCamOutput::Options options;
    options.SectionName = name_.Get();
    options.Clock = std::move(clock);
    options.WatchHook = std::move(watch_hook);
    output_ = std::make_unique<VirtualCamOutput>(*device_, width, height, fps, [this] { return log_.get(); },
                                                 options);
    output_->SubscribeChanged([this] {
      changes_++;
      if (std::this_thread::get_id() == test_thread_) own_changes_++;
    });
  }
  // The module's part: make the memory, ask for a size, beat.
  vc::VcamSection& Module() {
    if (!module_) module_ = std::move(vc::VcamSection::Create(name_.Get()).Section);
    return module_;
  }
  void Ask(uint32_t w, uint32_t h, int64_t beat) {
    vc::VcamBeat::Consumer(Module().Header(), w, h);
    vc::Shared(Module().Header().ConsumerBeat).store(beat);
  }
  std::string LogText() const {
    std::ifstream in(log_folder_ / "ffmpeg.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Logged(const std::string& line) const { return LogText().find("[vcam] " + line + "\n") != std::string::npos; }
  size_t Count(const std::string& text, const std::string& line) const {
    size_t n = 0;
    for (size_t at = text.find("[vcam] " + line); at != std::string::npos; at = text.find("[vcam] " + line, at + 1)) ++n;
    return n;
  }
  bool Watching() const { return output_->Status().at("watching").as_bool(); }

  std::unique_ptr<render::GpuDevice> device_;
  std::filesystem::path log_folder_;
  std::unique_ptr<ffmpeg::RollingLog> log_;
  vc::testing::ScopedName name_;
  vc::VcamSection module_;
  std::unique_ptr<VirtualCamOutput> output_;
  std::atomic<int> changes_{0};
  // Raised on the test's thread: the writer's thread raises its own changes just after its log
  // line and its status, so a count read after either may still miss one of them.
  std::atomic<int> own_changes_{0};
  const std::thread::id test_thread_ = std::this_thread::get_id();
};

// Taps the canvas on a render thread of its own until the reader gets a whole w x h picture.
std::vector<uint8_t> TapUntilFrame(render::GpuDevice& device, VirtualCamOutput& output, vc::VcamSection& module,
                                   const platform::gl::GlTexture& canvas, uint32_t w, uint32_t h) {
  std::vector<uint8_t> picture(size_t(w) * h * 3 / 2);
  bool got = false;
  render::testing::OnNewContext(device, [&] {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!got && std::chrono::steady_clock::now() < end) {
      vc::VcamBeat::Consumer(module.Header(), w, h);
      output.Tap(canvas, 0);
      std::this_thread::sleep_for(10ms);
      got = vc::VcamReader::Read(module, w, h, picture.data()) == vc::VcamReadStatus::Frame;
    }
  });
  if (!got) picture.clear();
  return picture;
}

TEST_F(VirtualCamWriter, PixelsReachTheCameraMemoryInBt709LimitedRange) {
  const int cw = 1920, ch = 1080;
  const uint8_t b = 40, g = 160, r = 200;
  std::vector<uint8_t> bgra(size_t(cw) * ch * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = 255;
  std::unique_ptr<platform::gl::GlTexture> canvas;
  render::testing::OnNewContext(*device_, [&] {
    canvas = std::make_unique<platform::gl::GlTexture>(
        render::testing::MakeTexture(GL_RGBA8, GL_BGRA, cw, ch, bgra));
    glFinish();
  });
  Start(cw, ch, 30);
  const Ycc want = Bt709(r, g, b);
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {640, 360}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Ask(w, h, vc::VcamBeat::Now());
    // "w" is null until the writer has sized its pictures.
    ASSERT_TRUE(WaitUntil([&] {
      const auto status = output_->Status();
      return Watching() && status.at("w").is_int64() && status.at("w").as_int64() == w;
    }));
    const auto picture = TapUntilFrame(*device_, *output_, Module(), *canvas, w, h);
    ASSERT_FALSE(picture.empty());
    const uint8_t* chroma = picture.data() + size_t(w) * h;
    for (const size_t at : {size_t(0), size_t(w) * h / 2 + w / 2, size_t(w) * h - 1}) {
      EXPECT_NEAR(picture[at], want.Y, 1.0) << at;
    }
    for (const size_t pair : {size_t(0), size_t(w) * h / 8, size_t(w) * h / 4 - 1}) {
      EXPECT_NEAR(chroma[2 * pair], want.Cb, 1.0) << pair;
      EXPECT_NEAR(chroma[2 * pair + 1], want.Cr, 1.0) << pair;
    }
  }
  EXPECT_GE(output_->Status().at("frames").as_int64(), 2);
  render::testing::OnNewContext(*device_, [&] { canvas.reset(); });
}

TEST_F(VirtualCamWriter, FollowsTheModulesBeatAndTheEnabledSwitch) {
  std::atomic<int64_t> now{vc::VcamBeat::Now()};
  Start(1920, 1080, 30, [&] { return now.load(); });
  // No camera memory yet: nothing opened, nothing logged.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(output_->Status().at("connected").as_bool());
  EXPECT_EQ(LogText(), "");

  Ask(1280, 720, 0);  // made, but nobody watches
  ASSERT_TRUE(WaitUntil([&] { return Logged("camera memory opened: " + name_.Get()); }));
  EXPECT_TRUE(output_->Status().at("connected").as_bool());
  EXPECT_FALSE(Watching());
  // The line is logged just before the change is raised.
  EXPECT_TRUE(WaitUntil([&] { return changes_.load() >= 1; }));

  struct Step {
    const char* Name;
    int64_t BeatAge;  // ns before the writer's now; -1: a beat of 0
    bool Watching;
    const char* Line;
  };
  const Step steps[] = {
      {"a fresh beat", 1'000'000'000, true, "an app is watching the camera (1280x720 @ 30)"},
      {"a beat 3 s old", 3'000'000'000, false, "camera idle"},
      {"fresh again", 0, true, nullptr},
      {"a beat of 0", -1, false, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    const int64_t beat = vc::VcamBeat::Now();
    Ask(1280, 720, step.BeatAge < 0 ? 0 : beat);
    now = beat + std::max<int64_t>(step.BeatAge, 0);
    ASSERT_TRUE(WaitUntil([&] { return Watching() == step.Watching; }));
    // The writer's thread changes the status, then logs the line.
    if (step.Line) {
      EXPECT_TRUE(WaitUntil([&] { return Logged(step.Line); })) << LogText();
    }
  }

  Ask(1280, 720, vc::VcamBeat::Now());
  now = vc::VcamBeat::Now();
  ASSERT_TRUE(WaitUntil([&] { return Watching(); }));
  const std::string before = LogText();
  const int changes = own_changes_.load();
  output_->Enabled(false);
  EXPECT_FALSE(Watching());
  EXPECT_EQ(own_changes_.load(), changes + 2) << "one for idle, one for the switch";
  EXPECT_EQ(LogText(), before + LogText().substr(before.size()));
  EXPECT_NE(LogText().find("[vcam] camera idle\n", before.size()), std::string::npos);
  std::this_thread::sleep_for(600ms);  // two watches: still idle while switched off
  EXPECT_FALSE(Watching());
  output_->Enabled(true);
  ASSERT_TRUE(WaitUntil([&] { return Watching(); }));
}

TEST_F(VirtualCamWriter, StatusKeysInOrderIdleAndWatching) {
  Start(1920, 1080, 60);
  EXPECT_EQ(boost::json::serialize(output_->Status()),
            R"({"enabled":true,"connected":false,"watching":false,"w":null,"h":null,"fps":null,)"
            R"("frames":0,"dropped":0,"tapMs":0E0,"memory":null,"error":null,"inUseBy":null})");
  Ask(640, 360, vc::VcamBeat::Now());
  ASSERT_TRUE(WaitUntil([&] { return Watching(); }));
  auto status = output_->Status();
  std::vector<std::string> keys;
  for (const auto& entry : status) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "connected", "watching", "w", "h", "fps", "frames", "dropped",
                                            "tapMs", "memory", "error", "inUseBy"}));
  EXPECT_EQ(status.at("w").as_int64(), 640);
  EXPECT_EQ(status.at("h").as_int64(), 360);
  EXPECT_EQ(status.at("fps").as_int64(), 30);
  EXPECT_EQ(status.at("memory").as_string(), name_.Get());
}

// A resize mid-stream never publishes a picture of the old size under the new request, and a
// dispose while frames flow leaves nothing behind (ASan).
TEST_F(VirtualCamWriter, ResizingAndDisposingMidStream) {
  const int cw = 1920, ch = 1080;
  std::vector<uint8_t> bgra(size_t(cw) * ch * 4, 128);
  std::unique_ptr<platform::gl::GlTexture> canvas;
  render::testing::OnNewContext(*device_, [&] {
    canvas = std::make_unique<platform::gl::GlTexture>(render::testing::MakeTexture(GL_RGBA8, GL_BGRA, cw, ch, bgra));
    glFinish();
  });
  Start(cw, ch, 30);
  Ask(1920, 1080, vc::VcamBeat::Now());
  ASSERT_TRUE(WaitUntil([&] { return Watching(); }));
  ASSERT_FALSE(TapUntilFrame(*device_, *output_, Module(), *canvas, 1920, 1080).empty());
  Ask(1280, 720, vc::VcamBeat::Now());
  ASSERT_FALSE(TapUntilFrame(*device_, *output_, Module(), *canvas, 1280, 720).empty());
  // Once the newest picture is 720p, no 1080p picture may follow.
  vc::VcamHeader& header = Module().Header();
  render::testing::OnNewContext(*device_, [&] {
    for (int i = 0; i < 30; ++i) {
      vc::VcamBeat::Consumer(header, 1280, 720);
      output_->Tap(*canvas, 0);
      const uint32_t newest = vc::Shared(header.LatestSlot).load() & 1;
      EXPECT_EQ(vc::Shared(header.SlotWidth[newest]).load(), 1280u);
      std::this_thread::sleep_for(5ms);
    }
    output_->Dispose();  // with taps in flight
    output_->Tap(*canvas, 0);
    canvas.reset();
  });
  EXPECT_FALSE(Watching());
}

// A watch that read the switch as on just before an "off" must not bring the writer back: the
// hook holds the watch between its reading and its acting while the switch goes off.
TEST_F(VirtualCamWriter, AnOffThatLandsWhileAWatchDecidesIsFinal) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false, release = false;
  int watches = 0;
  const auto hook = [&] {
    std::unique_lock lock(mu);
    ++watches;
    cv.notify_all();
    if (!hold) return;
    hold = false;
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [&] { return release; });
  };
  const int64_t beat = vc::VcamBeat::Now();
  Start(1920, 1080, 30, [beat] { return beat; }, hook);
  Ask(640, 360, beat);
  ASSERT_TRUE(WaitUntil([&] { return Watching(); }));
  ASSERT_TRUE(WaitUntil([&] { return Logged("an app is watching the camera (640x360 @ 30)"); }));
  {
    std::unique_lock lock(mu);
    hold = true;
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return holding; }));
  }
  const std::string before = LogText();
  const int changes = changes_.load();
  output_->Enabled(false);
  EXPECT_FALSE(Watching());
  int seen;
  {
    std::lock_guard lock(mu);
    release = true;
    seen = watches;
  }
  cv.notify_all();
  // Two more watches begin: the held one has acted, and so has the one after it.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return watches >= seen + 2; }));
  }
  EXPECT_FALSE(Watching());
  const std::string after = LogText().substr(before.size());
  EXPECT_EQ(Count(after, "camera idle\n"), 1u) << after;
  EXPECT_EQ(Count(after, "an app is watching"), 0u) << after;
  EXPECT_EQ(changes_.load(), changes + 2) << "one for idle, one for the switch, none from the watch";
  output_->Enabled(true);
  EXPECT_TRUE(WaitUntil([&] { return Watching(); }));
}

// One writing engine per camera: while another engine's writer (another process) holds it, this
// one stays idle, writes nothing and names the holder; once the holder is killed it takes over.
TEST_F(VirtualCamWriter, AnotherEngineHoldingTheCameraKeepsThisOneIdleUntilItEnds) {
  const int cw = 640, ch = 360;
  std::vector<uint8_t> bgra(size_t(cw) * ch * 4, 200);
  std::unique_ptr<platform::gl::GlTexture> canvas;
  render::testing::OnNewContext(*device_, [&] {
    canvas = std::make_unique<platform::gl::GlTexture>(render::testing::MakeTexture(GL_RGBA8, GL_BGRA, cw, ch, bgra));
    glFinish();
  });
  Ask(640, 360, vc::VcamBeat::Now());
  vc::VcamHeader& header = Module().Header();
  // The camera keeps watching while the test waits.
  const auto watching = [&] {
    vc::VcamBeat::Consumer(header, 640, 360);
    return Watching();
  };

  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.capture_stderr = false;
  auto other = platform::ChildProcess::Spawn(BRENIC_VCAM_OTHER_WRITER, {name_.Get()}, options);
  const platform::UniqueFd other_out = other->TakeStdout();
  std::string said;
  for (char c; ::read(other_out.Get(), &c, 1) == 1 && c != '\n';) said += c;
  const auto other_pid = static_cast<int64_t>(other->Pid());
  ASSERT_EQ(said, "held " + std::to_string(other_pid));

  Start(cw, ch, 30);
  ASSERT_TRUE(WaitUntil([&] {
    vc::VcamBeat::Consumer(header, 640, 360);
    return Logged("camera in use by another engine (pid " + std::to_string(other_pid) + ")");
  })) << LogText();
  auto status = output_->Status();
  EXPECT_EQ(status.at("inUseBy"), other_pid);
  EXPECT_FALSE(status.at("watching").as_bool());
  // Taps while the other engine writes: none of them reaches the memory.
  render::testing::OnNewContext(*device_, [&] {
    for (int i = 0; i < 10; ++i) {
      vc::VcamBeat::Consumer(header, 640, 360);
      output_->Tap(*canvas, 0);
      std::this_thread::sleep_for(30ms);
    }
  });
  EXPECT_FALSE(Watching());
  EXPECT_EQ(output_->Status().at("frames").as_int64(), 0);
  EXPECT_EQ(vc::Shared(header.ProducerPid).load(), static_cast<uint32_t>(other_pid));

  ::kill(static_cast<pid_t>(other_pid), SIGKILL);
  EXPECT_EQ(other->WaitExit(30000), 128 + SIGKILL);
  ASSERT_TRUE(WaitUntil(watching));
  EXPECT_EQ(output_->Status().at("inUseBy"), nullptr);
  const auto picture = TapUntilFrame(*device_, *output_, Module(), *canvas, 640, 360);
  ASSERT_FALSE(picture.empty());
  EXPECT_NE(picture[0], 77) << "this engine's picture, not the other's";
  EXPECT_EQ(vc::Shared(header.ProducerPid).load(), static_cast<uint32_t>(::getpid()));
  render::testing::OnNewContext(*device_, [&] { canvas.reset(); });
}

// Without a name of its own, the writer takes the camera memory BRENIC_VCAM_NAME names; a bad value
// opens nothing (not the user's own camera either) and says why.
TEST_F(VirtualCamWriter, TheEnvironmentNamesTheMemoryAndABadNameOpensNone) {
  const std::string saved = std::getenv(vc::VcamName::kVariable) ? std::getenv(vc::VcamName::kVariable) : "";
  struct Case {
    std::string value;
    const char* error;  // null: watches the memory made under name_
  } cases[] = {{name_.Get(), nullptr}, {"/../" + name_.Get().substr(1), "BRENIC_VCAM_NAME is not a camera memory name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(vc::VcamName::kVariable, c.value.c_str(), 1);
    VirtualCamOutput output(*device_, 640, 360, 30, [this] { return log_.get(); });
    if (c.error) {
      ASSERT_TRUE(WaitUntil([&] { return output.Status().at("error").is_string(); })) << LogText();
      const auto status = output.Status();
      EXPECT_EQ(std::string(status.at("error").as_string()).rfind(c.error, 0), 0u) << status.at("error");
      EXPECT_FALSE(status.at("connected").as_bool());
      EXPECT_EQ(status.at("memory"), nullptr);
      EXPECT_EQ(status.at("inUseBy"), nullptr);
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        Ask(640, 360, vc::VcamBeat::Now());
        return output.Status().at("watching").as_bool();
      })) << LogText();
      EXPECT_EQ(output.Status().at("memory").as_string(), name_.Get());
    }
    output.Dispose();
  }
  ::setenv(vc::VcamName::kVariable, saved.c_str(), 1);
}

}  // namespace
}  // namespace brenic::engine::output
