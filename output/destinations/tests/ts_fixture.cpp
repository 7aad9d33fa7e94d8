/*
 * Builds and slices MPEG-TS test material. MakeTs runs ffmpeg once per length to write a synthetic
 * 30 fps clip with a keyframe every 30 frames. Cut splits a byte buffer into chunks at keyframe
 * packets, and Feed replays those chunks into a sink, optionally paced at one GOP per gop_ms.
 * ProbeFile and CountVideoFrames run ffprobe on a result and parse its text output; Ffmpeg and
 * Ffprobe fall back to fixed paths when the locator finds nothing.
 */
#include "output/destinations/tests/ts_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "output/encoder/ffmpeg_locator.h"
#include "platform/process/captured_run.h"

namespace brenic::engine::output::ffmpeg::test_ts {

namespace {

constexpr size_t kPacket = 188;

// The PID is the low 5 bits of header byte 1 followed by all of byte 2, as MPEG-TS lays it out.
uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
// A packet counts as a keyframe start when it is on PID 0x100, carries a non-empty adaptation
// field, and has that field's random access indicator (byte 5, bit 0x40) set.
bool IsKey(const uint8_t* p) {
  return p[0] == 0x47 && Pid(p) == 0x100 && (p[3] & 0x20) && p[4] != 0 && (p[5] & 0x40);
}
// Packets on PIDs 0 and 0x1000 are taken as the PAT/PMT tables that may be moved into a key chunk.
bool IsTable(const uint8_t* p) { return p[0] == 0x47 && (Pid(p) == 0 || Pid(p) == 0x1000); }

std::shared_ptr<const std::vector<uint8_t>> Slice(const std::vector<uint8_t>& ts, size_t from, size_t to) {
  return std::make_shared<const std::vector<uint8_t>>(ts.begin() + static_cast<std::ptrdiff_t>(from),
                                                      ts.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

std::string Ffmpeg() { return FfmpegLocator::Find(std::nullopt).value_or("/usr/bin/ffmpeg"); }
std::string Ffprobe() { return FfmpegLocator::FfprobeFor(Ffmpeg()).value_or("/usr/bin/ffprobe"); }

std::string MakeTs(const std::string& dir, int seconds) {
  // The file name carries the length, so each length is built once and reused by later calls for
  // as long as the file exists.
  const std::string path = dir + "/fixture-" + std::to_string(seconds) + "s.ts";
  if (std::filesystem::exists(path)) return path;
  // ffmpeg writes to a .part name, and the file is renamed only after exit code 0, so a failed run
  // never leaves a file at path for the exists check to reuse.
  const std::string tmp = path + ".part";
  const auto run = platform::RunCaptured(
      Ffmpeg(),
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=size=320x180:rate=30:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-b:a", "96k", "-f", "mpegts", "-muxdelay", "0", "-mpegts_flags", "+resend_headers", "-pat_period",
       "0.2", "-y", "file:" + tmp},
      120000);
  if (run.exit_code != 0) throw std::runtime_error("fixture: " + run.err);
  std::filesystem::rename(tmp, path);
  return path;
}

std::vector<Chunk> Cut(const std::vector<uint8_t>& ts) {
  std::vector<Chunk> chunks;
  // Trailing bytes short of a whole packet are ignored: 1000 bytes give 5 packets, so count is
  // 940.
  const size_t count = ts.size() / kPacket * kPacket;
  size_t pending = 0;
  // Stays -1 until the first keyframe, so bytes before it go out as non-key chunks tagged GOP 0.
  int gop = -1;
  auto emit = [&](size_t to, bool key) {
    for (size_t at = pending; at < to;) {
      // Each piece holds at most 348 packets (65424 bytes), the most whole packets that fit in 64
      // KiB; only the first piece of a GOP carries Key.
      const size_t end = std::min(to, at + 64 * 1024 / kPacket * kPacket);
      chunks.push_back({Slice(ts, at, end), key && at == pending, std::max(gop, 0)});
      at = end;
    }
    pending = to;
  };
  for (size_t p = 0; p < count; p += kPacket) {
    if (!IsKey(&ts[p])) continue;
    size_t cut = p;
    // Steps back over at most two table packets, and never to or before pending, so a key chunk
    // never takes bytes from the chunk before it.
    for (int back = 0; back < 2 && cut >= pending + kPacket && IsTable(&ts[cut - kPacket]); ++back) cut -= kPacket;
    // When the keyframe sits exactly at pending, nothing is emitted, but the GOP index still
    // advances.
    if (cut > pending) emit(cut, gop >= 0);
    ++gop;
  }
  emit(count, gop >= 0);
  return chunks;
}

std::vector<Chunk> CutFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Cut(bytes);
}

void Feed(const std::vector<Chunk>& chunks, int from, int to, int gop_ms, const Sink& sink,
          const std::function<bool()>& stop) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : chunks) {
    if (c.Gop < from || c.Gop >= to) continue;
    if (gop_ms > 0 && c.Key) {
      // Only key chunks wait. With gop_ms 1000 and from 2, GOP 4 is offered 2 s after start, and
      // the rest of that GOP follows at once.
      const auto due = start + std::chrono::milliseconds(gop_ms * (c.Gop - from));
      while (std::chrono::steady_clock::now() < due && !(stop && stop())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (stop && stop()) return;
    sink(c);
  }
}

Probe ProbeFile(const std::string& path) {
  Probe p;
  const auto run = platform::RunCaptured(Ffprobe(),
                                         {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                                          "default=noprint_wrappers=1", "file:" + path},
                                         60000);
  p.error = run.err;
  p.ok = run.exit_code == 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "codec_type=video") ++p.video;
    if (line == "codec_type=audio") ++p.audio;
    // "duration=" is 9 characters long; an N/A duration leaves the field at 0.
    if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") p.duration = std::stod(line.substr(9));
  }
  return p;
}

int64_t CountVideoFrames(const std::string& path) {
  const auto run = platform::RunCaptured(Ffprobe(),
                                         {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                          "stream=nb_read_packets", "-of", "csv=p=0", "file:" + path},
                                         60000);
  try {
    // A non-zero exit, or output that does not start with a number, gives -1.
    return run.exit_code == 0 ? std::stoll(run.out) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace brenic::engine::output::ffmpeg::test_ts
