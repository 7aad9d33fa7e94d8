/*
 * Tests the GL layer on a headless share group that is built fresh for each test. Covered are the
 * main context's initial state, creation errors that name the failing GL call, framebuffers tied
 * to the context that made them, staging readback across contexts, the keyed lock, main-context
 * hand-off between threads, and the loader. Steps that involve another context run on short-lived
 * threads holding their own contexts, mostly through OnNewContext and ReadWhenDone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/thread.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/gpu_error.h"
#include "platform/gl/keyed_lock.h"
#include "platform/gl/staging_buffer.h"
#include "platform/gl/tests/gl_test_env.h"

namespace brenic::platform::gl {
namespace {

class GlLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { group_ = ShareGroup::Create(testing::HeadlessDisplay()); }
  // Releases whatever context this thread holds before the group is disposed; MainContextHandOff,
  // for one, ends with main current here.
  void TearDown() override {
    GpuContext::ReleaseCurrent();
    group_->Dispose();
  }
  std::unique_ptr<ShareGroup> group_;
};

TEST_F(GlLayerTest, MainContextIsCurrentAndSetUp) {
  ASSERT_TRUE(group_->Main()->IsCurrent());
  // Expected state: upper-left clip origin, byte alignment for both packing and unpacking, and a
  // nonzero bound vertex array that is the context's EmptyVao.
  GLint clip_origin = 0, pack = 0, unpack = 0, vao = 0;
  glGetIntegerv(GL_CLIP_ORIGIN, &clip_origin);
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  EXPECT_EQ(clip_origin, GL_UPPER_LEFT);
  EXPECT_EQ(pack, 1);
  EXPECT_EQ(unpack, 1);
  EXPECT_NE(vao, 0);
  EXPECT_EQ(GLuint(vao), group_->Main()->EmptyVao());
}

TEST_F(GlLayerTest, CreationErrorsThrowNamingTheCall) {
  struct Case { const char* what; std::function<void()> make; const char* call; };
  // Each case must throw a GpuError whose message contains the named call. Returning normally
  // records a failure, and any other exception escapes the test.
  const std::vector<Case> cases = {
      {"zero width", [] { GlTexture(GL_RGBA8, 0, 16); }, "glTextureStorage2D"},
      {"above max", [] { GlTexture(GL_RGBA8, 16385, 16); }, "glTextureStorage2D"},
      {"bad format", [] { GlTexture(GL_RGB9_E5 + 1000, 4, 4); }, "glTextureStorage2D"},
      {"depth as colour", [] {
         // A depth texture attached as a colour target passes texture creation and fails the
         // framebuffer completeness check instead.
         GlTexture depth(GL_DEPTH_COMPONENT24, 4, 4);
         GlFramebuffer fbo(depth);
       }, "glCheckNamedFramebufferStatus"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.what << ": no throw";
    } catch (const GpuError& e) {
      EXPECT_NE(std::string(e.what()).find(c.call), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST_F(GlLayerTest, FramebufferRefusesAForeignContext) {
  GlTexture target(GL_RGBA8, 4, 4);
  GlFramebuffer fbo(target);
  // Bind succeeds on the creating main context and throws on a new context of the same group,
  // because framebuffer objects are not shared between contexts.
  EXPECT_NO_THROW(fbo.Bind());
  EXPECT_THROW(testing::OnNewContext(*group_, [&] { fbo.Bind(); }), GpuError);
}

TEST_F(GlLayerTest, FramebufferRefusesTheContextThatReplacedItsDeadOwner) {
  GlTexture target(GL_RGBA8, 4, 4);
  // fbo lives on the test thread so that it outlives the context that filled it.
  GlFramebuffer fbo;
  auto maker = group_->CreateContext("maker");
  std::thread([&] {
    maker->MakeCurrent();
    fbo = GlFramebuffer(target);
    maker->Release();
  }).join();
  const GpuContext* dead = maker.get();
  maker.reset();  // the owner's end frees its framebuffer names
  // The allocator tends to hand the next context the dead one's address.
  auto successor = group_->CreateContext("successor");
  // same_address only feeds the failure message; the successor must be refused either way.
  const bool same_address = successor.get() == dead;
  std::exception_ptr failure;
  std::thread([&] {
    successor->MakeCurrent();
    try {
      fbo.Bind();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  EXPECT_TRUE(failure) << "bound a freed framebuffer name; successor at the dead owner's address: " << same_address;
}

TEST_F(GlLayerTest, StagingBufferReadsBackEveryFormatTopRowFirst) {
  struct Case { GLenum internal; GLenum format; int w, h; };
  const Case cases[] = {
      {GL_R8, GL_RED, 7, 5},   // odd width: alignment 1 on both sides
      {GL_RG8, GL_RG, 3, 1},   // Cb, Cr interleaved
      {GL_RGBA8, GL_BGRA, 3, 2},
  };
  for (const auto& c : cases) {
    const int bpp = BytesPerPixel(c.format);
    // Worked sizes: R8 7 × 5 is 35 bytes, RG8 3 × 1 is 6, and BGRA 3 × 2 is 24. Each byte is i × 7
    // + 1 truncated to 8 bits.
    std::vector<uint8_t> pixels(static_cast<size_t>(c.w * c.h * bpp));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
    GlTexture texture(c.internal, c.w, c.h);
    texture.Upload(c.format, pixels.data());
    // Three spare bytes check that a read sized to the image rather than to the buffer still
    // returns Ok.
    StagingBuffer staging(pixels.size() + 3);
    staging.CopyFrom(texture, c.format, c.w, c.h);
    std::vector<uint8_t> out(pixels.size());
    // Read on another thread's context, as the outputs do.
    testing::OnNewContext(*group_, [&] {
      ASSERT_EQ(testing::ReadWhenDone(staging, out.data(), static_cast<size_t>(c.w * bpp), static_cast<size_t>(c.h)),
                StagingBuffer::ReadResult::Ok);
    });
    // Comparing whole vectors checks both tight rows and top-row-first order.
    EXPECT_EQ(out, pixels) << c.w << "x" << c.h << " format " << c.format;
  }
}

TEST_F(GlLayerTest, StagingBufferRefusesOversizedReadsAndCopies) {
  StagingBuffer staging(16);
  std::vector<uint8_t> out(64);
  // With 16 bytes, 4 rows of 4 fit, but nothing was copied, so the result is Empty. 4 rows of 5
  // need 20 and throw, and a 4 × 4 RGBA copy needs 64 and throws.
  EXPECT_EQ(staging.TryRead(out.data(), 4, 4, 0), StagingBuffer::ReadResult::Empty);
  EXPECT_THROW(staging.TryRead(out.data(), 5, 4, 0), std::invalid_argument);
  GlTexture texture(GL_RGBA8, 4, 4);
  EXPECT_THROW(staging.CopyFrom(texture, GL_RGBA, 4, 4), std::invalid_argument);
}

TEST_F(GlLayerTest, KeyedLockTable) {
  KeyedLock lock;
  // Acquire succeeds only while the lock is free under the given key. The lock starts free under
  // key 0, and Release(k) frees it under k.
  EXPECT_EQ(lock.Acquire(1, 0), KeyedLock::kTimeout) << "wrong key, try";
  EXPECT_EQ(lock.Acquire(1, 200), KeyedLock::kTimeout) << "wrong key, bounded wait";
  ASSERT_EQ(lock.Acquire(0, 0), KeyedLock::kOk) << "free with key 0";
  EXPECT_EQ(lock.Acquire(0, 0), KeyedLock::kTimeout) << "held";
  lock.Release(1);
  // A waiter for key 1 on another thread is woken by Release(1) on this one.
  EXPECT_EQ(lock.Acquire(0, 0), KeyedLock::kTimeout);
  // Hand-off: the waiter blocks for key 0 until this thread calls Release(0). It then releases
  // with key 1 for the final Acquire(1) here.
  ASSERT_EQ(lock.Acquire(1, 0), KeyedLock::kOk);
  uint32_t waiter_result = 99;
  auto context = group_->CreateContext("waiter");
  std::thread waiter([&] {
    context->MakeCurrent();
    waiter_result = lock.Acquire(0, 10'000);
    if (waiter_result == KeyedLock::kOk) lock.Release(1);
  });
  lock.Release(0);
  waiter.join();
  EXPECT_EQ(waiter_result, KeyedLock::kOk);
  EXPECT_EQ(lock.Acquire(1, 10'000), KeyedLock::kOk);
  lock.Release(0);
  // Without a current context there is nothing to wait on.
  std::thread([&] { EXPECT_EQ(lock.Acquire(0, 0), KeyedLock::kFailed); }).join();
}

TEST_F(GlLayerTest, MainContextHandOff) {
  auto main = group_->Main();
  main->Release();
  Event taken, release;
  std::string error_while_held;
  Thread b("render-clock", [&] {
    main->MakeCurrent();
    taken.Set();
    release.Wait();
    // Ends without releasing: the thread guard must give the context back.
  });
  taken.Wait();
  // While b holds main, MakeCurrent here must throw a GpuError whose message names b's thread.
  try {
    main->MakeCurrent();
  } catch (const GpuError& e) {
    error_while_held = e.what();
  }
  EXPECT_NE(error_while_held.find("render-clock"), std::string::npos) << error_while_held;
  release.Set();
  ASSERT_TRUE(b.Join());
  EXPECT_NO_THROW(main->MakeCurrent());
  EXPECT_TRUE(main->IsCurrent());
  // Disposing twice must not throw, and TearDown disposes once more.
  group_->Dispose();
  group_->Dispose();
}

TEST_F(GlLayerTest, LoaderRunsJobsAndRethrowsTheirErrors) {
  auto name = group_->Loader().Run([] {
    GlTexture* t = new GlTexture(GL_RGBA8, 2, 2);
    const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    t->Upload(GL_RGBA, px);
    return t;
  }).get();
  // The loader hands back a raw pointer, which the test adopts into a unique_ptr.
  std::unique_ptr<GlTexture> texture(name);
  StagingBuffer staging(16);
  staging.CopyFrom(*texture, GL_RGBA, 2, 2);
  uint8_t out[16] = {};
  // Rows are 2 pixels × 4 bytes. out[0] is the first pixel's red and out[13] the last pixel's
  // green.
  ASSERT_EQ(testing::ReadWhenDone(staging, out, 8, 2), StagingBuffer::ReadResult::Ok);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[13], 255);
  auto failing = group_->Loader().Run([]() -> int { throw std::runtime_error("job failed"); });
  // The job's exception comes back through the future's get.
  EXPECT_THROW(failing.get(), std::runtime_error);
  // Posted from the loader itself: runs inline instead of deadlocking.
  auto nested = group_->Loader().Run([this] { return group_->Loader().Run([] { return 7; }).get(); });
  EXPECT_EQ(nested.get(), 7);
}

TEST_F(GlLayerTest, TextureDestroyedOnAThreadWithoutContextGoesToTheLoader) {
  auto texture = std::make_unique<GlTexture>(GL_RGBA8, 2, 2);
  const GLuint name = texture->Name();
  // The reset runs on a thread that has no current context.
  std::thread([&] { texture.reset(); }).join();
  group_->Loader().Run([] {}).get();  // the delete is queued before this job
  EXPECT_FALSE(glIsTexture(name));
}

}  // namespace
}  // namespace brenic::platform::gl
