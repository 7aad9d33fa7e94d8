#include "output/encoder/ffmpeg_locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/encoder/tests/temp_dir.h"

namespace brenic::engine::output::ffmpeg {
namespace {

class FfmpegLocatorTest : public ::testing::Test {
 protected:
  // root/a/b/app is the program's folder.
  LocatorEnvironment Env() const {
    LocatorEnvironment env;
    env.exe_dir = app_;
    env.uid = geteuid();
    return env;
  }
  std::string Exe(const std::string& rel) const { return tmp_.Write(rel, "#!/bin/sh\n", 0755); }
  std::optional<std::string> Find(const std::optional<std::string>& configured, const LocatorEnvironment& env) {
    return FfmpegLocator::Find(configured, env);
  }

  TempDir tmp_;
  std::string app_ = tmp_.Mkdir("a/b/app");
};

TEST_F(FfmpegLocatorTest, ConfiguredThenEnvironmentThenBesideTheProgram) {
  LocatorEnvironment env = Env();
  EXPECT_EQ(Find(std::nullopt, env), std::nullopt);

  const std::string plain = Exe("a/b/app/ffmpeg/ffmpeg");
  EXPECT_EQ(Find(tmp_ / "missing", env), plain);  // configured path missing -> next
  env.ffmpeg_env = "";
  EXPECT_EQ(Find(std::nullopt, env), plain);  // empty variable skipped

  const std::string from_env = Exe("elsewhere/ffmpeg");
  env.ffmpeg_env = from_env;
  EXPECT_EQ(Find(std::nullopt, env), from_env);
  const std::string configured = Exe("configured/ffmpeg");
  EXPECT_EQ(Find(configured, env), configured);
  EXPECT_EQ(Find("", env), from_env);

  const std::string not_exec = tmp_.Write("noexec/ffmpeg", "x", 0644);
  EXPECT_EQ(Find(not_exec, env), from_env);  // not executable -> skipped
}

TEST_F(FfmpegLocatorTest, BundledFolderBeatsAFileNamedLikeIt) {
  // <app>/ffmpeg is a folder holding the executable: candidate 3 wins, candidate 4 is a folder.
  const std::string nested = Exe("a/b/app/ffmpeg/ffmpeg");
  EXPECT_EQ(Find(std::nullopt, Env()), nested);
  EXPECT_EQ(FfmpegLocator::FfprobeFor(nested), std::nullopt);
  const std::string probe = Exe("a/b/app/ffmpeg/ffprobe");
  EXPECT_EQ(FfmpegLocator::FfprobeFor(nested), probe);
}

TEST_F(FfmpegLocatorTest, DevelopmentWalkPicksSubfoldersInByteOrder) {
  Exe("a/third_party/ffmpeg-dev/x/b/bin/ffmpeg");
  const std::string a = Exe("a/third_party/ffmpeg-dev/x/a/bin/ffmpeg");
  EXPECT_EQ(Find(std::nullopt, Env()), a);
  const std::string product = Exe("a/third_party/ffmpeg-product/bin/ffmpeg");
  EXPECT_EQ(Find(std::nullopt, Env()), product);
}

TEST_F(FfmpegLocatorTest, EmptyDevelopmentFolderEndsTheWalkAtPath) {
  tmp_.Mkdir("a/b/third_party/ffmpeg-dev/x");
  Exe("a/third_party/ffmpeg-product/bin/ffmpeg");  // above the empty layout: never reached
  LocatorEnvironment env = Env();
  EXPECT_EQ(Find(std::nullopt, env), std::nullopt);
  const std::string on_path = Exe("bin/ffmpeg");
  env.path = "relative/bin::" + tmp_.Path() + "/none:" + tmp_.Path() + "/bin";
  EXPECT_EQ(Find(std::nullopt, env), on_path);
}

TEST_F(FfmpegLocatorTest, DevelopmentLayoutsOthersCanWriteAreSkipped) {
  const std::string upper = Exe("third_party/ffmpeg-product/bin/ffmpeg");
  const std::string planted = Exe("a/b/third_party/ffmpeg-product/bin/ffmpeg");
  const std::string b = tmp_ / "a/b";
  EXPECT_EQ(Find(std::nullopt, Env()), planted);

  const std::pair<std::string, mode_t> cases[] = {
      {b, 0775},                                               // D group-writable: skip D, walk on
      {b, 01777},                                              // D world-writable (a temp folder)
      {b + "/third_party/ffmpeg-product/bin", 0757},           // a folder on the way
      {planted, 0777},                                         // the candidate itself
  };
  for (const auto& [path, mode] : cases) {
    chmod(path.c_str(), mode);
    const auto found = Find(std::nullopt, Env());
    // An untrusted D lets the walk go on to the upper layout; an untrusted candidate under a
    // trusted D ends the walk without a result.
    if (path == b) {
      EXPECT_EQ(found, upper) << path;
    } else {
      EXPECT_EQ(found, std::nullopt) << path;
    }
    chmod(path.c_str(), 0755);
  }
  EXPECT_EQ(Find(std::nullopt, Env()), planted);

  LocatorEnvironment stranger = Env();
  stranger.uid = geteuid() + 12345;  // files owned by someone else (unless that is root)
  if (geteuid() != 0) {
    EXPECT_EQ(Find(std::nullopt, stranger), std::nullopt);
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
