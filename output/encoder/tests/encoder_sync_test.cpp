// Sound and picture stay together through the real encoder: a bright frame and a click share one
// due time; in the decoded stream each flash must lie within one frame of its click.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "output/encoder/encoder_session.h"
#include "output/encoder/tests/encoder_harness.h"

namespace brenic::engine::output::ffmpeg {
namespace {

using namespace testing;

std::vector<uint8_t> ReadAll(const std::string& path) {
  const std::string s = ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

double StartTime(const std::string& ts, const char* stream) {
  return std::stod(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                         " -show_entries stream=start_time -of csv=p=0 " + ts));
}

// Onsets (seconds on the stream's clock) of flashes and clicks in a decoded TS, and the ends of
// runs of one repeated frame as long as the fill cap (a gap the encoder could not fill whole).
// held_before[i]: how many times the picture right before flash i was shown in a row.
struct Marks {
  std::vector<double> flashes, clicks, capped_gap_ends;
  std::vector<size_t> held_before;
};

Marks Decode(const std::string& ts, int width, int height) {
  Marks m;
  const std::string dir = ts.substr(0, ts.find_last_of('/'));
  Shell("ffmpeg -v error -y -i " + ts + " -map 0:v -vsync passthrough -f rawvideo -pix_fmt gray " + dir +
        "/v.raw -map 0:a -f f32le -ac 1 " + dir + "/a.raw");
  const double v0 = StartTime(ts, "v"), a0 = StartTime(ts, "a");
  const std::vector<uint8_t> v = ReadAll(dir + "/v.raw");
  const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height);
  bool was = false;
  double last_mean = -1;
  size_t run = 0;
  for (size_t i = 0; (i + 1) * frame <= v.size(); ++i) {
    uint64_t sum = 0;
    for (size_t p = 0; p < frame; ++p) sum += v[i * frame + p];
    const double mean = static_cast<double>(sum) / static_cast<double>(frame);
    const bool bright = mean > 128;
    if (bright && !was) {
      m.flashes.push_back(v0 + static_cast<double>(i) / 30.0);
      m.held_before.push_back(i == 0 ? 0 : run);
    }
    was = bright;
    run = std::fabs(mean - last_mean) < 0.5 ? run + 1 : 1;
    if (run == 60) m.capped_gap_ends.push_back(v0 + static_cast<double>(i + 1) / 30.0);
    last_mean = mean;
  }
  const std::vector<uint8_t> a = ReadAll(dir + "/a.raw");
  const size_t n = a.size() / 4;
  size_t quiet = 4800;
  for (size_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, a.data() + 4 * i, 4);
    if (std::fabs(x) > 0.3f) {
      if (quiet >= 2400) m.clicks.push_back(a0 + static_cast<double>(i) / 48000.0);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return m;
}

TEST(EncoderSyncTest, FlashAndClickStayWithinOneFrameOverARunAndAfterAStall) {
  struct Case {
    const char* name;
    double seconds, stall_from, stall_to;
    bool held_writer;
    int ffmpeg_delay = 0;  // seconds before ffmpeg runs
  };
  // 3 s without frames: 2 s are filled by repeats, the third second moves the stream's time zero.
  // In the decoded stream the time after a capped fill carries frames due after the gap beside
  // sound already written during it (written sound cannot be taken back): flashes within 1.5 s
  // after such a fill are not paired. A slow ffmpeg start on a loaded machine makes such a gap
  // too, which is why the fills are found in the stream rather than assumed.
  // A writer held in a readback (a busy machine) loses the frames staged meanwhile but the newest
  // two; held from shortly before a flash until the frame after it is staged, the flash is the
  // first frame after a gap of 11 or more positions. The gap must show the picture from before it,
  // not the flash early.
  // An ffmpeg that opens its sound pipe more than the sound queue's 6 s after the first frame (a
  // slow start on a loaded machine) gets silence for the sound lost meanwhile, which the session
  // counts: flashes inside that silence have no click to pair.
  // An ffmpeg that starts after a stall has ended reads the sound from before the stall after the
  // time zero moved: that sound must still be placed against the time zero of its own moment.
  const Case cases[] = {{"10 s run", 10, -1, -1, false},
                        {"3 s stall", 12, 3, 6, false},
                        {"held writer", 10, -1, -1, true},
                        {"ffmpeg starting 8 s late, after a 3 s stall", 14, 3, 6, false, 8}};
  TempDir bin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.ffmpeg_delay == 0 ? kRealFfmpeg
                                  : bin.Write("late-ffmpeg",
                                              "#!/bin/sh\nsleep " + std::to_string(c.ffmpeg_delay) + "\nexec " +
                                                  kRealFfmpeg + " \"$@\"\n",
                                              0755));
    // The watchdog would end an ffmpeg that starts more than 10 s late; this test is about the
    // stream an encoder that did start makes.
    h.setup.WatchdogPeriod = std::chrono::seconds(3);
    EncoderSession session(h.setup);
    bool requested = false;
    std::thread run([&] { requested = session.Run(); });
    while (!session.Ready()) platform::SleepForNs(5 * platform::kNsPerMs);
    Driver d;
    d.seconds = c.seconds;
    d.stall_from = c.stall_from;
    d.stall_to = c.stall_to;
    d.flash = [](int64_t f) { return f % 20 == 10; };
    // Once ffmpeg has been reading for 2 s (past the start's settling time) the writer is held in
    // its next readback; the driver goes on (ffmpeg needs the sound to keep reading). The writer
    // is let go when the frame after the first flash 12 or more frames past the hold is staged.
    // A writer that was stuck in ffmpeg's pipe may be held on a flash (which would run on into
    // the next one): it is let go at once and held again later.
    int64_t reading_from = -1, hold_from = -1, target = -1, released_at = -1, fed = -1;
    const std::shared_ptr<CpuSet> set = h.Set();
    if (c.held_writer) {
      d.after_frame = [&](int64_t f) {
        fed = f;
        if (reading_from < 0 && h.setup.Counters->FramesWritten.load() >= 2) reading_from = f;
        if (reading_from < 0 || released_at >= 0) return;
        if (hold_from < 0) {
          if (f < reading_from + 60 || f % 20 != 18) return;
          set->entered.Reset();
          set->release.Reset();
          set->hold.store(true);
          hold_from = f;
        } else if (target < 0 && set->entered.IsSet()) {
          set->hold.store(false);
          if (set->held_luma.load() == 235) {
            set->release.Set();
            EXPECT_TRUE(WaitUntil([&] { return set->held_luma.load() == -1; }));
            hold_from = -1;
            return;
          }
          target = f + 12 + (50 - (f + 12) % 20) % 20;  // the held frame is this one or older
        } else if (target >= 0 && f == target + 1) {
          // The flash and the frame after it are the newest two; a writer that resumes slowly
          // on a loaded machine would lose the flash to the next frame staged, so the driver
          // waits until the held frame and the flash are read.
          const int reads = set->reads.load();
          set->release.Set();
          EXPECT_TRUE(WaitUntil([&] { return set->reads.load() >= reads + 2; }));
          released_at = f;
        }
      };
    }
    // ffmpeg may start late under load (the case's own delay comes on top): the driver goes on
    // until the stream holds the case's length but a second, and 6 s past the sound lost before
    // ffmpeg read it, so enough flashes can be paired. A held writer also waits for a second past
    // its release, so the flash is written before the stop.
    d.until = [&] {
      const double lost = static_cast<double>(session.SilenceMs()) / 1000.0;
      const double stream = static_cast<double>(h.setup.Counters->FramesWritten.load()) / 30.0;
      return stream >= std::max(c.seconds - 1, lost + 6) &&
             (!c.held_writer || (released_at >= 0 && fed > released_at + 30));
    };
    d.Run(session, set.get());
    session.Stop();
    run.join();
    ASSERT_TRUE(requested);
    ASSERT_EQ(session.Error(), std::nullopt) << h.Log();
    WriteBytes(h.tmp / "out.ts", h.collected->Bytes());
    const Marks m = Decode(h.tmp / "out.ts", 320, 180);
    ASSERT_GE(m.clicks.size(), 10u);
    int paired = 0, after_stall = 0, after_held_gap = 0;
    double worst = 0;
    const double v0 = m.flashes.empty() ? 0 : StartTime(h.tmp / "out.ts", "v");
    const double silent_until = static_cast<double>(session.SilenceMs()) / 1000.0;
    for (size_t i = 0; i < m.flashes.size(); ++i) {
      const double f = m.flashes[i];
      const double t = f - v0;
      bool settling = false;
      for (double end : m.capped_gap_ends) settling = settling || (f >= end - 0.05 && f < end + 1.5);
      if (settling || (silent_until > 0 && t < silent_until + 0.05)) continue;
      double best = 1e9;
      for (double k : m.clicks) best = std::min(best, std::fabs(k - f));
      worst = std::max(worst, best);
      EXPECT_LT(best, 1.0 / 30) << "flash at " << t << " s";
      ++paired;
      if (m.held_before[i] >= 12) ++after_held_gap;
      if (c.stall_from >= 0 && t > c.stall_to + 0.5) ++after_stall;
    }
    std::printf("%s: %d flashes paired, worst offset %.1f ms, %.2f s of sound lost at the start\n", c.name, paired,
                worst * 1000, silent_until);
    EXPECT_GE(paired, 5);
    if (c.held_writer) {
      EXPECT_GE(released_at, 0);
      EXPECT_GE(after_held_gap, 1) << "no flash right after the held writer's gap";
    }
    if (c.stall_from >= 0) {
      EXPECT_GE(m.capped_gap_ends.size(), 1u);
      EXPECT_GE(after_stall, 3);
      EXPECT_GT(h.setup.Counters->FramesDuplicated.load(), 50);
    }
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
