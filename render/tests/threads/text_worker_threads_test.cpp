// Runs under ThreadSanitizer too: the text overlay is made on one thread, rastered on the
// worker's, and pictures are asked for and taken on a third, as the compositor does; snapshot
// saves race for one path as the thread pool's do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "render/image_file.h"
#include "render/tests/picture_fixtures.h"
#include "render/text_worker.h"

namespace brenic::engine::render {
namespace {

// Waits (generously: shared machines) for a finished picture of the target.
TextWorker::Finished WaitFor(TextWorker& worker, TextTarget target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto finished = worker.Take(target)) return finished;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

TextImage Reference(int w, int h, const std::string& text) {
  TextOverlay overlay;
  TextImage image;
  image.Resize(w, h);
  overlay.RasterClock(image, w, h, text);
  return image;
}

TEST(TextWorkerThreadsTest, NewestRequestWinsAndPicturesMatchADirectRaster) {
  // Before the worker exists: fontconfig's caches synchronise through atomics the race checker
  // cannot see, so two overlays drawing at once would read as a race (the engine has one).
  const TextImage expected = Reference(300, 84, "00:00:39");
  std::unique_ptr<TextWorker> worker;
  std::thread maker([&] { worker = std::make_unique<TextWorker>(std::make_unique<TextOverlay>()); });
  maker.join();
  std::thread render([&] {
    uint64_t last = 0;
    for (int i = 0; i < 30; ++i) {
      last = worker->DrawClock(TextTarget::Clock, 300, 84, "00:00:" + std::to_string(10 + i));
    }
    EXPECT_EQ(last, 30u);
    // Keep taking until the last request's picture arrives; earlier ones may come first.
    bool matched = false;
    for (int taken = 0; taken < 31 && !matched; ++taken) {
      TextWorker::Finished finished = WaitFor(*worker, TextTarget::Clock);
      ASSERT_TRUE(finished);
      EXPECT_EQ(finished.Ready().Width, 300);
      matched = finished.Ready().Generation == last;
      if (matched) {
        EXPECT_TRUE(finished.Image().Bgra == expected.Bgra);
      }
    }
    EXPECT_TRUE(matched);
    EXPECT_FALSE(worker->Take(TextTarget::Clock));
  });
  render.join();
  EXPECT_EQ(worker->Failures(), 0u);
}

TEST(TextWorkerThreadsTest, TickerStripIsMeasuredOnTheWorker) {
  TextWorker worker(std::make_unique<TextOverlay>());
  worker.DrawTickerStrip("خبر عاجل", 64);
  worker.DrawTitle(1920, 170, 1100, 170, "Title", "", "classic");
  TextWorker::Finished strip = WaitFor(worker, TextTarget::Ticker);
  ASSERT_TRUE(strip);
  const TextReady ready = strip.Ready();
  EXPECT_TRUE(ready.Rtl);
  EXPECT_GT(ready.TextWidth, 50);
  EXPECT_EQ(ready.Width, static_cast<int32_t>(std::ceil(ready.TextWidth + 1.2 * 64 + 4)));
  EXPECT_EQ(ready.Height, 64);
  TextWorker::Finished title = WaitFor(worker, TextTarget::Title);
  ASSERT_TRUE(title);
  EXPECT_EQ(title.Ready().Width, 1920);
  EXPECT_EQ(title.Image().Bgra[(100 * 1920 + 1500) * 4 + 3], 0);  // beyond the 1100 drawn

  // The strip is cut at 16,000 pixels.
  worker.DrawTickerStrip(std::string(3000, 'W'), 64);
  TextWorker::Finished long_strip = WaitFor(worker, TextTarget::Ticker);
  ASSERT_TRUE(long_strip);
  EXPECT_EQ(long_strip.Ready().Width, 16000);
  EXPECT_GT(long_strip.Ready().TextWidth, 16000);
}

TEST(TextWorkerThreadsTest, FailedRasterKeepsTheThreadGoing) {
  TextWorker worker(std::make_unique<TextOverlay>());
  worker.DrawCard(0, 0, "x", "", "dark");
  worker.DrawClock(TextTarget::MultiviewClock, 220, 64, "12:00:00");
  ASSERT_TRUE(WaitFor(worker, TextTarget::MultiviewClock));
  EXPECT_EQ(worker.Failures(), 1u);
  EXPECT_EQ(worker.LastError(), "text picture size out of range");
  EXPECT_FALSE(worker.Take(TextTarget::Card));
  EXPECT_THROW(worker.DrawClock(TextTarget::Card, 10, 10, "x"), std::invalid_argument);
}

TEST(TextWorkerThreadsTest, StopDropsQueuedWorkAndIgnoresLaterRequests) {
  TextWorker worker(std::make_unique<TextOverlay>());
  for (int i = 0; i < 5; ++i) worker.DrawCard(1920, 1080, "Card " + std::to_string(i), "", "gold");
  TextWorker::Finished kept;
  std::thread taker([&] { kept = worker.Take(TextTarget::Card); });
  taker.join();
  worker.Stop();
  worker.Stop();
  worker.DrawClock(TextTarget::Clock, 300, 84, "x");
  EXPECT_FALSE(worker.Take(TextTarget::Clock));
  // A picture taken before Stop stays usable and returns its buffer afterwards.
  if (kept) {
    EXPECT_EQ(kept.Image().Width, 1920);
  }
}

TEST(ImageFileThreadsTest, RacingSavesToOnePathAlwaysLeaveAWholeFile) {
  testing::TempDir dir;
  const std::string path = dir / "snap.png";
  std::vector<uint8_t> a(64 * 48 * 4, 255);
  std::vector<uint8_t> b(64 * 48 * 4, 255);
  for (size_t i = 0; i < a.size(); i += 4) {
    a[i] = static_cast<uint8_t>(i / 4);
    b[i + 1] = static_cast<uint8_t>(i / 8);
  }
  std::atomic<int> writers_left{2};
  auto writer = [&](const std::vector<uint8_t>& px) {
    for (int i = 0; i < 50; ++i) ImageFile::Save(path, px, 64, 48);
    writers_left.fetch_sub(1);
  };
  int reads = 0;
  std::thread reader([&] {
    while (writers_left.load() > 0) {
      if (!std::filesystem::exists(path)) continue;
      const BgraPicture picture = ImageFile::LoadBgra(path, 4096);
      ASSERT_TRUE(picture.Pixels == a || picture.Pixels == b);
      ++reads;
    }
  });
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  first.join();
  second.join();
  reader.join();
  const BgraPicture last = ImageFile::LoadBgra(path, 4096);
  EXPECT_TRUE(last.Pixels == a || last.Pixels == b);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"snap.png"});
}

}  // namespace
}  // namespace brenic::engine::render
