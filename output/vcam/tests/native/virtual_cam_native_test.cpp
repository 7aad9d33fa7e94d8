/*
 * Tests how the engine finds the camera module file and how it calls the module. ModuleSearch
 * builds a private folder tree in the temp directory and points the Environment's ProgramFolder at
 * its build folder. It then plants module files and changes modes or owners, so that
 * VirtualCamNative::DllPath picks one copy or refuses all of them. ModuleCalls drives the real
 * calls through BRENIC_VCAM_DLL and the canned module's variables. Its TearDown unsets three of
 * those variables after each test.
 */
#include "output/vcam/virtual_cam_native.h"
#include "platform/base/tests/beside_test_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brenic::engine::output {
namespace {

namespace fs = std::filesystem;

class ModuleSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name lets test programs running at the same time keep separate trees,
    // so one run's remove_all cannot delete another run's files.
    root_ = fs::temp_directory_path() / ("brenic-vcam-search-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "top/app/build");
    // Modes are set outright rather than left to the umask, so every folder on the walk starts
    // writable only by its owner; the ancestor test spoils exactly one of these at a time.
    Chmod(root_, 0755);
    Chmod(root_ / "top", 0755);
    Chmod(root_ / "top/app", 0755);
    Chmod(root_ / "top/app/build", 0755);
    env_.ProgramFolder = (root_ / "top/app/build").string();
    // The effective uid is the owner of everything planted here, so the search's ownership checks
    // see this tree as the user's own.
    env_.Uid = ::geteuid();
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); }
  // The file's content is never loaded, only found; 0644 makes it writable by its owner alone.
  fs::path Plant(const fs::path& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "module";
    Chmod(path, 0644);
    return path;
  }
  // "none" stands in for an empty optional so each case can compare plain strings.
  std::string Found() { return VirtualCamNative::DllPath(env_).value_or("none"); }

  fs::path root_;
  VirtualCamNative::Environment env_;
};

TEST_F(ModuleSearch, EnvironmentThenProgramFolderThenItsVcamFolder) {
  const fs::path here = Plant("top/app/build/BrenicVCam.so");
  const fs::path sub = Plant("top/app/build/vcam/BrenicVCam.so");
  const fs::path chosen = Plant("elsewhere/custom.so");
  struct Case {
    const char* Name;
    std::optional<std::string> Env;
    std::string Want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, here},
      {"empty", std::string(), here},
      {"missing", (root_ / "nothing.so").string(), here},
      {"a folder", root_.string(), here},
      {"a file", chosen.string(), chosen},
  };
  // Only an existing file in the variable wins; unset, empty, a missing path and a folder all fall
  // back to the program folder's copy.
  for (const Case& c : cases) {
    env_.DllEnv = c.Env;
    EXPECT_EQ(Found(), c.Want) << c.Name;
  }
  // The variable is cleared first, so the last case's file cannot hide the fallback to the vcam
  // subfolder.
  env_.DllEnv.reset();
  fs::remove(here);
  EXPECT_EQ(Found(), sub.string());
}

TEST_F(ModuleSearch, AnAncestorsBinVcamFolderIsTakenOnlyWhenNobodyElseCouldWriteIt) {
  // Nothing is planted yet, so the search must find nothing at all.
  EXPECT_EQ(Found(), "none");
  const fs::path found = Plant("top/bin/vcam/BrenicVCam.so");  // the grandparent's bin/vcam
  Chmod(root_ / "top/bin", 0755);
  Chmod(root_ / "top/bin/vcam", 0755);
  // The walk goes up from top/app/build past app to top, and top's bin/vcam holds the copy.
  EXPECT_EQ(Found(), found.string());

  struct Case {
    const char* Name;
    std::function<void()> Spoil, Mend;
  };
  const fs::path top = root_ / "top";
  const Case cases[] = {
      {"the walked folder is 0777", [&] { Chmod(top, 0777); }, [&] { Chmod(top, 0755); }},
      {"a folder on the way is group-writable", [&] { Chmod(top / "bin/vcam", 0775); },
       [&] { Chmod(top / "bin/vcam", 0755); }},
      {"the file is world-writable", [&] { Chmod(found, 0666); }, [&] { Chmod(found, 0644); }},
      {"the walked folder belongs to another user", [&] { ASSERT_EQ(::chown(top.c_str(), 65534, -1), 0); },
       [&] { ASSERT_EQ(::chown(top.c_str(), ::geteuid(), -1), 0); }},
  };
  // Each case spoils one condition and mends it before the next, so only one thing is wrong at a
  // time. An ASSERT inside a lambda returns only from that lambda.
  for (const Case& c : cases) {
    c.Spoil();
    EXPECT_EQ(Found(), "none") << c.Name;
    c.Mend();
  }
  // A planted copy below a trusted one higher up: the walk goes on upward to it.
  const fs::path higher = Plant("bin/vcam/BrenicVCam.so");
  Chmod(root_ / "bin", 0755);
  Chmod(root_ / "bin/vcam", 0755);
  // With top world-writable its bin/vcam is passed over, and the walk goes on to root_/bin/vcam.
  Chmod(top, 0777);
  EXPECT_EQ(Found(), higher.string());
}

class ModuleCalls : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("BRENIC_VCAM_DLL");
    ::unsetenv("CANNED_SUPPORTED");
    ::unsetenv("CANNED_REGISTERED");
  }
};

// Each bad module must give false rather than an exception: a module answering 0, a non-ELF file,
// and a real library lacking the export.
TEST_F(ModuleCalls, SupportedIsFalseForEveryFailureAndNeverThrows) {
  const fs::path junk = fs::temp_directory_path() / ("brenic-vcam-junk-" + std::to_string(::getpid()) + ".so");
  std::ofstream(junk) << "not an ELF file";
  struct Case {
    const char* Name;
    std::string Module;
    const char* Answer;
    bool Want;
  };
  const Case cases[] = {
      {"a module answering 1", BRENIC_VCAM_CANNED_MODULE, "1", true},
      {"a module answering 0", BRENIC_VCAM_CANNED_MODULE, "0", false},
      {"not an ELF file", junk.string(), "1", false},
      {"a library without the export", "/lib/x86_64-linux-gnu/libm.so.6", "1", false},
  };
  for (const Case& c : cases) {
    ::setenv("BRENIC_VCAM_DLL", c.Module.c_str(), 1);
    ::setenv("CANNED_SUPPORTED", c.Answer, 1);
    EXPECT_EQ(VirtualCamNative::Supported(), c.Want) << c.Name;
  }
  ::setenv("BRENIC_VCAM_DLL", junk.c_str(), 1);
  // Install on the same junk file throws instead, unlike Supported.
  EXPECT_THROW(VirtualCamNative::Install(), VcamModuleError);
  fs::remove(junk);
}

TEST_F(ModuleCalls, RegisteredPassesTextAndInstallAndRemovePassCodesOrThrowNotFound) {
  ::setenv("BRENIC_VCAM_DLL", BRENIC_VCAM_CANNED_MODULE, 1);
  // CANNED_REGISTERED is unset here, so the canned module returns 0, which reads as not
  // registered.
  EXPECT_EQ(VirtualCamNative::Registered(), std::nullopt);
  ::setenv("CANNED_REGISTERED", "/opt/Brenic Live/bin/vcam/BrenicVCam.so", 1);
  EXPECT_EQ(VirtualCamNative::Registered(), "/opt/Brenic Live/bin/vcam/BrenicVCam.so");
  EXPECT_EQ(VirtualCamNative::Install(), 0x12345678);
  try {
    VirtualCamNative::Remove();  // the canned module has no VcamRemove
    ADD_FAILURE() << "no throw";
  } catch (const VcamModuleError& e) {
    EXPECT_TRUE(e.NotFound());
    // The error text names the module file, even though it is the export that is missing.
    EXPECT_STREQ(e.what(), "BrenicVCam.so not found");
  }
}

}  // namespace
}  // namespace brenic::engine::output
