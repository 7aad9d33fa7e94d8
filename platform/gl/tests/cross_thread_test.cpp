// Hand-offs between contexts of one group, repeated enough to catch a missing fence or flush:
// every byte must match and no frame may be stale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/keyed_lock.h"
#include "platform/gl/staging_buffer.h"
#include "platform/gl/tests/gl_test_env.h"

namespace brenic::platform::gl {
namespace {

constexpr int kRounds = 1000;
constexpr int kSide = 4;
// One 4 × 4 RGBA8 frame is 64 bytes.
constexpr size_t kBytes = kSide * kSide * 4;

// Byte i of round r is (r × 31 + i) mod 256. Consecutive rounds therefore differ in every byte
// (round 0 starts at 0, round 1 at 31), so a stale frame can never compare equal.
std::vector<uint8_t> Frame(int round) {
  std::vector<uint8_t> px(kBytes);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(round * 31 + static_cast<int>(i));
  return px;
}

// Reads level 0 through the current context into client memory, so no pixel-pack buffer may be
// bound.
std::vector<uint8_t> ReadTexture(const GlTexture& texture) {
  std::vector<uint8_t> px(kBytes);
  glGetTextureImage(texture.Name(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(px.size()), px.data());
  return px;
}

class CrossThreadTest : public ::testing::TestWithParam<DisplayKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DisplayKind::X11) {
      const char* display = std::getenv("DISPLAY");
      // Skipping here leaves group_ null, which is why TearDown checks it.
      if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
      group_ = ShareGroup::Create(EglDisplay::OpenX11());
    } else {
      group_ = ShareGroup::Create(testing::HeadlessDisplay());
    }
  }
  void TearDown() override {
    if (group_) group_->Dispose();
  }
  std::unique_ptr<ShareGroup> group_;
};

TEST_P(CrossThreadTest, LoaderTexturesAreCompleteForTheRenderContext) {
  int mismatches = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each texture is made and filled on the loader's context and read on the test thread's.
    // Mismatches are counted rather than asserted, so every round runs.
    auto texture = group_->Loader().Run([round] {
      auto t = std::make_unique<GlTexture>(GL_RGBA8, kSide, kSide);
      t->Upload(GL_RGBA, Frame(round).data());
      return t;
    }).get();
    mismatches += ReadTexture(*texture) != Frame(round);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_P(CrossThreadTest, UploadUnderKeyedLockNeverShowsAStaleFrame) {
  GlTexture shared(GL_RGBA8, kSide, kSide);
  // glFinish completes the texture's creation before the upload thread's context starts using it.
  glFinish();
  KeyedLock lock;
  auto context = group_->CreateContext("upload-test");
  // Key 0 admits the upload thread and key 1 the reader. Each side releases with the other's key,
  // so uploads and reads strictly alternate.
  std::thread upload([&] {
    context->MakeCurrent();
    for (int round = 0; round < kRounds; ++round) {
      if (lock.Acquire(0, 10'000) != KeyedLock::kOk) return;
      shared.Upload(GL_RGBA, Frame(round).data());
      lock.Release(1);
    }
  });
  int mismatches = 0, rounds = 0;
  // rounds counts completed reads. A failed Acquire ends the loop and leaves rounds below kRounds.
  for (; rounds < kRounds; ++rounds) {
    if (lock.Acquire(1, 10'000) != KeyedLock::kOk) break;
    mismatches += ReadTexture(shared) != Frame(rounds);
    lock.Release(0);
  }
  upload.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(mismatches, 0);
}

TEST_P(CrossThreadTest, WriterReadsEveryCopyOnItsOwnContext) {
  GlTexture frame(GL_RGBA8, kSide, kSide);
  StagingBuffer staging(kBytes);
  Event copied(false, true), read(false, true);
  auto context = group_->CreateContext("writer-test");
  int mismatches = 0, empty = 0;
  // copied and read alternate, so each copy is read exactly once, on the writer's own context,
  // before the next upload overwrites the texture.
  std::thread writer([&] {
    context->MakeCurrent();
    std::vector<uint8_t> out(kBytes);
    for (int round = 0; round < kRounds; ++round) {
      copied.Wait();
      // ReadWhenDone returns only Ok or Empty, so empty counts reads that found no copy.
      if (testing::ReadWhenDone(staging, out.data(), kSide * 4, kSide) != StagingBuffer::ReadResult::Ok) ++empty;
      mismatches += out != Frame(round);
      read.Set();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    frame.Upload(GL_RGBA, Frame(round).data());
    staging.CopyFrom(frame, GL_RGBA, kSide, kSide);
    copied.Set();
    read.Wait();
  }
  writer.join();
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Displays, CrossThreadTest, ::testing::Values(DisplayKind::Headless, DisplayKind::X11),
                         [](const auto& info) { return info.param == DisplayKind::X11 ? "X11" : "Headless"; });

}  // namespace
}  // namespace brenic::platform::gl
