// The host against the real camera service (dbus, pipewire, wireplumber started by the test
// command; skipped without them): what PipeWire shows, what a GStreamer consumer receives, and
// install and remove through the module's exports. Without the service: a host that cannot serve,
// a camera memory name that is refused, and the registration's removal.
// The camera memory is the test run's (BRENIC_VCAM_NAME from the test command, else the test
// program's own), never the user's: a show of the user's that runs beside the tests keeps its
// camera and its writer lock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/vcam/vcam_beat.h"
#include "output/vcam/vcam_host_lock.h"
#include "output/vcam/vcam_name.h"
#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"
#include "output/vcam/vcam_writer_lock.h"
#include "platform/base/tests/beside_test_program.h"
#include "vcam-module/vcam_abi.h"

extern char** environ;

namespace brenic::vcam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kW = 640, kH = 360;
constexpr size_t kFrameBytes = size_t{kW} * kH * 3 / 2;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The camera node's params as pw-dump shows them, or null while it is not there.
boost::json::object CameraNode() {
  boost::json::error_code error;
  const auto dump = boost::json::parse(Output("pw-dump 2>/dev/null"), error);
  if (error || !dump.is_array()) return {};
  for (const auto& object : dump.as_array()) {
    const auto* info = object.as_object().if_contains("info");
    const auto* props = info && info->is_object() ? info->as_object().if_contains("props") : nullptr;
    const auto* name = props && props->is_object() ? props->as_object().if_contains("node.name") : nullptr;
    if (name && name->is_string() && name->as_string() == "brenic-live-camera") return info->as_object();
  }
  return {};
}

class CameraHost : public ::testing::Test {
 protected:
  static inline const char* const kHost = BRENIC_VCAM_HOST;
  static inline const char* const kModule = BRENIC_VCAM_MODULE;

  void SetUp() override {
    if (!std::getenv("BRENIC_TEST_PIPEWIRE")) GTEST_SKIP() << "needs the PipeWire services of scripts/test.sh";
    ASSERT_EQ(camera_.Error, "");
    ASSERT_NE(camera_.Name, VcamSectionName(::geteuid())) << "never the user's own camera";
    config_ = fs::temp_directory_path() / ("brenic-vcam-host-" + std::to_string(::getpid()));
    fs::remove_all(config_);
    fs::create_directories(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ASSERT_EQ(Reap(Spawn({kHost, "--register", kModule})), 0);
  }
  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGTERM);
      EXPECT_EQ(Reap(host_), 0) << "the host leaves cleanly on SIGTERM";
    }
    if (!config_.empty()) fs::remove_all(config_);
    ::unsetenv("XDG_CONFIG_HOME");
    // The next test's host starts on a memory of its own making.
    for (const std::string& name : {camera_.Name, VcamWriterLock::NameFor(camera_.Name)}) ::shm_unlink(name.c_str());
  }
  void StartHost(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {kHost, "--clsid", kClsidCameraText};
    args.insert(args.end(), more.begin(), more.end());
    host_ = Spawn(args);
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(WaitUntil([] { return !CameraNode().empty(); })) << "no camera node";
  }

  const VcamName::Result camera_ = VcamName::FromEnvironment();
  fs::path config_;
  pid_t host_ = -1;
};

TEST_F(CameraHost, PublishesOneVideoSourceWithFourNv12Formats) {
  StartHost();
  const auto node = CameraNode();
  const auto& props = node.at("props").as_object();
  EXPECT_EQ(props.at("media.class").as_string(), "Video/Source");
  EXPECT_EQ(props.at("media.role").as_string(), "Camera");
  EXPECT_EQ(props.at("node.description").as_string(), "Brenic Live Camera");
  const auto& formats = node.at("params").as_object().at("EnumFormat").as_array();
  ASSERT_EQ(formats.size(), 4u);
  const int sizes[4][2] = {{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& f = formats[i].as_object();
    EXPECT_EQ(f.at("format").as_string(), "NV12");
    EXPECT_EQ(f.at("size").at("width").as_int64(), sizes[i][0]);
    EXPECT_EQ(f.at("size").at("height").as_int64(), sizes[i][1]);
    EXPECT_EQ(f.at("framerate").at("num").as_int64(), 30);
    EXPECT_EQ(f.at("framerate").at("denom").as_int64(), 1);
  }
  // One host per user: a second one finds the lock held and leaves with 0.
  EXPECT_EQ(Reap(Spawn({kHost})), 0);
}

// Placeholder, then the engine's frames in order, then the placeholder again once the engine
// stops; when the consumer leaves, the module's beat stops and the engine sees nobody watching.
TEST_F(CameraHost, AConsumerGetsThePlaceholderThenEngineFramesInOrder) {
  StartHost();
  const std::string consumer =
      "gst-launch-1.0 -q pipewiresrc target-object=brenic-live-camera num-buffers=240 ! "
      "video/x-raw,format=NV12,width=640,height=360 ! fdsink fd=1 2>/dev/null";
  FILE* frames = ::popen(consumer.c_str(), "r");
  ASSERT_NE(frames, nullptr);
  std::vector<uint8_t> frame(kFrameBytes);
  const auto next = [&] { return std::fread(frame.data(), 1, kFrameBytes, frames) == kFrameBytes; };
  const auto code = [&] { return frame[0] == 22 && frame[size_t{kW} * kH] == 130 ? -1 : int(frame[0]); };
  ASSERT_TRUE(next());
  EXPECT_EQ(code(), -1) << "the placeholder while no engine runs";

  // The engine's part: open the memory the module made, write 60 coded frames at 30 fps, stop.
  std::atomic<bool> wrote{false};
  std::thread engine([&] {
    VcamSection section;
    WaitUntil([&] {
      section = std::move(VcamSection::Open(camera_.Name).Section);
      return static_cast<bool>(section);
    });
    std::vector<uint8_t> luma(size_t{kW} * kH), chroma(size_t{kW} * kH / 2, 128);
    for (int i = 0; section && i < 60; ++i) {
      std::fill(luma.begin(), luma.end(), static_cast<uint8_t>(40 + i));
      VcamWriter::Write(section, luma.data(), kW, chroma.data(), kW, kW, kH);
      std::this_thread::sleep_for(33ms);
    }
    wrote = static_cast<bool>(section);
  });
  std::vector<int> codes;
  while (next()) codes.push_back(code());
  engine.join();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(::pclose(frames), 0);

  int last = -1, distinct = 0;
  size_t first_code = codes.size(), after = codes.size();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] < 0) {
      if (first_code < codes.size() && after == codes.size()) after = i;
      continue;
    }
    EXPECT_EQ(after, codes.size()) << "an engine frame after the placeholder came back, at " << i;
    if (first_code == codes.size()) first_code = i;
    EXPECT_GE(codes[i], last) << "frames out of order at " << i;
    distinct += codes[i] != last;
    last = codes[i];
  }
  EXPECT_GE(distinct, 10) << "engine frames reached the consumer";
  EXPECT_EQ(last, 40 + 59) << "the last frame shown is the last one written";
  EXPECT_LT(after, codes.size()) << "the placeholder after the engine stopped";

  // The consumer has left: the beat stops, and an engine would see nobody watching.
  auto opened = VcamSection::Open(camera_.Name);
  ASSERT_EQ(opened.Status, VcamOpenStatus::Opened);
  VcamHeader& header = opened.Section.Header();
  EXPECT_TRUE(WaitUntil([&] { return !VcamBeat::ConsumerFresh(header); }));
  // A running stream beats every second, so 1.5 s without a beat means it stopped. One late beat
  // of a host thread starved on a loaded machine may still land after the staleness: look again.
  EXPECT_TRUE(WaitUntil([&] {
    const int64_t beat = Shared(header.ConsumerBeat).load();
    std::this_thread::sleep_for(1500ms);
    return Shared(header.ConsumerBeat).load() == beat;
  }));
}

// Consumers one after another at different sizes: each gets whole pictures of its own size.
TEST_F(CameraHost, ALaterConsumerGetsItsOwnSize) {
  StartHost();
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{640, 360}, {1920, 1080}, {1280, 720}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const std::string consumer = "gst-launch-1.0 -q pipewiresrc target-object=brenic-live-camera num-buffers=3 ! "
                                 "video/x-raw,format=NV12,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                                 " ! fdsink fd=1 2>/dev/null";
    const std::string out = Output(consumer);
    const size_t bytes = size_t{w} * h * 3 / 2;
    ASSERT_EQ(out.size(), 3 * bytes);
    // The placeholder of that size: its chevron's first row is 0.32 of the height down.
    const size_t row = static_cast<size_t>(0.5 * h - 0.18 * h + 0.5);
    const std::string_view first = std::string_view(out).substr(0, bytes);
    EXPECT_EQ(static_cast<uint8_t>(first[0]), 22);
    EXPECT_NE(first.substr(row * w, w).find(static_cast<char>(165)), std::string_view::npos);
  }
}

// A host told another memory's name serves that one: what the drop-in's host is told.
TEST_F(CameraHost, TheNameArgumentPicksTheCameraMemory) {
  const std::string other = camera_.Name + "-argument";
  StartHost({"--name", other});
  const std::string consumer = "gst-launch-1.0 -q pipewiresrc target-object=brenic-live-camera num-buffers=2 ! "
                               "video/x-raw,format=NV12,width=640,height=360 ! fdsink fd=1 2>/dev/null";
  const std::string out = Output(consumer);
  const auto opened = VcamSection::Open(other);
  const auto inherited = VcamSection::Open(camera_.Name);
  ::shm_unlink(other.c_str());
  EXPECT_EQ(out.size(), 2 * kFrameBytes);
  EXPECT_EQ(opened.Status, VcamOpenStatus::Opened) << opened.Message;
  EXPECT_EQ(inherited.Status, VcamOpenStatus::Missing);
}

// Install writes the drop-in and starts one host; Remove stops it and leaves no zombie behind.
TEST_F(CameraHost, InstallStartsOneDetachedHostAndRemoveStopsIt) {
  void* module = ::dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  const auto install = reinterpret_cast<VcamInstallFn>(::dlsym(module, "VcamInstall"));
  const auto remove = reinterpret_cast<VcamRemoveFn>(::dlsym(module, "VcamRemove"));
  const auto supported = reinterpret_cast<VcamSupportedFn>(::dlsym(module, "VcamSupported"));
  EXPECT_EQ(supported(), 1);
  ::setenv("PIPEWIRE_REMOTE", "/nonexistent/pipewire-0", 1);
  EXPECT_EQ(supported(), 0);
  ::unsetenv("PIPEWIRE_REMOTE");

  ASSERT_EQ(install(), kOk);
  // Install returns once the host serves: it holds its lock from the answer on.
  EXPECT_NE(HostLock::Holder(), 0);
  std::ifstream dropin(config_ / "pipewire/pipewire.conf.d/50-brenic-live-camera.conf");
  std::stringstream text;
  text << dropin.rdbuf();
  // The daemon's host serves the same camera memory as the one started now.
  const std::string host_path = fs::canonical(kHost).string();
  EXPECT_NE(text.str().find("context.exec = [\n    { path = \"" + host_path + "\" args = \"--clsid " +
                            kClsidCameraText + " --name " + camera_.Name + "\" }\n]"),
            std::string::npos)
      << text.str();
  ASSERT_TRUE(WaitUntil([] { return HostLock::Holder() != 0; }));
  const pid_t first = HostLock::Holder();
  ASSERT_EQ(install(), kOk);
  EXPECT_EQ(HostLock::Holder(), first) << "a second install starts no second host";
  ASSERT_TRUE(WaitUntil([] { return !CameraNode().empty(); }));

  ASSERT_EQ(remove(), kOk);
  EXPECT_EQ(HostLock::Holder(), 0);
  EXPECT_FALSE(fs::exists(config_ / "pipewire/pipewire.conf.d/50-brenic-live-camera.conf"));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
  EXPECT_TRUE(WaitUntil([] { return CameraNode().empty(); }));
}

// A browser with its PipeWire camera feature lists the camera through the desktop portal and
// opens it at one of its sizes.
TEST_F(CameraHost, ChromiumListsTheCamera) {
  if (!std::getenv("DISPLAY") || Output("command -v chromium").empty()) GTEST_SKIP() << "needs Xvfb and chromium";
  StartHost();
  // The portal asks the permission store; a desktop would have asked the user once.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
                        "--object-path /org/freedesktop/impl/portal/PermissionStore "
                        "--method org.freedesktop.impl.portal.PermissionStore.SetPermission "
                        "devices true camera '' \"['yes']\" >/dev/null"),
            0);
  const fs::path page = config_ / "camera.html";
  // A browser found no camera once on a loaded two-core machine though the node was published (the
  // portal, WirePlumber and the browser's PipeWire client settle between them what it sees):
  // "NotFoundError" is asked again a while.
  std::ofstream(page) << R"(<script>
(async () => {
  for (let tries = 1; ; ++tries) {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({video: true});
      const settings = stream.getVideoTracks()[0].getSettings();
      const devices = await navigator.mediaDevices.enumerateDevices();
      console.log("CAMERA " + JSON.stringify({labels: devices.filter(d => d.kind == "videoinput").map(d => d.label),
                                              width: settings.width, height: settings.height, tries}));
      return;
    } catch (e) {
      if (e.name != "NotFoundError" || tries == 20) {
        console.log("CAMERA " + JSON.stringify({error: e.name, tries}));
        return;
      }
      await new Promise(done => setTimeout(done, 500));
    }
  }
})();
</script>)";
  const std::string profile = "--user-data-dir=" + (config_ / "profile").string();
  const std::string url = "file://" + page.string();
  // One browser's answer, and what it logged about the camera on the way.
  const auto ask = [&](std::string& result, std::string& log) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the browser has children
    ::posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--disable-gpu",
                                     "--enable-features=WebRtcPipeWireCamera", "--use-fake-ui-for-media-stream",
                                     "--enable-logging=stderr", profile, url};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t browser = 0;
    ASSERT_EQ(::posix_spawn(&browser, argv[0], &actions, &attr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    std::atomic<bool> answered{false};
    std::thread reader([&] {
      FILE* lines = ::fdopen(out[0], "r");
      char line[8192];
      while (std::fgets(line, sizeof line, lines)) {
        const char* at = std::strstr(line, "CAMERA {");
        if (at && !answered) {
          result = std::string(at + 7);
          answered = true;
          ::kill(-browser, SIGTERM);
        } else if (std::strstr(line, "ortal") || std::strstr(line, "ipe") || std::strstr(line, "amera") ||
                   std::strstr(line, "apture") || line[0] == '#' || std::strstr(line, "heck failed")) {
          log += line;
        }
      }
      std::fclose(lines);
    });
    for (int i = 0; i < 900 && !answered && ::kill(browser, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    ::kill(-browser, SIGTERM);
    Reap(browser);
    ::kill(-browser, SIGKILL);  // whatever of its group is left
    reader.join();
  };
  // A browser that still found no camera may have settled on its other capture path, and once, on
  // a loaded two-core machine, the browser's own video capture service died on a fatal check in
  // its PipeWire capture code with the camera found: either way a new browser looks again. Our
  // host's fault would fail every browser alike.
  const auto browser_fault = [](const std::string& result, const std::string& log) {
    return result.find("NotFoundError") != std::string::npos ||
           (result.find("\"error\"") != std::string::npos &&
            log.find("crash of video capture service") != std::string::npos);
  };
  std::string result, log;
  for (int launch = 0; launch < 3; ++launch) {
    result.clear();
    log.clear();
    ASSERT_NO_FATAL_FAILURE(ask(result, log));
    if (!browser_fault(result, log)) break;
  }
  ASSERT_FALSE(result.empty()) << "no answer from the page";
  const auto answer = boost::json::parse(result.substr(0, result.rfind('}') + 1)).as_object();
  ASSERT_FALSE(answer.contains("error")) << result << log;
  const auto& labels = answer.at("labels").as_array();
  EXPECT_NE(std::find(labels.begin(), labels.end(), boost::json::value("Brenic Live Camera")), labels.end()) << result;
  EXPECT_GT(answer.at("width").as_int64(), 0);
}

// No camera service needed: the host dies before it would reach PipeWire.
class HostWithoutService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brenic-vcam-noservice-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", VcamName::kVariable}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  fs::path Record() const { return dir_ / "config/Brenic Live/vcam" / (std::string(kClsidCameraText) + ".conf"); }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The registered module file is gone: install answers a failure with the host's own reason and
// leaves no host; --unregister still removes the registration.
TEST_F(HostWithoutService, InstallAnswersTheReasonOfAHostThatDiedAndUnregisterNeedsNoModule) {
  const fs::path copy = dir_ / "module" / "BrenicVCam.so";
  fs::create_directories(copy.parent_path());
  fs::copy_file(BRENIC_VCAM_MODULE, copy);
  ASSERT_EQ(Reap(Spawn({BRENIC_VCAM_HOST, "--register", copy.string()})), 0);
  ASSERT_TRUE(fs::exists(Record()));
  fs::remove(copy);

  void* module = ::dlopen(BRENIC_VCAM_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  const auto install = reinterpret_cast<VcamInstallFn>(::dlsym(module, "VcamInstall"));
  EXPECT_LT(install(), 0);
  EXPECT_EQ(HostLock::Holder(), 0) << "no host serves";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
  const auto last_error = reinterpret_cast<VcamLastErrorFn>(::dlsym(module, "VcamLastError"));
  char why[1024] = {};
  EXPECT_TRUE(last_error && last_error(why, sizeof why) == 1);
  EXPECT_EQ(std::string(why), copy.string() + ": No such file or directory");

  EXPECT_EQ(Reap(Spawn({BRENIC_VCAM_HOST, "--unregister"})), 0);
  EXPECT_FALSE(fs::exists(Record()));
  // Not registered: the host says how to register.
  const std::string said = Output(std::string(BRENIC_VCAM_HOST) + " 2>&1");
  EXPECT_NE(said.find("not registered (run brenic-vcam-host --register"), std::string::npos) << said;
}

// A camera memory name that would lead out of /dev/shm, from the environment or the host's own
// argument: the host ends with the reason before it takes its lock, and install refuses it before
// it writes the drop-in or starts a host.
TEST_F(HostWithoutService, ABadCameraNameIsRefusedBeforeAnythingIsMade) {
  ASSERT_EQ(Reap(Spawn({BRENIC_VCAM_HOST, "--register", BRENIC_VCAM_MODULE})), 0);
  const std::string reason =
      "BRENIC_VCAM_NAME is not a camera memory name (\"/\" and then 1 to 200 of A-Z a-z 0-9 . _ -, not starting "
      "with \".\")";
  void* module = ::dlopen(BRENIC_VCAM_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  const auto install = reinterpret_cast<VcamInstallFn>(::dlsym(module, "VcamInstall"));
  const auto last_error = reinterpret_cast<VcamLastErrorFn>(::dlsym(module, "VcamLastError"));
  struct Case {
    const char* what;
    const char* variable;  // the environment's value
    const char* argument;  // --name's value, or null
  } cases[] = {{"environment", "/../escape", nullptr}, {"argument", "/BrenicLiveVCam-test-fine", "/a/b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv(VcamName::kVariable, c.variable, 1);
    const std::string host = std::string(BRENIC_VCAM_HOST) + (c.argument ? std::string(" --name '") + c.argument + "'" : "");
    EXPECT_EQ(Output(host + " 2>&1; echo \"exit $?\""), "brenic-vcam-host: " + reason + "\nexit 1\n");
    EXPECT_EQ(HostLock::Holder(), 0);
    if (c.argument) continue;
    EXPECT_EQ(install(), kInvalidArg);
    char why[1024] = {};
    ASSERT_EQ(last_error(why, sizeof why), 1);
    EXPECT_EQ(std::string(why), reason);
    EXPECT_FALSE(fs::exists(dir_ / "config/pipewire")) << "no drop-in";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no host started";
  }
}

}  // namespace
}  // namespace brenic::vcam
