// What every test program gets before its own code runs (test_private_user): private home folders
// and a camera memory name that is not the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

// Read by a dynamic initialiser of default priority, as any static of a test program would.
const std::string home_at_start = std::getenv("HOME") ? std::getenv("HOME") : "";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(PrivateUserTest, HomeFoldersAndCameraAreTheProgramsOwnFromTheStart) {
  const std::string home = Env("HOME");
  EXPECT_EQ(home_at_start, home) << "set before the program's own initialisers";
  EXPECT_NE(home.find("/brenic-test-home-"), std::string::npos) << home;
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_DATA_HOME", "/data"},
                                     std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_STATE_HOME", "/state"}}) {
    EXPECT_EQ(Env(name), home + folder) << name;
  }
  const std::string camera = Env("BRENIC_VCAM_NAME");
  EXPECT_FALSE(camera.empty());
  EXPECT_NE(camera, "/BrenicLiveVCam-" + std::to_string(::geteuid()));
}

// A forked child that ends through exit() runs the exit handlers too: the folder stays its
// parent's.
TEST(PrivateUserTest, AForkedChildThatExitsLeavesTheFolder) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  struct stat st {};
  EXPECT_EQ(::stat(Env("HOME").c_str(), &st), 0);
}

}  // namespace
