/*
 * Tests TextWorker's SwapIn, which uploads a finished picture into the caller's texture on the GL
 * context's thread. Each Draw call returns a generation number, one more than the last.
 * SwapInWhenReady polls SwapIn for that generation for up to 60 seconds. The ticker texture is
 * resized to each picture's width, while the title texture keeps its object and size, and the part
 * past the drawn width is cleared.
 */
#include "render/text_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

// Swaps in the target's picture for the request, waiting generously for the worker.
std::optional<TextReady> SwapInWhenReady(TextWorker& worker, TextTarget target, platform::gl::GlTexture& texture,
                                         uint64_t generation) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // SwapIn gives nothing until the picture for this generation is ready, so the loop retries
    // every millisecond.
    if (auto ready = worker.SwapIn(target, texture, generation)) return ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

TEST(TextWorkerTest, SwapInUploadsIntoTexturesOfThePictureSize) {
  auto device = testing::HeadlessDevice();
  testing::OnNewContext(*device, [&] {
    TextWorker worker(std::make_unique<TextOverlay>());
    platform::gl::GlTexture strip;
    // SwapIn gives nothing before any request has been made, even for generation 0.
    EXPECT_FALSE(worker.SwapIn(TextTarget::Ticker, strip, 0));  // nothing asked for yet
    const uint64_t long_text = worker.DrawTickerStrip("Breaking news from the studio", 64);
    const auto first = SwapInWhenReady(worker, TextTarget::Ticker, strip, long_text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Generation, long_text);
    EXPECT_FALSE(first->Rtl);
    // The strip texture takes the picture's width, so a shorter text shrinks it again below.
    EXPECT_EQ(strip.Width(), first->Width);
    EXPECT_EQ(strip.Height(), 64);
    const uint64_t short_text = worker.DrawTickerStrip("Short", 64);
    EXPECT_EQ(short_text, long_text + 1);
    const auto second = SwapInWhenReady(worker, TextTarget::Ticker, strip, short_text);
    ASSERT_TRUE(second);
    EXPECT_LT(second->Width, first->Width);
    EXPECT_EQ(strip.Width(), second->Width);

    // The title texture keeps its size; a band title then a classic one leaves nothing past 1100.
    platform::gl::GlTexture title = TextOverlay::CreateTexture(1920, 170);
    // The name is kept so the test can show the same texture object was reused rather than
    // recreated.
    const GLuint name = title.Name();
    const uint64_t band = worker.DrawTitle(1920, 170, 1920, 170, "Band", "sub", "band");
    ASSERT_TRUE(SwapInWhenReady(worker, TextTarget::Title, title, band));
    const uint64_t classic = worker.DrawTitle(1920, 170, 1100, 170, "Classic", "sub", "classic");
    ASSERT_TRUE(SwapInWhenReady(worker, TextTarget::Title, title, classic));
    EXPECT_EQ(title.Name(), name);
    const auto bytes = testing::ReadBack(title, GL_RGBA);
    ASSERT_EQ(bytes.size(), 1920u * 170 * 4);
    for (int y = 0; y < 170; ++y) {
      // Every column past the classic title's 1100 must have alpha 0, so nothing of the band title
      // stays.
      for (int x = 1100; x < 1920; ++x) ASSERT_EQ(bytes[(size_t(y) * 1920 + x) * 4 + 3], 0) << x << "," << y;
    }
    // Pixel (1090, 2) lies in the classic style's gold edge, columns 1086..1099, and must be
    // opaque.
    EXPECT_EQ(bytes[(size_t(2) * 1920 + 1090) * 4 + 3], 255);  // classic gold edge
    worker.Stop();
  });
}

}  // namespace
}  // namespace brenic::engine::render
