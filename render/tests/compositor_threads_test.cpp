// Commands from several threads against the render loop: setters, getters, key and logo images
// (made through the loader from threads without a context), scene changes and disposal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "render/compositor.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

// Every test shares one headless device, created once for the suite and deleted after the last
// test, so no test may keep GL objects past its own end.
class CompositorThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device_ = testing::HeadlessDevice().release(); }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }

  // Builds scenes "a", "b" and "c", each with a full-frame layer on input generation % 3 and a
  // 0.4-sized inset at (0.5, 0.5) on the next input. For example, generation 2 gives inputs 2 and
  // 0, so only inputs 0 to 2 are ever referenced.
  static SceneList Scenes(int generation) {
    SceneList list;
    for (const char* name : {"a", "b", "c"}) {
      list.push_back(std::make_shared<Scene>(
          Scene{name, "pip",
                {Layer::FullFrame(generation % 3),
                 Layer{(generation + 1) % 3, {0.5f, 0.5f, 0.4f, 0.4f}, {0, 0, 1, 1}, 0.8f, true}}}));
    }
    return list;
  }

  // One command thread: a random mix of every setter and getter.
  static void Commands(Compositor& comp, int seed, const std::atomic<bool>& stop) {
    // Seeding with the thread's number makes each thread's command sequence repeatable and
    // different from the others. Its image bytes are 40 * seed, for example 40 for seed 1 and 160
    // for seed 4.
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const std::vector<uint8_t> picture(8 * 8 * 4, static_cast<uint8_t>(40 * seed));
    const auto bytes = std::as_bytes(std::span(picture));
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      // rng() % 18 - 1 spans -1 to 16, so negative indices and indices past the three uploaded
      // inputs reach every per-input call.
      const int input = static_cast<int>(rng() % 18) - 1;
      // Cases 0 to 14 are listed; only 15 falls through to `FadeTicks`.
      switch (rng() % 16) {
        case 0: {
          InputAdjust a;
          a.Brightness = 0.3f;
          a.Zoom = 1.5f;
          comp.SetAdjust(input, a);
          break;
        }
        case 1: {
          ChromaKey k;
          k.On = rng() % 2 == 0;
          k.Bg = static_cast<KeyBackground>(rng() % 3);
          comp.SetKey(input, k);
          break;
        }
        case 2:
          // Image uploads run only when i is a multiple of 8, so they are rarer than the other
          // commands.
          if (i % 8 == 0) comp.SetKeyImage(input, bytes, 8, 8);
          break;
        case 3: (void)comp.HasKeyImage(input); (void)comp.GetKey(input); (void)comp.GetAdjust(input); break;
        case 4:
          if (i % 8 == 0) comp.SetLogoImage(bytes, 8, 8);
          break;
        case 5: comp.SetLogo(rng() % 2 == 0, Corner::BottomRight, 0.2f, 0.9f); break;
        case 6: comp.SetTicker(rng() % 2 == 0, rng() % 2 ? "news" : "more news", 300.0f); break;
        case 7: comp.SetClock(rng() % 2 == 0, rng() % 2 ? "elapsed" : "clock", Corner::TopLeft, std::nullopt); break;
        case 8: comp.SetCard(rng() % 2 == 0, "Card", std::nullopt, rng() % 2 ? "gold" : "dark"); break;
        case 9: comp.SetTitle(rng() % 2 == 0, "Title", "Sub", 200, 30); break;
        case 10: comp.SetTitleStyle(rng() % 2 ? "band" : "classic"); break;
        case 11: comp.SetFtb(rng() % 4 == 0, 100); break;
        case 12: {
          const auto scenes = Scenes(static_cast<int>(rng() % 3));
          comp.SetPip(static_cast<int>(rng() % 4) + 1, rng() % 2 == 0, scenes[rng() % 3], std::nullopt, 0.3f);
          break;
        }
        case 13: comp.RefreshPipScenes(Scenes(static_cast<int>(rng() % 3))); break;
        case 14: (void)comp.Graphics(); (void)comp.Pips(); (void)comp.PipScenesOnAir(); (void)comp.FtbOn(); break;
        default: (void)comp.FadeTicks(300); break;
      }
    }
  }

  static GpuDevice* device_;
};
GpuDevice* CompositorThreadsTest::device_ = nullptr;

TEST_F(CompositorThreadsTest, CommandsFromFourThreadsWhileFramesAreDrawn) {
  Compositor comp(*device_, 64, 36, 2);
  std::vector<uint8_t> frame(16 * 16 * 4, 200);
  FrameView view;
  view.Data = frame.data();
  view.Format.Width = view.Format.Height = 16;
  view.Format.Fps = Rational{30, 1};
  // Only inputs 0 to 2 get a picture, matching the inputs `Scenes` refers to.
  for (int i = 0; i < 3; ++i) {
    comp.Upload(i, view);
    comp.InputHasPicture[i] = true;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Threads get seeds 1 to 4 and share `stop` and `comp` by reference, so `comp` must outlive the
  // joins below.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { Commands(comp, t + 1, stop); });
  const TransitionSpec kinds[] = {TransitionSpec::FadeSpec(), *TransitionSpec::Parse("wipe_left"),
                                  *TransitionSpec::Parse("zoom_in")};
  // This thread holds the context and draws 500 frames while the commands run, cycling fade, wipe
  // and zoom. Mix is -1 on every fifth frame and otherwise (i % 10) / 10; for example, i = 7 gives
  // 0.7.
  for (int i = 0; i < 500; ++i) {
    const auto scenes = Scenes(i);
    SwitcherFrame f;
    f.Program = scenes[0];
    f.Preview = scenes[1];
    f.Mix = i % 5 == 0 ? -1.0f : static_cast<float>(i % 10) / 10;
    f.Style = kinds[i % 3];
    comp.Render(f, i % 2 == 0);
    if (i % 50 == 0) comp.RenderThumb(*scenes[2]);
  }
  // The threads may still be finishing a command, so they are joined before the counters are read.
  stop = true;
  for (auto& t : threads) t.join();
  // The frame counter must equal exactly the 500 `Render` calls made above.
  EXPECT_EQ(comp.Frames(), 500);
  EXPECT_FALSE(testing::ReadBack(comp.ProgramTexture(), GL_RGBA).empty());
}

TEST_F(CompositorThreadsTest, DisposeWhileCommandsAndFramesRun) {
  auto comp = std::make_unique<Compositor>(*device_, 64, 36, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&, t] { Commands(*comp, t + 7, stop); });
  // A GL context is current on one thread at a time, so this thread gives it up for the render
  // thread to take.
  device_->Context()->Release();
  std::thread render([&] {
    device_->Context()->MakeCurrent();
    const auto scenes = Scenes(0);
    SwitcherFrame f;
    f.Program = scenes[0];
    f.Preview = scenes[1];
    while (!stop.load()) {
      comp->Render(f, true);
      frames.fetch_add(1);
    }
    // Released again so the main thread can make it current before the compositor is destroyed.
    device_->Context()->Release();
  });
  while (frames.load() < 20) std::this_thread::yield();
  // `Dispose` runs only once at least 20 frames are in, so it lands while frames and commands are
  // in flight.
  comp->Dispose();
  const int at_dispose = frames.load();
  while (frames.load() < at_dispose + 20) std::this_thread::yield();  // later frames are no-ops
  stop = true;
  render.join();
  for (auto& t : threads) t.join();
  // The context is taken back here so the compositor's destructor runs with it current.
  device_->Context()->MakeCurrent();
  comp.reset();
}

// A key image made while the loader is busy with a slow job queues behind that job; frames go on
// meanwhile (the upload takes the frame lock only where it runs), and the image shows once the
// loader gets to it. A watchdog frees the loader after 30 s, so a regression fails rather than hangs.
TEST_F(CompositorThreadsTest, AnImageQueuedBehindASlowLoaderJobHoldsNoFrame) {
  Compositor comp(*device_, 64, 36, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The job blocks until `released` is ready, keeping the loader busy.
  auto slow = device_->Device().Loader().Run([released] { released.wait(); });
  std::atomic<bool> freed_by_watchdog{false};
  std::mutex watchdog_mu;
  std::condition_variable watchdog_cv;
  bool done = false;
  // Waits up to 30 s for `done`. On timeout it releases the slow job itself and records that it
  // did.
  std::thread watchdog([&] {
    std::unique_lock lock(watchdog_mu);
    if (!watchdog_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      freed_by_watchdog = true;
      release.set_value();
    }
  });
  const std::vector<uint8_t> picture(8 * 8 * 4, 255);
  // This thread has no context, so the upload goes through the loader. It may stay blocked until
  // the slow job ends, which is why it is joined only after the release.
  std::thread command([&] { comp.SetKeyImage(0, std::as_bytes(std::span(picture)), 8, 8); });

  const auto scenes = Scenes(0);
  SwitcherFrame f;
  f.Program = scenes[0];
  f.Preview = scenes[1];
  // Long enough for the command to have queued its upload, whatever the machine's load.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // At least 30 frames and at least 500 ms, whichever lasts longer.
  for (int i = 0; i < 30 || std::chrono::steady_clock::now() < until; ++i) comp.Render(f, true);
  // Had any frame waited on the loader, the loop could only have ended after the watchdog's
  // release.
  EXPECT_FALSE(freed_by_watchdog.load()) << "a frame waited for the loader's slow job";
  EXPECT_FALSE(comp.HasKeyImage(0)) << "the image is made after the slow job";
  {
    std::lock_guard lock(watchdog_mu);
    done = true;
  }
  watchdog_cv.notify_one();
  watchdog.join();
  // The promise is set only if the watchdog did not set it, because a second `set_value` throws
  // `std::future_error`.
  if (!freed_by_watchdog.load()) release.set_value();
  command.join();
  // Rethrows any exception from the job and ensures it finished before the image is checked.
  slow.get();
  EXPECT_TRUE(comp.HasKeyImage(0));
  comp.Render(f, true);
}

}  // namespace
}  // namespace brenic::engine::render
