// The built BrenicVCam.so through dlopen, as the host and the engine use it: class object,
// activation, unloading and the registration record.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/tests/beside_test_program.h"
#include "vcam-module/vcam_abi.h"

namespace brenic::vcam {
namespace {

class Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every symbol at load time, so an unresolved reference fails here, with
    // dlerror telling why.
    handle_ = ::dlopen(BRENIC_VCAM_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  template <typename Fn>
  static Fn Bind(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }
  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    // The folder name includes the process id, so test programs running side by side do not share
    // a record.
    config_ = std::filesystem::temp_directory_path() / ("brenic-vcam-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(config_);
    std::filesystem::create_directories(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    // Restores the owner's rights first, so remove_all can enter and delete the folder whatever a
    // test left in it.
    std::filesystem::permissions(config_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(config_);
  }
  IClassFactory* Factory() {
    void* out = nullptr;
    EXPECT_EQ(Bind<DllGetClassObjectFn>("DllGetClassObject")(&kClsidCamera, &kIidClassFactory, &out), kOk);
    return static_cast<IClassFactory*>(out);
  }
  std::filesystem::path RecordPath() const {
    return config_ / "Brenic Live" / "vcam" / (std::string(kClsidCameraText) + ".conf");
  }

  static inline void* handle_ = nullptr;
  std::filesystem::path config_;
};

TEST_F(Module, ExportsExactlyItsNineEntries) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
                           "VcamInstall", "VcamRemove", "VcamRegistered", "VcamSupported", "VcamLastError"}) {
    EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  }
  // Internal code stays hidden: nothing of it can clash with the host's own symbols.
  EXPECT_EQ(::dlsym(handle_, "_ZN6brenic4vcam6module12ModuleCounts8objects_E"), nullptr);
}

TEST_F(Module, ClassObjectAndFactoryAnswerTheDesignedCodes) {
  const auto get = Bind<DllGetClassObjectFn>("DllGetClassObject");
  const auto can_unload = Bind<DllCanUnloadNowFn>("DllCanUnloadNow");
  const Guid other{{1, 2, 3}};
  // out starts non-null, so the test can check that a refused call clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(&other, &kIidClassFactory, &out), kClassNotAvailable);
  EXPECT_EQ(out, nullptr);
  // A null out pointer is refused with kPointer.
  EXPECT_EQ(get(&kClsidCamera, &kIidClassFactory, nullptr), kPointer);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(&kClsidCamera, &kIidActivate, &out), kNoInterface);
  EXPECT_EQ(out, nullptr);

  IClassFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  struct Case {
    const char* Name;
    bool Outer;
    Guid Iid;
    int32_t Result;
  };
  const Case cases[] = {
      {"a media source is no activation object", false, kIidMediaSource, kNoInterface},
      {"aggregation", true, kIidActivate, kNoAggregation},
      {"the activation object", false, kIidActivate, kOk},
      {"its unknown face", false, kIidUnknown, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    void* made = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(c.Outer ? factory : nullptr, c.Iid, &made), c.Result);
    EXPECT_EQ(made == nullptr, c.Result != kOk);
    // While a made object is alive, the module cannot unload. A refused creation must leave no
    // object, so the module can unload at once.
    EXPECT_EQ(can_unload(), c.Result == kOk ? kFalse : kOk) << "an object not handed out must be gone";
    if (made) static_cast<IUnknown*>(made)->Release();
    EXPECT_EQ(can_unload(), kOk);
  }
  // LockServer(1) keeps the module loaded with no object alive, until LockServer(0) undoes it.
  EXPECT_EQ(factory->LockServer(1), kOk);
  EXPECT_EQ(can_unload(), kFalse);
  EXPECT_EQ(factory->LockServer(0), kOk);
  EXPECT_EQ(can_unload(), kOk);
}

TEST_F(Module, AnActivationObjectKeepsOneSourceUntilDetachedOrShutDown) {
  const auto can_unload = Bind<DllCanUnloadNowFn>("DllCanUnloadNow");
  void* made = nullptr;
  ASSERT_EQ(Factory()->CreateInstance(nullptr, kIidActivate, &made), kOk);
  auto* activate = static_cast<IActivate*>(made);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  EXPECT_EQ(activate->ActivateObject(kIidMediaSource, nullptr), kPointer);
  ASSERT_EQ(activate->ActivateObject(kIidMediaSource, &first), kOk);
  ASSERT_EQ(activate->ActivateObject(kIidMediaSource, &second), kOk);
  // The activation object hands out the same source until DetachObject. After that, a new source
  // is made.
  EXPECT_EQ(first, second);
  EXPECT_EQ(activate->DetachObject(), kOk);
  ASSERT_EQ(activate->ActivateObject(kIidMediaSource, &third), kOk);
  EXPECT_NE(third, first);
  // A detached source was not shut down: its caller still uses it.
  uint32_t characteristics = 0;
  EXPECT_EQ(static_cast<IMediaSource*>(first)->GetCharacteristics(&characteristics), kOk);
  EXPECT_EQ(activate->ShutdownObject(), kOk);
  // ShutdownObject shuts down only the source it holds now, here third.
  EXPECT_EQ(static_cast<IMediaSource*>(third)->GetCharacteristics(&characteristics), kShutdown);
  static_cast<IMediaSource*>(first)->Shutdown();
  for (void* p : {first, second, third}) static_cast<IUnknown*>(p)->Release();
  // The activation object is still alive, so the module cannot unload until it is released.
  EXPECT_EQ(can_unload(), kFalse);
  activate->Release();
  EXPECT_EQ(can_unload(), kOk);
}

TEST_F(Module, RegistrationRecordsTheModuleAndReadsItBack) {
  const auto registered = Bind<VcamRegisteredFn>("VcamRegistered");
  const auto reg = Bind<DllRegisterServerFn>("DllRegisterServer");
  const auto unreg = Bind<DllUnregisterServerFn>("DllUnregisterServer");
  char buffer[4096];
  EXPECT_EQ(registered(buffer, sizeof buffer), 0);
  EXPECT_EQ(unreg(), kOk) << "nothing registered is no failure";

  ASSERT_EQ(reg(), kOk);
  // The record holds the module's canonical path, so the test compares against that and not the
  // name it loaded.
  const std::string self = std::filesystem::canonical(BRENIC_VCAM_MODULE).string();
  std::ifstream record(RecordPath());
  std::stringstream text;
  text << record.rdbuf();
  EXPECT_EQ(text.str(), "name=Brenic Live Camera\nmodule=" + self + "\nthreading=Both\n");
  struct stat st {};
  ASSERT_EQ(::stat(RecordPath().parent_path().c_str(), &st), 0);
  // MakeFolders made the record's folder with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(registered(buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer), self);
  // A 10-byte buffer gets 9 characters and the terminator. The result still says a record exists.
  ASSERT_EQ(registered(buffer, 10), 1);
  EXPECT_EQ(std::string(buffer), self.substr(0, 9));
  // With no buffer at all, the call still reports that a record exists.
  EXPECT_EQ(registered(nullptr, 0), 1);

  EXPECT_EQ(unreg(), kOk);
  // Deleting when no record exists also succeeds.
  EXPECT_EQ(unreg(), kOk);
  EXPECT_EQ(registered(buffer, sizeof buffer), 0);
}

TEST_F(Module, ARecordThatCannotBeWrittenIsAnErrorAndLeavesNoFile) {
  // A plain file where the record's folder belongs: ENOTDIR (mode bits cannot stop root).
  std::ofstream(config_ / "Brenic Live") << "x";
  EXPECT_EQ(Bind<DllRegisterServerFn>("DllRegisterServer")(), ErrnoResult(ENOTDIR));
  // No record file is left behind, so VcamRegistered then reports that none exists.
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  char buffer[64];
  EXPECT_EQ(Bind<VcamRegisteredFn>("VcamRegistered")(buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace brenic::vcam
