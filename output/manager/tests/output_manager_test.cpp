#include "output/manager/output_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "output/destinations/output_error.h"
#include "output/encoder/ffmpeg_encoders.h"
#include "platform/base/tests/eventually.h"
#include "output/encoder/tests/temp_dir.h"
#include "output/manager/tests/fake_runs.h"
#include "platform/base/event.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace std::chrono_literals;
using ::brenic::testing::Eventually;
using test_runs::Script;
using test_runs::Step;

Step Fail(std::string error = "boom") {
  Step s;
  s.kind = Step::FailAtOnce;
  s.error = std::move(error);
  return s;
}

template <typename F>
OutputError::Kind ErrorKind(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const OutputError& e) {
    if (message) *message = e.what();
    return e.GetKind();
  }
  ADD_FAILURE() << "no error";
  return OutputError::Kind::Argument;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BRENIC_FAKE_REMUX", "drain", 1);
    unsetenv("BRENIC_FAKE_REMUX_LOG");
  }
  // before_make runs on the supervisor each time it makes a run, before the script does.
  std::unique_ptr<OutputManager> Make(Script& script, std::vector<std::string> usable = {"h264_nvenc", "libx264"},
                                      std::function<void()> before_make = {}) {
    OutputManagerSetup s;
    s.Options.FfmpegPath = BRENIC_FAKE_REMUXER;
    s.Options.BackoffBaseMs = 600000;
    s.Options.BackoffMaxMs = 600000;
    s.LogPath = dir_ / "ffmpeg.log";
    s.MakeRun = [make = script.Factory(), before_make](const EncoderSessionSetup& setup) {
      if (before_make) before_make();
      return make(setup);
    };
    s.ProbeEncoders = [usable](bool) {
      std::vector<ProbeResult> results;
      for (const auto& name : FfmpegEncoders::Known()) {
        ProbeResult r;
        r.Name = name;
        r.Ok = std::find(usable.begin(), usable.end(), name) != usable.end();
        results.push_back(r);
      }
      return results;
    };
    s.FfmpegVersion = [this] {
      ++version_runs_;
      return std::string("ffmpeg version 5.1.test");
    };
    s.Probe = shared_probe_;
    s.NowMs = [&script] { return script.now_ms.load(); };
    s.BackoffWait = [this](int32_t ms) {
      std::lock_guard lock(mu_);
      delays_.push_back(ms);
    };
    s.FreeSpace = [this](const std::string&) -> std::optional<int64_t> {
      const int64_t free = free_.load();
      if (free < 0) return std::nullopt;
      return free;
    };
    auto m = std::make_unique<OutputManager>(std::move(s));
    // Most tests start after the probe has answered, as every start does once it has.
    if (probe_first_) m->Probe(false);
    return m;
  }
  OutputSpec Stream(const std::string& id) {
    OutputSpec spec;
    spec.Id = id;
    spec.Kind = "rtmp";
    spec.Url = "rtmp://h/app/KEY";
    return spec;
  }
  OutputSpec Record(const std::string& id) {
    OutputSpec spec;
    spec.Id = id;
    spec.FileBase = dir_ / ("rec/" + id);
    return spec;
  }
  // A recorder "rec" whose remuxer fails for lack of space once it has data; no floor and no
  // free-space answer, so only that failure tells.
  std::unique_ptr<OutputManager> MakeOnAFullDisk(Script& script) {
    setenv("BRENIC_FAKE_REMUX", "read=100;err=av_interleaved_write_frame(): No space left on device\\n;exit=1", 1);
    auto m = Make(script);
    RecorderSettings recorder;
    recorder.MinFreeBytes = 0;
    m->Configure(VideoEncoderSettings{}, AudioEncoderSettings{}, recorder);
    m->Add(Record("rec"));
    return m;
  }
  std::vector<int32_t> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  std::string LogText() { return ReadFile(dir_ / "ffmpeg.log"); }

  TempDir dir_;
  bool probe_first_ = true;
  std::shared_ptr<EncoderProbe> shared_probe_;  // the engine's probe, when a test gives one
  // Stops shared_probe_ when it goes out of scope: before the locals its probe uses.
  struct StopProbeAtExit {
    std::shared_ptr<EncoderProbe>& probe;
    ~StopProbeAtExit() {
      if (probe) probe->Stop();
    }
  };
  std::atomic<int> version_runs_{0};
  std::atomic<int64_t> free_{-1};
  std::mutex mu_;
  std::vector<int32_t> delays_;  // guarded by mu_
};

TEST_F(ManagerTest, AddChecksInOrder) {
  Script script({});
  auto m = Make(script);
  m->Add(Stream("taken"));
  struct Case {
    std::string id, kind;
    std::optional<std::string> url, file;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "rtmp", "rtmp://h/a/k", {}, "output id missing or already used"},
      {" \t", "rtmp", "rtmp://h/a/k", {}, "output id missing or already used"},
      {"taken", "rtmp", "rtmp://h/a/k", {}, "output id missing or already used"},
      {"a", "record", {}, {}, "record output needs a file"},
      {"a", "rtmp", {}, {}, "rtmp output needs a url"},
      {"a", "RTMP", {}, {}, "RTMP output needs a url"},  // the needs-check comes first
      {"a", "RTMP", "rtmp://h/a/k", {}, "kind must be record|rtmp|srt"},
      {"a", "rtmp", "http://h/a/k", {}, "rtmp url must start with rtmp:// or rtmps://"},
      {"a", "rtmp", " rtmp://h/a/k", {}, "rtmp url must start with rtmp:// or rtmps://"},
      {"a", "srt", "udp://h:1", {}, "srt url must start with srt://"},
      {"a", "record", {}, "rel/x", "file must be an absolute path"},
      {"a", "record", {}, "-y", "file must be an absolute path"},
      {"a", "record", {}, "tcp://h:1/x", "file must be an absolute path"},
      {"a", "record", {}, "pipe:1", "file must be an absolute path"},
      {"a", "record", {}, "/r/../x", "file must not contain . or .. parts"},
      {"a", "record", {}, std::string("/r/a\0b", 6), "file must not contain control characters"},
      {"r1", "rtmp", "RTMPS://h/a/k", {}, ""},
      {"r2", "srt", "SRT://h:1?mode=caller", {}, ""},
      {"r3", "record", {}, "/r/50% #1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.kind);
    OutputSpec spec;
    spec.Id = c.id;
    spec.Kind = c.kind;
    spec.Url = c.url;
    spec.FileBase = c.file;
    if (c.error.empty()) {
      EXPECT_EQ(m->Add(spec)->State(), DestinationState::Stopped);
      continue;
    }
    std::string message;
    EXPECT_EQ(ErrorKind([&] { m->Add(spec); }, &message), OutputError::Kind::Argument);
    EXPECT_EQ(message, c.error);
  }
  std::string message;
  EXPECT_EQ(ErrorKind([&] { m->StartOutput("nope"); }, &message), OutputError::Kind::KeyNotFound);
  EXPECT_EQ(message, "nope");
  EXPECT_EQ(script.Made(), 0);
}

TEST_F(ManagerTest, FirstCandidateFailingFallsBackToTheNext) {
  Script script({Fail("nvenc: no device")});
  auto m = Make(script);
  m->Add(Stream("o1"));
  m->StartOutput("o1");
  ASSERT_TRUE(Eventually([&] { return script.Made() == 2 && script.Live() == 1; }));
  EXPECT_EQ(Delays(), std::vector<int32_t>{500});
  EXPECT_EQ(script.setups[0].Encoder, "h264_nvenc");
  EXPECT_EQ(script.setups[1].Encoder, "libx264");
  EXPECT_NE(LogText().find("FALLBACK -> libx264"), std::string::npos);
  const auto status = m->EncoderStatus();
  EXPECT_EQ(status.at("label").as_string(), "libx264 (software)");
  EXPECT_EQ(status.at("fallbackReason").as_string(), "h264_nvenc failed at start: nvenc: no device");
  EXPECT_EQ(status.at("restarts").as_int64(), 1);
  m->Dispose();
}

TEST_F(ManagerTest, RestartDelays) {
  struct Case {
    const char* name;
    std::vector<std::string> usable;
    std::deque<Step> steps;
    std::vector<int32_t> delays;
    std::string last_error;
  };
  Step long_run;
  long_run.kind = Step::RunFor;
  long_run.virtual_ms = 30000;
  long_run.output_bytes = 1 << 20;
  Step throws;
  throws.kind = Step::ThrowOnMake;
  throws.error = "no staging slots";
  Step silent;
  silent.kind = Step::FailAtOnce;  // no error text of its own
  const Case cases[] = {
      {"last candidate keeps failing", {"libx264"}, {Fail(), Fail(), Fail(), Fail(), Fail()},
       {1000, 2000, 4000, 5000, 5000}, "boom"},
      {"a long run resets the count", {"libx264"}, {Fail(), Fail(), long_run, Fail()}, {1000, 2000, 500, 1000}, "boom"},
      {"a run that cannot be made ends at once", {"h264_nvenc", "libx264"}, {throws}, {500}, "no staging slots"},
      {"an end without a text", {"libx264"}, {silent}, {1000}, "encoder process ended"},
      {"the text is masked", {"libx264"}, {Fail("rtmp://h/app/SECRET refused")}, {1000}, "rtmp://h/app/**** refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      delays_.clear();
    }
    Script script(c.steps);
    auto m = Make(script, c.usable);
    m->Add(Stream("o1"));
    m->StartOutput("o1");
    ASSERT_TRUE(Eventually([&] { return script.Made() == static_cast<int>(c.steps.size()) + 1 && script.Live() == 1; }));
    EXPECT_EQ(Delays(), c.delays);
    EXPECT_EQ(m->EncoderStatus().at("lastError").as_string(), c.last_error);
    EXPECT_EQ(m->EncoderStatus().at("restarts").as_int64(), static_cast<int64_t>(c.steps.size()));
    m->Dispose();
  }
}

TEST_F(ManagerTest, AnEncoderEndRecyclesOutputsAndResetsReplay) {
  setenv("BRENIC_FAKE_REMUX_LOG", (dir_ / "runs.log").c_str(), 1);
  Script script({});
  auto m = Make(script);
  m->Add(Record("rec"));
  m->StartOutput("rec");
  auto replay = m->EnableReplay(10);
  const auto key = std::make_shared<const std::vector<uint8_t>>(188 * 4, 0x47);
  ASSERT_TRUE(Eventually([&] { return m->Get("rec")->Accepting(); }));
  m->Fanout({key, true});
  EXPECT_GT(replay->Bytes(), 0);
  // The first part has data (a part that got none would be dropped and its name taken again).
  ASSERT_TRUE(Eventually([&] { return m->Get("rec")->BytesWritten() > 0; }));
  script.EndLive();
  ASSERT_TRUE(Eventually([&] { return script.Made() == 2 && script.Live() == 1; }));
  EXPECT_EQ(replay->Bytes(), 0);
  ASSERT_TRUE(Eventually([&] { return m->Get("rec")->Files().size() == 2; }));
  EXPECT_EQ(m->Get("rec")->Files()[1], dir_ / "rec/rec-p2.mp4");
  EXPECT_EQ(m->Get("rec")->LastError(), std::nullopt);
  m->Dispose();
}

// The first recording of a fresh profile: the probe has not answered yet, and the start does not
// wait for it. The software encoder runs at once and says why; once the probe has answered, the
// next start takes its choice.
TEST_F(ManagerTest, AStartDuringASlowProbeRunsTheSoftwareEncoderAtOnce) {
  probe_first_ = false;
  platform::Event release;
  std::atomic<int> probes{0};
  // The engine's probe: slow until released, and like a killed test encode it ends on a cancel.
  shared_probe_ = std::make_shared<EncoderProbe>([&](bool, const platform::CancelSource& cancel) {
    ++probes;
    while (!release.WaitFor(10ms) && !cancel.IsCancelled()) {
    }
    ProbeResult nvenc;
    nvenc.Name = "h264_nvenc";
    nvenc.Ok = true;
    return std::vector<ProbeResult>{nvenc};
  });
  const StopProbeAtExit stop_probe{shared_probe_};
  Script script({});
  auto m = Make(script, {"h264_nvenc", "libx264"});
  m->Add(Stream("o1"));
  m->StartOutput("o1");  // would hang here if the start waited for the probe
  ASSERT_TRUE(Eventually([&] { return script.Live() == 1; }));
  EXPECT_EQ(script.setups[0].Encoder, "libx264");
  auto status = m->EncoderStatus();
  EXPECT_EQ(status.at("label").as_string(), "libx264 (software)");
  EXPECT_EQ(status.at("fallbackReason").as_string(), OutputManager::kProbePending);
  EXPECT_TRUE(Eventually([&] { return probes.load() == 1; }));  // asked for by the start
  EXPECT_NE(LogText().find(OutputManager::kProbePending), std::string::npos);

  release.Set();
  EXPECT_EQ(m->Probe(false).size(), 1u);
  m->Get("o1")->Stop();
  m->StopEncoderIfIdle();
  m->StartOutput("o1");
  ASSERT_TRUE(Eventually([&] { return script.Made() == 2 && script.Live() == 1; }));
  EXPECT_EQ(script.setups[1].Encoder, "h264_nvenc");
  status = m->EncoderStatus();
  EXPECT_TRUE(status.at("fallbackReason").is_null());
  EXPECT_EQ(probes.load(), 1);
  m->Dispose();
}

// Settings that name their encoder, or force software, never consult the probe: not even to
// ask for one in the background.
TEST_F(ManagerTest, ExplicitEncodersAndForceSoftwareNeverProbe) {
  probe_first_ = false;
  struct Case {
    const char* encoder;
    bool force_software;
    const char* runs;
    bool probes;
  };
  const Case cases[] = {
      {"h264_vaapi", false, "h264_vaapi", false},
      {"libopenh264", false, "libx264", false},
      {"auto", true, "libx264", false},
      {"h264_nvenc", true, "libx264", false},
      {"auto", false, "libx264", true},  // the probe is asked for, and the start does not wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + (c.force_software ? " forced to software" : ""));
    // The engine's probe, never started here: only the output manager could ask for it.
    std::atomic<int> probes{0};
    shared_probe_ = std::make_shared<EncoderProbe>([&](bool, const platform::CancelSource&) {
      ++probes;
      return std::vector<ProbeResult>{};
    });
    const StopProbeAtExit stop_probe{shared_probe_};
    Script script({});
    auto m = Make(script, {"h264_nvenc", "libx264"});
    VideoEncoderSettings video;
    video.Encoder = c.encoder;
    video.ForceSoftware = c.force_software;
    m->Configure(video, AudioEncoderSettings{}, RecorderSettings{});
    m->Add(Stream("o1"));
    m->StartOutput("o1");
    ASSERT_TRUE(Eventually([&] { return script.Live() == 1; }));
    EXPECT_EQ(script.setups[0].Encoder, c.runs);
    // Asked for or answered already, or never asked for at all.
    EXPECT_EQ(shared_probe_->Busy() || shared_probe_->Results().has_value(), c.probes);
    m->Dispose();
    shared_probe_->Stop();
    EXPECT_LE(probes.load(), c.probes ? 1 : 0);
    shared_probe_.reset();
  }
}

// Outputs are started and stopped from several command threads at once: the last running
// output's stop must not end the encoder that another output's start is waiting for.
TEST_F(ManagerTest, AStopNeverEndsTheEncoderAStartIsWaitingFor) {
  Script script({});
  platform::Event making;
  platform::Event made;
  auto m = Make(script, {"libx264"}, [&] {
    making.Set();
    made.Wait();
  });
  m->Add(Stream("o1"));
  std::exception_ptr failed;
  std::thread start([&] {
    try {
      m->StartOutput("o1");
    } catch (...) {
      failed = std::current_exception();
    }
  });
  ASSERT_TRUE(making.WaitFor(60s));
  m->StopEncoderIfIdle();  // another output's stop: nothing runs yet, but o1 is on its way
  EXPECT_TRUE(m->EncoderRunning());
  made.Set();
  start.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(m->Get("o1")->Running());
  EXPECT_TRUE(Eventually([&] { return script.Live() == 1; }));
  EXPECT_TRUE(m->EncoderRunning());
  m->Get("o1")->Stop();
  m->StopEncoderIfIdle();
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(script.Live(), 0);
  m->Dispose();
}

TEST_F(ManagerTest, NoUsableEncoderLeavesEveryOutputInError) {
  Script script({});
  auto m = Make(script, {});
  m->Add(Stream("o1"));
  m->Add(Stream("o2"));
  std::string message;
  EXPECT_EQ(ErrorKind([&] { m->StartOutput("o1"); }, &message), OutputError::Kind::InvalidOperation);
  EXPECT_EQ(message, OutputManager::kNoEncoder);
  EXPECT_FALSE(m->EncoderRunning());
  for (const auto& d : m->All()) {
    EXPECT_FALSE(d->Running());
    EXPECT_EQ(d->State(), DestinationState::Error);
  }
  EXPECT_EQ(script.Made(), 0);
}

TEST_F(ManagerTest, TheEncoderRunsWhileAnOutputOrTheReplayNeedsIt) {
  Script script({});
  auto m = Make(script);
  m->Add(Stream("o1"));
  m->StartOutput("o1");
  m->StartOutput("o1");  // running: nothing
  EXPECT_TRUE(m->DestinationsActive());
  EXPECT_TRUE(m->Remove("o1"));
  EXPECT_FALSE(m->Remove("o1"));
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(script.Live(), 0);
  m->EnableReplay(10);
  m->Add(Stream("o2"));
  m->StartOutput("o2");
  m->Remove("o2");
  EXPECT_TRUE(m->EncoderRunning());
  // The supervisor starts the run on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (script.Live() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(script.Live(), 1);
  m->ClearReplay();
  m->StopEncoderIfIdle();
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(script.Live(), 0);
  EXPECT_EQ(script.MostLive(), 1);
  m->Dispose();
  EXPECT_EQ(ErrorKind([&] { m->Add(Stream("o3")); }), OutputError::Kind::InvalidOperation);
  EXPECT_EQ(ErrorKind([&] { m->StartOutput("o2"); }), OutputError::Kind::InvalidOperation);
  EXPECT_EQ(ErrorKind([&] { m->EnableReplay(5); }), OutputError::Kind::InvalidOperation);
}

// The last user leaves while the supervisor is still making the encoder run: that run must never
// start, and the next want gets a fresh run with the settings accepted meanwhile.
TEST_F(ManagerTest, AStopWhileTheRunIsBeingMadeLeavesNoEncoderBehind) {
  Script script({});
  platform::Event making;
  platform::Event made;
  auto m = Make(script, {"libx264"}, [&] {
    making.Set();
    made.Wait();
  });
  std::thread want([&] { m->EnableReplay(10); });
  ASSERT_TRUE(making.WaitFor(60s));
  m->ClearReplay();
  std::thread stop([&] { m->StopEncoderIfIdle(); });
  ASSERT_TRUE(Eventually([&] { return !m->EncoderRunning(); }));
  made.Set();
  stop.join();
  want.join();
  EXPECT_EQ(script.MostLive(), 0);

  VideoEncoderSettings video;
  video.BitrateKbps = 2500;
  m->Configure(video, AudioEncoderSettings{}, RecorderSettings{});
  m->EnableReplay(10);
  ASSERT_TRUE(Eventually([&] { return script.Live() == 1; }));
  EXPECT_EQ(script.Made(), 2);
  {
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.setups.back().Video.BitrateKbps, 2500);
  }
  m->ClearReplay();
  m->StopEncoderIfIdle();
  EXPECT_EQ(script.Live(), 0);
  EXPECT_EQ(script.MostLive(), 1);
}

TEST_F(ManagerTest, StartStopStormNeverRunsTwoEncoders) {
  // The first run takes 12 s to end after its Stop: longer than the supervisor join.
  Step slow;
  slow.stop_delay_ms = 12000;
  Script script({slow});
  auto m = Make(script);
  m->Add(Stream("o1"));
  m->Add(Stream("o2"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const char* id : {"o1", "o2"}) {
    threads.emplace_back([&, id] {
      while (!stop) {
        try {
          m->StartOutput(id);
        } catch (const OutputError&) {
        }
        m->Get(id)->Stop();
        m->StopEncoderIfIdle();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) (void)m->Status();
  });
  std::this_thread::sleep_for(15s);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(script.MostLive(), 1);
  m->Dispose();
  EXPECT_EQ(script.Live(), 0);
}

TEST_F(ManagerTest, DiskGuard) {
  Script script({});
  auto m = Make(script);
  m->Add(Record("rec"));
  free_ = 499 * int64_t{1048576};
  std::string message;
  EXPECT_EQ(ErrorKind([&] { m->StartOutput("rec"); }, &message), OutputError::Kind::Io);
  EXPECT_EQ(message, "disk nearly full: 499 MB free, need 500 MB");
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(script.Made(), 0);
  free_ = -1;  // a failed query counts as unlimited
  m->StartOutput("rec");
  EXPECT_TRUE(m->Get("rec")->Running());
  free_ = 100 * int64_t{1048576};
  ASSERT_TRUE(Eventually([&] { return m->Get("rec")->State() == DestinationState::Error; }));
  EXPECT_EQ(m->Get("rec")->LastError(), "disk nearly full: 100 MB free, need 500 MB");
  EXPECT_TRUE(Eventually([&] { return !m->EncoderRunning() && script.Live() == 0; }));
  EXPECT_NE(LogText().find("[rec] disk nearly full, stopping rec"), std::string::npos);
  m->Dispose();
}

TEST_F(ManagerTest, ARecordingWhoseDiskFilledIsStoppedLikeTheGuardStopsOne) {
  Script script({});
  auto m = MakeOnAFullDisk(script);
  m->StartOutput("rec");
  const auto d = m->Get("rec");
  ASSERT_TRUE(Eventually([&] { return d->Accepting(); }));
  m->Fanout({std::make_shared<const std::vector<uint8_t>>(188 * 4, 0x47), true});
  ASSERT_TRUE(Eventually([&] { return !d->Running(); }));
  EXPECT_EQ(d->State(), DestinationState::Error);
  EXPECT_EQ(d->LastError(), "disk full");
  EXPECT_EQ(d->Files(), std::vector<std::string>{dir_ / "rec/rec.mp4"});  // the part that has data
  EXPECT_EQ(m->Status().at("outputs").as_array()[0].at("state").as_string(), "error");
  EXPECT_TRUE(Eventually([&] { return !m->EncoderRunning() && script.Live() == 0; }));
  EXPECT_NE(LogText().find("[rec] disk full, stopping rec"), std::string::npos);
  m->Dispose();
}

// Between a recording's halt ("error", disk full) and the disk guard's stop, a start starts it
// afresh rather than being taken for a start of one already running (which the guard would then
// stop), and StopHalted stops it at once with the encoder, so that settings can change.
TEST_F(ManagerTest, AHaltedRecordingIsStoppedBeforeCommandsLookAtIt) {
  setenv("BRENIC_FAKE_REMUX_LOG", (dir_ / "runs.log").c_str(), 1);
  Script script({});
  auto m = MakeOnAFullDisk(script);
  const auto d = m->Get("rec");
  const auto key = std::make_shared<const std::vector<uint8_t>>(188 * 4, 0x47);
  const auto runs = [&] {
    const std::string text = ReadFile(dir_ / "runs.log");
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    m->StartOutput("rec");
    ASSERT_TRUE(Eventually([&] { return d->Accepting() && !d->Halted(); }));
    m->Fanout({key, true});
    ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Error; }));
    EXPECT_EQ(d->LastError(), "disk full");
    EXPECT_EQ(runs(), start);
  }
  m->StopHalted();
  EXPECT_FALSE(d->Running());
  EXPECT_FALSE(m->DestinationsActive());
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(d->State(), DestinationState::Error);
  EXPECT_EQ(d->LastError(), "disk full");
  EXPECT_NO_THROW(m->Configure(VideoEncoderSettings{}, AudioEncoderSettings{}, RecorderSettings{}));
  m->Dispose();
}

// A folder that cannot take a file fails the start at once with the reason, before the encoder
// is started; nothing is made in its place.
TEST_F(ManagerTest, AFolderThatCannotTakeAFileFailsTheStart) {
  Script script({});
  auto m = Make(script);
  const std::string file = dir_ / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string base, message;
  };
  const Case cases[] = {
      {file + "/rec", "cannot create " + file + ": Not a directory"},
      {"/proc/brenic-no-such/rec", "cannot create /proc/brenic-no-such: No such file or directory"},
      {"/proc/self/rec", "cannot write to /proc/self: No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    OutputSpec spec;
    spec.Id = "rec" + std::to_string(n++);
    spec.FileBase = c.base;
    m->Add(spec);
    std::string message;
    EXPECT_EQ(ErrorKind([&] { m->StartOutput(spec.Id); }, &message), OutputError::Kind::Io);
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(m->Get(spec.Id)->Running());
  }
  EXPECT_FALSE(m->EncoderRunning());
  EXPECT_EQ(script.Made(), 0);
  m->Dispose();
}

// The guard's look finds a recording whose folder was deleted under it: stopped, "error" with
// the folder named, the part still listed, the encoder idle again.
TEST_F(ManagerTest, ARecordingWhoseFolderWasDeletedIsStoppedAtTheNextLook) {
  setenv("BRENIC_FAKE_REMUX", "read=100;out=total_size=4096\\n;drain", 1);
  Script script({});
  auto m = Make(script);
  m->Add(Record("rec"));
  m->StartOutput("rec");
  const auto d = m->Get("rec");
  ASSERT_TRUE(Eventually([&] { return d->Accepting(); }));
  m->Fanout({std::make_shared<const std::vector<uint8_t>>(188 * 4, 0x47), true});
  ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Connected; }));
  std::filesystem::remove_all(dir_ / "rec");
  ASSERT_TRUE(Eventually([&] { return d->State() == DestinationState::Error; }));
  EXPECT_TRUE(Eventually([&] { return !d->Running() && !d->Finishing(); }));
  EXPECT_EQ(d->LastError(), "recording folder deleted or moved: " + dir_ / "rec");
  EXPECT_EQ(d->Files(), std::vector<std::string>{dir_ / "rec/rec.mp4"});
  EXPECT_TRUE(Eventually([&] { return !m->EncoderRunning() && script.Live() == 0; }));
  EXPECT_NE(LogText().find("[rec] recording folder deleted or moved: " + dir_ / "rec" + ", stopping rec"),
            std::string::npos);
  m->Dispose();
}

TEST_F(ManagerTest, Documents) {
  Step run;
  run.tap_ms = 0.0625;  // readback 0.1875: both exact binary ties
  Script script({Fail("rtmp://h/app/SECRET: refused"), run});
  auto m = Make(script, {"libx264"});
  auto idle = m->EncoderStatus();
  std::vector<std::string> keys;
  for (const auto& kv : idle) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "encoder", "hardware", "label", "fallbackReason", "restarts",
                                            "lastError", "tapMs", "readbackMs", "speed", "encodeFps", "frames",
                                            "framesDropped", "framesDuplicated", "audioGapsFilledMs", "pixelFormat",
                                            "ffmpeg"}));
  EXPECT_EQ(idle.at("label").as_string(), "idle");
  EXPECT_TRUE(idle.at("encoder").is_null());
  EXPECT_EQ(idle.at("pixelFormat").as_string(), "bgra");
  EXPECT_TRUE(idle.at("ffmpeg").is_null());  // a status document never runs ffmpeg itself
  EXPECT_EQ(version_runs_.load(), 0);
  m->Warm();  // as the host does for every manager it makes: the version line is read there
  m->Add(Stream("b"));
  m->Add(Stream("a"));
  m->StartOutput("b");
  ASSERT_TRUE(Eventually([&] { return script.Made() == 2 && script.Live() == 1; }));
  const auto status = m->Status();
  const auto& enc = status.at("encoder").as_object();
  EXPECT_EQ(enc.at("label").as_string(), "libx264 (software)");
  EXPECT_FALSE(enc.at("hardware").as_bool());
  EXPECT_EQ(enc.at("tapMs").as_double(), 0.062);
  EXPECT_EQ(enc.at("readbackMs").as_double(), 0.188);
  EXPECT_EQ(enc.at("lastError").as_string(), "rtmp://h/app/**** refused");
  EXPECT_EQ(enc.at("ffmpeg").as_string(), "ffmpeg version 5.1.test");
  const auto& outputs = status.at("outputs").as_array();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].as_object().at("id").as_string(), "b");  // the order they were added in
  EXPECT_EQ(outputs[1].as_object().at("id").as_string(), "a");
  (void)m->EncoderStatus();
  EXPECT_EQ(version_runs_.load(), 1);

  AudioEncoderSettings bad;
  bad.BitrateKbps = 64;
  std::string message;
  EXPECT_EQ(ErrorKind([&] { m->Configure({}, {}, RecorderSettings{}); }, &message), OutputError::Kind::InvalidOperation);
  EXPECT_EQ(message, OutputManager::kSettingsBusy);
  // The output stopped, its stopper not yet at the encoder (as the disk guard's stop between
  // the two): an encoder nothing wants does not refuse the settings, it is ended.
  m->Get("b")->Stop();
  ASSERT_TRUE(m->EncoderRunning());
  EXPECT_EQ(ErrorKind([&] { m->Configure({}, bad, RecorderSettings{}); }, &message), OutputError::Kind::Argument);
  EXPECT_EQ(message, "audio bitrate must be 96..320 kbps");
  EXPECT_FALSE(m->EncoderRunning());
  m->StartOutput("b");
  ASSERT_TRUE(Eventually([&] { return script.Made() == 3; }));
  EXPECT_EQ(script.setups[2].Audio.BitrateKbps, 160);  // the old settings stayed
  m->Dispose();
}

TEST(ManagerMissingFfmpegTest, ConstructorThrowsAnIoError) {
  OutputManagerSetup s;
  s.Options.FfmpegPath = "/nonexistent/ffmpeg";
  const char* env = std::getenv("BRENIC_FFMPEG");
  const char* path = std::getenv("PATH");
  const std::string saved_path = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  unsetenv("BRENIC_FFMPEG");
  try {
    OutputManager m(std::move(s));
    ADD_FAILURE() << "made";
  } catch (const OutputError& e) {
    EXPECT_EQ(e.GetKind(), OutputError::Kind::Io);
    EXPECT_STREQ(e.what(), "ffmpeg not found (set BRENIC_FFMPEG or install ffmpeg)");
  }
  setenv("PATH", saved_path.c_str(), 1);
  if (env) setenv("BRENIC_FFMPEG", env, 1);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
