// The live engine against the real compositor and video engine on the software GPU device, with
// synthetic inputs and the synthetic tone: construction, start, the documents, stop and disposal.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "audio/audio_source.h"
#include "core/video_source.h"
#include "host/engine_setup.h"
#include "host/live_engine.h"
#include "host/program_options.h"
#include "host/startup_setup.h"
#include "host/tests/engine/engine_test_util.h"
#include "output/manager/output_manager.h"
#include "platform/process/captured_run.h"
#include "render/gpu_device.h"
#include "render/tests/gpu_test_util.h"
#include "render/video_engine.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using test_engine::SmallSetup;
using test_engine::WaitFor;

std::string ThreadName(const char* task) {
  std::ifstream comm(std::string("/proc/self/task/") + task + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

std::string ThreadNames() {
  std::string names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      names += ThreadName(entry->d_name) + " ";
    }
    ::closedir(dir);
  }
  return names;
}

std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(LiveEngineTest, NoVideoInputIsRefusedBeforeAnythingIsMade) {
  const int before = ThreadCount();
  auto setup = std::make_unique<EngineSetup>();
  try {
    LiveEngine engine(std::move(setup));
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "at least one video input");
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(LiveEngineTest, RunsAndReportsThenStopsTwiceAndDisposesCleanly) {
  // The engine starts the encoder probe, whose first child brings up the process's one launcher
  // thread for good ("proc-launcher"): it is there before counting, every thread of the engine's
  // own ends with it.
  ASSERT_FALSE(platform::RunCaptured("/bin/true", {}, 60000).timed_out);
  const int before = ThreadCount();
  {
    LiveEngine engine(SmallSetup());
    std::vector<std::vector<std::string>> announced;
    std::mutex mu;
    auto subscription = engine.SubscribeStateChanged([&](const std::vector<std::string>& keys) {
      std::lock_guard lock(mu);
      announced.push_back(keys);
    });
    engine.Start();
    ASSERT_TRUE(WaitFor([&] { return engine.Video().TickCount() >= 3; }));
    // The health timer announces once a second.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      for (const auto& keys : announced)
        if (!keys.empty() && keys.front() == "health") return true;
      return false;
    }));
    // Both synthetic inputs come to air.
    ASSERT_TRUE(WaitFor([&] {
      const json::array inputs = engine.InputsJson();
      for (const auto& input : inputs)
        if (input.as_object().at("status") != "ok") return false;
      return inputs.size() == 2;
    }));

    const json::object state = engine.State();
    EXPECT_EQ(Keys(state), (std::vector<std::string>{"canvas", "scenes", "pgm", "pvw", "mix", "tbarStyle", "media",
                                                     "stinger", "replay", "pips", "layouts", "graphics", "monitor",
                                                     "screens", "vcam", "tally", "inputs", "audio", "health", "rec",
                                                     "outputs", "previewFeed"}));
    EXPECT_EQ(state.at("pgm"), "Camera 1");
    EXPECT_TRUE(state.at("mix").is_null());
    EXPECT_EQ(state.at("rec"), (json::object{{"state", "idle"}}));
    // The output manager is made at start (ffmpeg is found here): the encoder idle, no output.
    const json::object& outputs = state.at("outputs").as_object();
    EXPECT_EQ(outputs.at("outputs"), json::array());
    EXPECT_EQ(outputs.at("encoder").as_object().at("running"), false);
    const json::object& input = state.at("inputs").as_array().at(0).as_object();
    EXPECT_EQ(Keys(input), (std::vector<std::string>{"name", "kind", "status", "state", "w", "h", "fps", "format",
                                                     "description", "ageMs", "error", "adjust", "key", "slot",
                                                     "device", "deviceName", "native", "stats"}));
    EXPECT_EQ(input.at("state"), "connected");
    EXPECT_TRUE(input.at("description").as_string().starts_with("SIMULATED "));
    EXPECT_TRUE(input.at("ageMs").is_double());
    EXPECT_EQ(Keys(input.at("stats").as_object()),
              (std::vector<std::string>{"received", "dropped", "skipped", "late", "frozen", "black", "disconnects",
                                        "formatChanges", "shown", "repeated", "slate", "arrivalP99Ms"}));
    const json::object health = engine.Health();
    EXPECT_GE(health.at("ticks").as_int64(), 3);
    EXPECT_EQ(engine.Caps().at("adapter").as_string(), engine.Device().Name());
    EXPECT_TRUE(engine.Meters().contains("Tone 1k"));

    // A recording handler in two families: a read-only query still answers once Stop began, a
    // changing command is refused without reaching its family.
    struct Recorder final : CommandHandler {
      std::vector<std::string>* seen;
      explicit Recorder(std::vector<std::string>* s) : seen(s) {}
      control::ApiResult Handle(std::string_view type, const json::value*) override {
        seen->emplace_back(type);
        return control::ApiResult::Success();
      }
    };
    std::vector<std::string> seen;
    engine.SetHandler(CommandFamily::Queries, std::make_unique<Recorder>(&seen));
    engine.SetHandler(CommandFamily::Switcher, std::make_unique<Recorder>(&seen));
    EXPECT_EQ(engine.Handle("nosuchcommand", nullptr).Message, "nosuchcommand");
    EXPECT_EQ(engine.Handle("Take", nullptr).Code, "unknown_type");
    EXPECT_TRUE(engine.Handle("take", nullptr).Ok);
    engine.Stop();
    const int64_t ticks = engine.Video().TickCount();
    EXPECT_EQ(engine.Handle("nosuchcommand", nullptr).Code, "unknown_type");
    const control::ApiResult refused = engine.Handle("take", nullptr);
    EXPECT_EQ(refused.Code, "internal_error");
    EXPECT_EQ(refused.Message, "engine is stopping");
    EXPECT_TRUE(engine.Handle("state", nullptr).Ok);
    EXPECT_EQ(seen, (std::vector<std::string>{"take", "state"}));
    engine.Stop();
    // Documents still work between Stop and Dispose (the program prints the stopped line there).
    EXPECT_EQ(engine.State().at("health").as_object().at("ticks").as_int64(), ticks);
    engine.Dispose();
    engine.Dispose();
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; })) << ThreadNames() << "; " << before << " before";
}

bool Has(const std::vector<std::string>& keys, const char* key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The program and sound reach the output manager through the engine's taps, the documents and
// health keys follow the recording, and Stop finishes the file.
TEST(LiveEngineTest, ARecordingTakesTheProgramAndStopFinishesIt) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("brenic-live-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    LiveEngine engine(SmallSetup());
    EXPECT_EQ(engine.OutputsIfAny(), nullptr);
    engine.Start();
    auto recorder = engine.Recorder();
    recorder.Directory = folder.string();
    engine.SetRecorder(recorder);
    auto& outputs = engine.Outputs();
    EXPECT_EQ(&engine.Outputs(), &outputs);
    output::ffmpeg::OutputSpec spec;
    spec.Id = "rec";
    spec.FileBase = (folder / "show").string();
    outputs.Add(spec);
    outputs.StartOutput("rec");
    ASSERT_TRUE(WaitFor([&] { return outputs.Get("rec")->BytesWritten() > 4096; }, std::chrono::seconds(120)))
        << json::serialize(engine.RecStatusJson());
    // "recording" once the file holds data, "starting" until then.
    ASSERT_TRUE(WaitFor([&] { return engine.RecStatusJson().at("state") == "recording"; }, std::chrono::seconds(120)))
        << json::serialize(engine.RecStatusJson());
    const json::object state = engine.State();
    EXPECT_GT(state.at("rec").as_object().at("frames").to_number<int64_t>(), 0);
    EXPECT_EQ(state.at("rec").as_object().at("fragmented"), true);
    EXPECT_EQ(state.at("outputs").as_object().at("outputs").as_array().size(), 1u);
    const auto keys = engine.HealthKeys();
    EXPECT_TRUE(Has(keys, "rec") && Has(keys, "outputs"));
    engine.Stop();
    EXPECT_NE(engine.RecStatusJson().at("state"), "recording");
    EXPECT_FALSE(Has(engine.HealthKeys(), "rec"));
    engine.Dispose();
    EXPECT_EQ(engine.OutputsIfAny(), nullptr);
  }
  EXPECT_TRUE(std::filesystem::file_size(folder / "show.mp4") > 4096);
  std::filesystem::remove_all(folder);
}

TEST(LiveEngineTest, NoOutputManagerIsMadeOnceStopBegan) {
  LiveEngine engine(SmallSetup());
  engine.Stop();
  try {
    engine.Outputs();
    ADD_FAILURE() << "Outputs after Stop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine stopped");
  }
  EXPECT_EQ(engine.OutputsIfAny(), nullptr);
}

TEST(LiveEngineTest, ProgramChangesAreAnnouncedOffTheRenderThread) {
  LiveEngine engine(SmallSetup());
  std::atomic<int> changes{0};
  auto subscription = engine.SubscribeStateChanged([&](const std::vector<std::string>& keys) {
    if (keys == std::vector<std::string>{"pgm", "pvw", "mix", "tally"}) ++changes;
  });
  engine.Start();
  ASSERT_EQ(engine.Switcher().SetPreview(engine.Switcher().Scenes()->at(1)->Name), std::nullopt);
  ASSERT_EQ(engine.Switcher().Take(TransitionSpec::CutSpec(), 0), std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return changes.load() >= 1; }));
  EXPECT_EQ(engine.State().at("pgm").as_string(), engine.Switcher().Scenes()->at(1)->Name);
}

// Standard error goes into a pipe while this lives, so a test can wait for a line the engine prints.
class StderrTap {
 public:
  StderrTap() {
    std::fflush(stderr);
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds_[1], 2);
    ::close(fds_[1]);
    reader_ = std::thread([this] {
      char buf[512];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrTap() {
    std::fflush(stderr);
    ::dup2(saved_, 2);  // closes the pipe's last writer: the reader sees its end
    ::close(saved_);
    reader_.join();
    ::close(fds_[0]);
  }
  bool Contains(const std::string& line) {
    std::lock_guard lock(mu_);
    return text_.find(line) != std::string::npos;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// The program-change handler works on the engine's switcher, compositor and players: Dispose must
// not free them under a handler that outlasts the program-events thread's join bound.
TEST(LiveEngineTest, DisposeWaitsForAProgramChangeHandlerThatOutlastsItsJoinBound) {
  auto engine = std::make_unique<LiveEngine>(SmallSetup());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  auto subscription = engine->SubscribeStateChanged([&](const std::vector<std::string>& keys) {
    if (keys.empty() || keys.front() != "pgm") return;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  engine->Start();
  ASSERT_EQ(engine->Switcher().SetPreview(engine->Switcher().Scenes()->at(1)->Name), std::nullopt);
  ASSERT_EQ(engine->Switcher().Take(TransitionSpec::CutSpec(), 0), std::nullopt);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  std::atomic<bool> gone{false};
  std::thread disposer;
  {
    StderrTap tap;
    disposer = std::thread([&] {
      engine->Dispose();
      engine.reset();
      gone = true;
    });
    // Past the bound the engine either says that it waits, or (the fault) goes on without it.
    EXPECT_TRUE(WaitFor(
        [&] { return tap.Contains("waiting for the program-change handler to return\n") || gone.load(); },
        std::chrono::seconds(120)));
  }
  EXPECT_FALSE(gone.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();  // the handler goes on with the engine's parts (ASan: none freed)
  disposer.join();
  EXPECT_TRUE(gone.load());
}

// A real synthetic source whose Stop fails: the shape of a device that errors while closing.
class FailingStop final : public IVideoSource {
 public:
  explicit FailingStop(std::shared_ptr<IVideoSource> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  std::string Kind() const override { return inner_->Kind(); }
  VideoFormat Format() const override { return inner_->Format(); }
  SourceState State() const override { return inner_->State(); }
  std::optional<std::string> LastError() const override { return inner_->LastError(); }
  std::shared_ptr<FrameRing> Ring() const override { return inner_->Ring(); }
  std::shared_ptr<SourceStats> Stats() const override { return inner_->Stats(); }
  void Start() override { inner_->Start(); }
  void Stop() override {
    inner_->Stop();
    throw std::runtime_error("device gone while closing");
  }
  void Dispose() override {
    inner_->Dispose();
    disposed = true;
  }
  std::atomic<bool> disposed{false};

 private:
  std::shared_ptr<IVideoSource> inner_;
};

TEST(LiveEngineTest, AFailingStopStepIsReportedAndTheLaterStepsStillRun) {
  auto setup = SmallSetup();
  auto failing = std::make_shared<FailingStop>(setup->VideoSources[1]);
  setup->VideoSources[1] = failing;
  const auto tone = setup->AudioSources.front();
  LiveEngine engine(std::move(setup));
  engine.Start();
  ASSERT_TRUE(WaitFor([&] { return engine.Video().TickCount() >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return tone->State() == audio::AudioSourceState::Running; }));

  testing::internal::CaptureStderr();
  engine.Stop();
  engine.Dispose();
  const std::string err = testing::internal::GetCapturedStderr();
  // The video engine's step failed; the sound after it was still stopped, every source disposed.
  EXPECT_NE(err.find("stop step \"video engine\" failed: device gone while closing\n"), std::string::npos) << err;
  EXPECT_EQ(tone->State(), audio::AudioSourceState::Stopped);
  EXPECT_TRUE(failing->disposed.load());
}

}  // namespace
}  // namespace brenic::engine::host
