// The virtual camera commands against a fake target (check order, codes and messages, the writer
// made on demand, the installed cache on a fake clock) and over the real module binding with a
// stand-in module.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/commands/native_vcam_module.h"
#include "host/commands/vcam_commands.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

// The writer half, shared by the fake and the stand-in-module binding.
template <typename Base>
class FakeWriter : public Base {
 public:
  // True after EnsureWriter succeeds and until StopWriter is called.
  bool writer = false;
  bool enabled = true;
  std::string writer_error;  // not empty: EnsureWriter throws it
  // Records the order of writer calls so tests can check which ones a command made.
  Strings calls;
  // Each Raise call's keys, in order.
  std::vector<Strings> raised;

  void EnsureWriter() override {
    // The call is recorded before the throw, so a failed attempt still shows in calls.
    calls.push_back("ensure");
    if (!writer_error.empty()) throw std::runtime_error(writer_error);
    writer = true;
  }
  void SetEnabled(bool on) override {
    calls.push_back(on ? "enable" : "disable");
    // The call is recorded even without a writer, but enabled only changes once a writer exists.
    if (writer) enabled = on;
  }
  std::optional<json::object> WriterStatus() override {
    // With no writer there is no status, and the section then reads enabled false with no frames
    // entry.
    if (!writer) return std::nullopt;
    return json::object{{"enabled", enabled}, {"connected", false}, {"watching", false}, {"frames", 0}};
  }
  void StopWriter() override {
    calls.push_back("stop");
    writer = false;
  }
  void Raise(const Strings& keys) override { raised.push_back(keys); }
};

class FakeModule : public VcamTarget {
 public:
  // The module and registered paths match by default, so a default fake passes every check and the
  // commands reach the binding.
  std::optional<std::string> module = "/opt/brenic/BrenicVCam.so";
  bool supported = true;
  std::optional<std::string> registered = "/opt/brenic/BrenicVCam.so";
  // Returned by both Install and Remove: zero and positive values succeed and negative values
  // fail.
  int32_t code = 0;
  std::string binding_error;  // not empty: Install and Remove throw it
  bool installed = false;
  // Counts Installed calls so tests can see when the cached answer was used.
  int installed_asks = 0;
  // The fake clock; tests advance it by hand to step through the installed cache.
  int64_t now_ms = 1'000'000;
  Strings module_calls;

  std::optional<std::string> ModulePath() override { return module; }
  bool Supported() override { return supported; }
  std::optional<std::string> Registered() override { return registered; }
  int32_t Install() override { return Call("install"); }
  int32_t Remove() override { return Call("remove"); }
  bool Installed() override {
    ++installed_asks;
    return installed;
  }
  int64_t NowMs() override { return now_ms; }

 private:
  int32_t Call(const char* what) {
    // The call is recorded before any throw, so module_calls shows the binding was reached even
    // when it fails.
    module_calls.push_back(what);
    if (!binding_error.empty()) throw std::runtime_error(binding_error);
    return code;
  }
};

using Fake = FakeWriter<FakeModule>;

// Keeps a raw pointer into the Fake that commands owns; it stays valid only while commands lives.
struct VcamFixture {
  Fake* fake;
  VcamCommands commands;
  explicit VcamFixture(bool start_writer = false) : VcamFixture(std::make_unique<Fake>(), start_writer) {}
  // fake is taken from f before f is moved into commands, which works only because fake is
  // declared before commands; swapping them would read a moved-from pointer.
  VcamFixture(std::unique_ptr<Fake> f, bool start_writer) : fake(f.get()), commands(std::move(f), start_writer) {}

  // Empty data sends no arguments; any other text is parsed first, and a parse error throws.
  control::ApiResult Run(const std::string& type, const std::string& data = "") {
    if (data.empty()) return commands.Handle(type, nullptr);
    const json::value v = json::parse(data);
    return commands.Handle(type, &v);
  }
};

TEST(VcamCommandsTest, NothingMadeUntilSetCreatesTheWriter) {
  VcamFixture f;
  // Without start_writer, Start makes no writer.
  f.commands.Start();
  EXPECT_FALSE(f.fake->writer);
  const auto section = f.commands.Section("vcam");
  ASSERT_TRUE(section);
  EXPECT_EQ(json::serialize(*section),
            R"({"enabled":false,"connected":false,"watching":false,"name":"Brenic Live Camera"})");
  // Only the vcam section is answered.
  EXPECT_FALSE(f.commands.Section("screens"));

  // Empty data, a missing key, a string, a number and a wrongly cased key are all refused with the
  // same message, before any writer call or raise.
  for (const char* data : {"", "{}", R"({"on":"true"})", R"({"on":1})", R"({"On":true})"}) {
    const auto r = f.Run("vcamSet", data);
    EXPECT_EQ(r.Code.value_or(""), "bad_request") << data;
    EXPECT_EQ(r.Message.value_or(""), "on: true | false") << data;
  }
  EXPECT_TRUE(f.fake->calls.empty());
  EXPECT_TRUE(f.fake->raised.empty());

  // A valid set makes the writer, enables it and raises vcam; the answer is the writer status with
  // the camera name added.
  const auto on = f.Run("vcamSet", R"({"on":true})");
  ASSERT_TRUE(on.Ok);
  EXPECT_EQ(json::serialize(*on.Data),
            R"({"enabled":true,"connected":false,"watching":false,"frames":0,"name":"Brenic Live Camera"})");
  EXPECT_EQ(f.fake->calls, (Strings{"ensure", "enable"}));
  EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"vcam"}}));
  const auto off = f.Run("vcamSet", R"({"on":false})");
  EXPECT_EQ(off.Data->at("enabled"), false);

  // Stop ends by stopping the writer.
  f.commands.Stop();
  EXPECT_EQ(f.fake->calls.back(), "stop");
}

TEST(VcamCommandsTest, StartMakesTheWriterAndSwallowsItsFailure) {
  // With start_writer set, Start makes the writer at once.
  VcamFixture on(true);
  on.commands.Start();
  EXPECT_TRUE(on.fake->writer);

  VcamFixture failing(true);
  failing.fake->writer_error = "engine stopped";
  // Start catches the writer's exception, and the writer stays unmade.
  EXPECT_NO_THROW(failing.commands.Start());
  EXPECT_FALSE(failing.fake->writer);
  // A command that cannot make it fails as an internal error.
  EXPECT_THROW(failing.Run("vcamSet", R"({"on":true})"), std::runtime_error);
}

TEST(VcamCommandsTest, InstallAndRemoveCheckInOrder) {
  // An empty code means the case must succeed.
  struct Case {
    const char* what;
    std::function<void(Fake&)> setup;
    const char* install_code;  // "" = success
    const char* install_message;
    const char* remove_code;
    const char* remove_message;
  };
  // Each case fails one step further down the check order: module, then support, then
  // registration, then the binding's result. Registration only blocks install, so remove succeeds
  // there. Failed codes show as eight unsigned hex digits, so -1 reads 0xFFFFFFFF.
  const Case cases[] = {
      {"no module", [](Fake& f) { f.module.reset(); f.supported = false; f.registered.reset(); },
       "vcam_missing", "the camera module is not installed", "vcam_missing", "the camera module is not installed"},
      {"no PipeWire", [](Fake& f) { f.supported = false; f.registered.reset(); },
       "vcam_unsupported", "virtual cameras need PipeWire", "vcam_unsupported", "virtual cameras need PipeWire"},
      {"not registered", [](Fake& f) { f.registered.reset(); },
       "vcam_not_registered",
       "the camera is not registered (run /opt/brenic/brenic-vcam-host --register /opt/brenic/BrenicVCam.so)", "", ""},
      {"access denied", [](Fake& f) { f.code = static_cast<int32_t>(0x80070005u); },
       "vcam_error", "0x80070005", "vcam_error", "0x80070005"},
      {"minus one", [](Fake& f) { f.code = -1; }, "vcam_error", "0xFFFFFFFF", "vcam_error", "0xFFFFFFFF"},
      {"binding throws", [](Fake& f) { f.binding_error = "BrenicVCam.so not found"; },
       "vcam_error", "BrenicVCam.so not found", "vcam_error", "BrenicVCam.so not found"},
      {"a positive code is success", [](Fake& f) { f.code = 1; }, "", "", "", ""},
  };
  for (const auto& c : cases) {
    for (const bool install : {true, false}) {
      // Each direction gets a fresh fixture, so no calls or raises carry over between runs.
      VcamFixture f;
      c.setup(*f.fake);
      const char* code = install ? c.install_code : c.remove_code;
      const char* message = install ? c.install_message : c.remove_message;
      const auto r = f.Run(install ? "vcamInstall" : "vcamRemove");
      const std::string label = std::string(c.what) + (install ? " install" : " remove");
      // On success the binding is called exactly once and vcam is raised.
      if (*code == '\0') {
        EXPECT_TRUE(r.Ok) << label;
        EXPECT_EQ(f.fake->module_calls, (Strings{install ? "install" : "remove"})) << label;
        EXPECT_EQ(f.fake->raised, (std::vector<Strings>{{"vcam"}})) << label;
        continue;
      }
      EXPECT_FALSE(r.Ok) << label;
      EXPECT_EQ(r.Code.value_or(""), code) << label;
      EXPECT_EQ(r.Message.value_or(""), message) << label;
      EXPECT_TRUE(f.fake->raised.empty()) << label;
      EXPECT_TRUE(f.fake->calls.empty()) << label;  // no writer made after a failure
      // Only vcam_error comes from the binding itself; the earlier checks refuse before calling
      // it.
      const bool reached_binding = std::string(code) == "vcam_error";
      EXPECT_EQ(f.fake->module_calls.size(), reached_binding ? 1u : 0u) << label;
    }
  }
}

// A successful install makes the writer without enabling it, and asks Installed fresh for the
// answer.
TEST(VcamCommandsTest, InstallMakesTheWriterAndAsksFresh) {
  VcamFixture f;
  f.fake->installed = true;
  const auto r = f.Run("vcamInstall");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(f.fake->calls, (Strings{"ensure"}));
  EXPECT_EQ(r.Data->at("installed"), true);
  EXPECT_EQ(r.Data->at("name"), "Brenic Live Camera");
  EXPECT_EQ(f.fake->installed_asks, 1);

  // Removing leaves the writer; the answer is asked again at once.
  f.fake->installed = false;
  // The remove answer also asks Installed again instead of using the cached value, so the ask
  // count goes to 2.
  const auto removed = f.Run("vcamRemove");
  ASSERT_TRUE(removed.Ok);
  EXPECT_EQ(removed.Data->at("installed"), false);
  EXPECT_EQ(f.fake->installed_asks, 2);
  EXPECT_TRUE(f.fake->writer);
}

// Trace: the ask at t=1,000,000 is cached, so at +4999 ms the stale true is still answered. fresh
// asks at once and restarts the cache, so 4999 ms later the answer stays false, and at exactly
// 5000 ms it asks again.
TEST(VcamCommandsTest, InstalledAnswerIsCachedForFiveSeconds) {
  VcamFixture f;
  f.fake->installed = true;
  ASSERT_EQ(f.Run("vcam").Data->at("installed"), true);
  f.fake->installed = false;
  f.fake->now_ms += 4999;
  EXPECT_EQ(f.Run("vcam").Data->at("installed"), true);
  EXPECT_EQ(f.fake->installed_asks, 1);
  EXPECT_EQ(f.Run("vcam", R"({"fresh":true})").Data->at("installed"), false);
  EXPECT_EQ(f.fake->installed_asks, 2);
  f.fake->installed = true;
  f.fake->now_ms += 4999;
  EXPECT_EQ(f.Run("vcam").Data->at("installed"), false);
  f.fake->now_ms += 1;
  EXPECT_EQ(f.Run("vcam").Data->at("installed"), true);
  EXPECT_EQ(f.fake->installed_asks, 3);
}

TEST(VcamCommandsTest, QueryDocument) {
  // The folder is named by pid so concurrent runs do not collide; the module file is written so it
  // exists on disk.
  const auto dir = std::filesystem::temp_directory_path() / ("brenic-vcam-query-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string module = (dir / "BrenicVCam.so").string();
  std::ofstream(module) << "x";

  VcamFixture f;
  f.fake->module = module;
  f.fake->registered = module;
  // A non-boolean fresh value is not refused.
  auto r = f.Run("vcam", R"({"fresh":"yes"})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(json::serialize(*r.Data),
            R"({"enabled":false,"connected":false,"watching":false,"name":"Brenic Live Camera","dll":true,"dllPath":")" +
                module + R"(","supported":true,"registered":true,"registeredPath":")" + module +
                R"(","installed":false})");
  // Registered with a file that is gone; supported is not asked without a module.
  f.fake->registered = (dir / "gone.so").string();
  f.fake->module.reset();
  r = f.Run("vcam");
  // A registration whose file is missing reads as not registered, while its path is still
  // reported.
  EXPECT_EQ(r.Data->at("registered"), false);
  EXPECT_EQ(r.Data->at("registeredPath"), json::value((dir / "gone.so").string()));
  EXPECT_EQ(r.Data->at("dll"), false);
  EXPECT_EQ(r.Data->at("dllPath"), nullptr);
  EXPECT_EQ(r.Data->at("supported"), false);
  f.fake->registered.reset();
  // With no registration the path is null.
  EXPECT_EQ(f.Run("vcam").Data->at("registeredPath"), nullptr);
  std::filesystem::remove_all(dir);
}

#ifdef BRENIC_VCAM_CANNED_MODULE
// The real binding over the binding's stand-in module (named by BRENIC_VCAM_DLL): supported and
// registered as its environment says, install answers 0x12345678, and it has no remove export.
// "installed" asks for the camera host's lock in a runtime folder of the test's own: the test
// services' folder may hold the lock of a camera test's host running meanwhile.
class CannedModule : public ::testing::Test {
 protected:
  // These are cleared before and after each test, so every test starts from the module's defaults.
  static constexpr const char* kVariables[] = {"BRENIC_VCAM_DLL", "CANNED_SUPPORTED", "CANNED_REGISTERED",
                                               "CANNED_FAILURE"};
  void SetUp() override {
    for (const char* name : kVariables) ::unsetenv(name);
    ::setenv("BRENIC_VCAM_DLL", BRENIC_VCAM_CANNED_MODULE, 1);
    // The caller's runtime folder is saved so TearDown can put it back or unset it.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    // A pid-named folder keeps the lock lookup away from other processes' runtime folders.
    runtime_ = std::filesystem::temp_directory_path() / ("brenic-canned-runtime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime_);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(runtime_);
  }

  std::optional<std::string> saved_runtime_;
  std::filesystem::path runtime_;
};

TEST_F(CannedModule, ChecksInOrderThroughTheBinding) {
  // The module half is the real binding and only the writer half is faked, so its calls can be
  // watched.
  auto owned = std::make_unique<FakeWriter<NativeVcamModule>>();
  auto* binding = owned.get();
  VcamCommands commands(std::move(owned), false);
  auto run = [&](const char* type) { return commands.Handle(type, nullptr); };

  // With no CANNED_SUPPORTED set, the module reports no support.
  auto r = run("vcamInstall");
  EXPECT_EQ(r.Code.value_or(""), "vcam_unsupported");
  EXPECT_EQ(r.Message.value_or(""), "virtual cameras need PipeWire");
  ::setenv("CANNED_SUPPORTED", "1", 1);
  r = run("vcamInstall");
  EXPECT_EQ(r.Code.value_or(""), "vcam_not_registered");
  const std::string module = BRENIC_VCAM_CANNED_MODULE;
  // The hint names the host program in the module's own folder, followed by the module path.
  EXPECT_EQ(r.Message.value_or(""), "the camera is not registered (run " + module.substr(0, module.rfind('/')) +
                                        "/brenic-vcam-host --register " + module + ")");
  r = run("vcamRemove");  // needs no registration; the module lacks the export
  EXPECT_EQ(r.Code.value_or(""), "vcam_error");
  EXPECT_EQ(r.Message.value_or(""), "BrenicVCam.so not found");
  EXPECT_FALSE(binding->writer);

  ::setenv("CANNED_REGISTERED", BRENIC_VCAM_CANNED_MODULE, 1);
  // A failure the module explains (the camera host died) is answered with its reason.
  for (const auto& [why, message] : {std::pair<std::string, std::string>{
                                         "/gone/BrenicVCam.so: No such file or directory",
                                         "/gone/BrenicVCam.so: No such file or directory"},
                                     {"", "0x80004005"}}) {
    ::setenv("CANNED_FAILURE", why.c_str(), 1);
    r = run("vcamInstall");
    EXPECT_EQ(r.Code.value_or(""), "vcam_error") << why;
    EXPECT_EQ(r.Message.value_or(""), message) << why;
    // A failed install makes no writer.
    EXPECT_FALSE(binding->writer);
  }
  ::unsetenv("CANNED_FAILURE");
  r = run("vcamInstall");  // a positive code is success
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(binding->writer);
  EXPECT_EQ(r.Data->at("installed"), false);  // nobody holds the camera host's lock here

  const auto query = run("vcam");
  // The query reports the module path taken from BRENIC_VCAM_DLL.
  EXPECT_EQ(query.Data->at("dllPath"), BRENIC_VCAM_CANNED_MODULE);
  EXPECT_EQ(query.Data->at("supported"), true);
  EXPECT_EQ(query.Data->at("registered"), true);
}
#endif

}  // namespace
}  // namespace brenic::engine::host
