#include "output/destinations/destination.h"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <boost/json/array.hpp>

#include "output/destinations/free_space.h"
#include "output/destinations/output_error.h"
#include "output/destinations/reconnect_backoff.h"
#include "output/destinations/recording_paths.h"
#include "output/destinations/recording_room.h"
#include "output/destinations/room_reservation.h"
#include "output/destinations/remux_command.h"
#include "output/destinations/remux_progress.h"
#include "output/encoder/ffmpeg_exit.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/mono_time.h"
#include "platform/base/numbers.h"
#include "platform/base/shared_slot.h"
#include "platform/process/child_process.h"
#include "platform/process/lines.h"

namespace brenic::engine::output::ffmpeg {

namespace {

using Clock = std::chrono::system_clock;

int64_t NowMs() { return platform::MonoNowNs() / platform::kNsPerMs; }

// A pipe's default capacity (a smaller one only makes "more than this went in" surer).
constexpr int64_t kPipeBytes = 65536;

// Free space a recording's next piece needs at least: below this (or below one fragment at the
// bit rate seen), the disk counts as full.
constexpr int64_t kMinFragmentBytes = 1 << 20;

constexpr const char* kDiskFull = "disk full";

// The feed rate behind the room: measured over at least kRateSampleMs, and the fastest seen kept
// at kRateKept of itself per second, so that a burst (a keyframe, a queue catching up) counts for
// a few seconds.
constexpr int64_t kRateSampleMs = 250;
constexpr double kRateKept = 0.75;

// The feed looks at the room itself each time it has given the remuxer a quarter second of the
// bit rate since its last look (at least kFeedLookMinBytes; a segmented part's look lists its
// folder): the progress reports and the disk guard run on threads a loaded machine may starve for
// longer than the room's seconds ahead, and the feed must never outrun the room held.
constexpr double kFeedLookSeconds = 0.25;
constexpr int64_t kFeedLookMinBytes = 65536;
constexpr int64_t kFeedLookMaxBytes = 8 << 20;

// Why a part that had data is not on disk any more.
std::string GoneText(const std::string& folder, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return "recording folder deleted or moved: " + folder;
  return "recording file deleted or moved: " + path;
}

// "yyyy-MM-ddTHH:mm:ss.fffffffZ"
std::string RoundTripUtc(Clock::time_point t) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  std::time_t secs = static_cast<std::time_t>(ticks / 10000000);
  int64_t frac = ticks % 10000000;
  if (frac < 0) {
    frac += 10000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

// Bytes the process has written so far (/proc/<pid>/io "wchar"); nullopt when unreadable.
std::optional<int64_t> WrittenBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

// "[mpegts @ 0x55d1c0044600] text" -> "text".
std::string WithoutContext(const std::string& line) {
  if (line.empty() || line.front() != '[') return line;
  const auto close = line.find("] ");
  if (close == std::string::npos || line.find(" @ ") > close) return line;
  return line.substr(close + 2);
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

}  // namespace

const char* StateWord(DestinationState state) {
  switch (state) {
    case DestinationState::Stopped: return "stopped";
    case DestinationState::Starting: return "starting";
    case DestinationState::Listening: return "listening";
    case DestinationState::Reconnecting: return "reconnecting";
    case DestinationState::Connected: return "connected";
    case DestinationState::Error: return "error";
  }
  return "stopped";
}

struct Destination::Shared {
  Shared(OutputSpec s, std::string f, std::shared_ptr<RollingLog> l, OutputOptions o)
      : spec(std::move(s)), ffmpeg(std::move(f)), log(std::move(l)), options(std::move(o)),
        queue(options.MaxQueueBytes) {}

  const OutputSpec spec;
  const std::string ffmpeg;
  const std::shared_ptr<RollingLog> log;
  const OutputOptions options;
  ChunkQueue queue;

  std::atomic<bool> running{false};
  std::atomic<bool> recycle{false};  // the current part ended at an end-of-part mark
  std::atomic<bool> primed{false};   // Start opened the queue: the first attempt keeps it
  std::atomic<DestinationState> state{DestinationState::Stopped};
  platform::SharedSlot<std::string> last_error;
  std::atomic<int64_t> bytes_written{0};
  std::atomic<int64_t> stall_kills{0};
  int64_t attempt_written = 0;  // out-<id> only: bytes the current remuxer was given
  std::atomic<bool> fed{false};      // the current remuxer was given data
  std::atomic<bool> wrote{false};    // the current remuxer put data into its part (or the part was seen)
  std::atomic<bool> no_space{false};  // the current remuxer could not write for lack of space
  // The disk cannot hold the current part's end any more: feeding stops at once and the remuxer
  // finishes its file in the room still kept. Left to the disk guard's next look, a starved guard
  // let the remuxer write on into that room until no Matroska duration or index fitted.
  std::atomic<bool> room_short{false};
  std::atomic<bool> halted{false};     // stopped writing for a lasting reason; until the next Start
  std::atomic<bool> disk_full{false};  // halted for lack of space
  std::atomic<int64_t> frames{-1};     // video frames in the current part, from its progress; -1: untold
  std::atomic<int64_t> total_size{0};
  std::atomic<int32_t> reconnects{0};
  std::atomic<double> bitrate{0};
  std::atomic<double> seconds{0};

  mutable std::mutex mu;
  std::condition_variable wake;                           // backoff wait; with mu
  std::shared_ptr<platform::ChildProcess> child;          // guarded by mu; the current remuxer
  std::vector<std::string> files;                         // guarded by mu
  std::optional<std::string> current_path;                // guarded by mu
  std::optional<Clock::time_point> connected_since;       // guarded by mu
  std::optional<Clock::time_point> started_at;            // guarded by mu
  std::optional<std::string> first_error;                 // guarded by mu; of the current attempt

  // The disk guard's look (CheckRoom) and the end of an attempt meet here; taken before mu.
  std::mutex room_mu;
  RoomReservation room;    // guarded by room_mu
  bool room_open = false;  // guarded by room_mu: a remuxer of this start runs
  int64_t room_taken0 = 0;    // guarded by room_mu: bytes_written when the remuxer started
  int64_t room_offered = 0;   // guarded by room_mu: bytes offered until the last rate sample
  int64_t room_at_ms = 0;     // guarded by room_mu: the time of the last rate sample
  double room_rate = 0;       // guarded by room_mu: bytes/s offered, the fastest recently seen

  bool Record() const { return spec.Kind == "record"; }
  bool Segmented() const { return Record() && spec.SegmentMinutes >= 1; }

  void Log(const std::string& text) const {
    if (log) log->Write(spec.Id, text);
  }
  void SetError(const std::string& text) { last_error.Emplace(LogMask::Mask(text)); }
  bool HasError() const { return last_error.Load() != nullptr; }

  void MarkConnected() {
    if (!running.load() || state.load() == DestinationState::Connected) return;
    std::lock_guard lock(mu);
    // A recording is "connected" once its part holds data on disk, not when ffmpeg counts bytes.
    if (Record() && (!current_path || RecordingPaths::SizeOnDisk(*current_path, Segmented()) <= 0)) return;
    state.store(DestinationState::Connected);
    connected_since = Clock::now();
  }

  void OnProgress(const std::string& line) {
    const RemuxProgress p = RemuxProgress::Parse(line);
    if (p.TotalSize) {
      total_size.store(*p.TotalSize);
      if (*p.TotalSize > 0) {
        wrote.store(true);
        MarkConnected();
        KeepRoom(nullptr);
      }
    }
    if (p.BitrateKbps) bitrate.store(*p.BitrateKbps);
    if (p.Frames) frames.store(*p.Frames);
    if (p.OutTimeUs) {
      seconds.store(static_cast<double>(*p.OutTimeUs) / 1e6);
      // The segment muxer reports no size at all: time flowing out is the sign of life.
      if (Segmented() && *p.OutTimeUs > 0) {
        wrote.store(true);
        MarkConnected();
        KeepRoom(nullptr);
      }
    }
  }

  void OnStderr(const std::string& line) {
    Log(line);
    if (Record() && RemuxProgress::IsNoSpaceLine(line)) no_space.store(true);
    // A remuxer ended before it was given anything complains about its empty input: no error.
    if (!fed.load() && (!running.load() || recycle.load())) return;
    if (!RemuxProgress::IsErrorLine(line)) return;
    std::string text(platform::TrimAscii(line));
    std::lock_guard lock(mu);
    // ffmpeg ends a failure with a line whose reason was logged before it ("Error initializing
    // output stream 0:1 -- "): the first error line of the attempt is that reason.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "--") == 0 && first_error && *first_error != text) {
      text += " " + *first_error;
    } else if (!first_error) {
      first_error = WithoutContext(text);
    }
    SetError(text);
  }

  // What the feed gives the remuxer between two of its own looks at the room.
  int64_t FeedLookBytes() const {
    const double bytes = bitrate.load() * 125.0 * kFeedLookSeconds;
    if (!(bytes > static_cast<double>(kFeedLookMinBytes))) return kFeedLookMinBytes;
    return bytes < static_cast<double>(kFeedLookMaxBytes) ? static_cast<int64_t>(bytes) : kFeedLookMaxBytes;
  }
  // One fragment at the bit rate seen so far, at least kMinFragmentBytes.
  int64_t FragmentBytes() const {
    const double bytes = bitrate.load() * 125.0 * RemuxCommand::kFragmentMs / 1000.0;
    return bytes > static_cast<double>(kMinFragmentBytes) && bytes < 1e15 ? static_cast<int64_t>(bytes)
                                                                          : kMinFragmentBytes;
  }
  // The recording's folder cannot take one more fragment (an unknown free space never counts).
  bool OutOfSpace(const std::string& folder) const {
    const std::optional<int64_t> free = FolderFreeBytes(folder);
    return free && *free < FragmentBytes();
  }
  // Stops writing for a lasting reason (no space, a folder that cannot be written, a part deleted
  // under the remuxer): state "error", the reason as last error, and no further attempt until
  // Stop (the output manager's disk guard then stops it as it stops a recording whose free space
  // fell under the floor). Returns at once when stopped already.
  void Halt(const std::string& reason) {
    SetError(reason);
    disk_full.store(reason == kDiskFull);
    // Halted before "error" shows: whoever sees the error sees an output that waits for its stop.
    halted.store(true);
    state.store(DestinationState::Error);
    Log(reason + ", recording stopped");
    std::unique_lock lock(mu);
    wake.wait(lock, [this] { return !running.load(); });
  }

  // Keeps the room the current part's file needs reserved past its end, and tells why the
  // recording must stop (see CheckRoom). The disk guard's look, every progress report of the
  // remuxer (twice a second) and the feed (FeedLookBytes) call it, so the room is there soon
  // after the file and keeps up with what the remuxer is given.
  std::optional<std::string> KeepRoom(const FreeSpaceReader& free_space) {
    if (!Record()) return std::nullopt;
    std::lock_guard room_lock(room_mu);
    if (!room_open) return std::nullopt;
    std::optional<std::string> part;
    {
      std::lock_guard lock(mu);
      part = current_path;
    }
    if (!part) return std::nullopt;
    const int64_t now = NowMs();
    const int64_t offered = Offered();
    if (now - room_at_ms >= kRateSampleMs) {
      const double elapsed = static_cast<double>(now - room_at_ms) / 1000.0;
      const double rate = static_cast<double>(offered - room_offered) / elapsed;
      room_rate = std::max(rate, room_rate * std::pow(kRateKept, elapsed));
      room_offered = offered;
      room_at_ms = now;
    }
    const std::string folder = std::filesystem::path(spec.FileBase.value_or("")).parent_path().string();
    const std::optional<std::string> file = RecordingPaths::NewestFile(*part, Segmented());
    RecordingRoom need;
    need.Seconds = seconds.load();
    need.Frames = frames.load();
    need.SegmentMinutes = spec.SegmentMinutes;
    need.BytesPerSecond = std::max(room_rate, bitrate.load() * 125.0);
    need.QueuedBytes = queue.QueuedBytes();
    need.TakenBytes = bytes_written.load() - room_taken0;
    if (file) need.FileBytes = RecordingPaths::SizeOnDisk(*file, false);
    const int64_t bytes = need.Bytes();
    auto outcome = file ? room.Keep(*file, bytes) : RoomReservation::Outcome::NoFile;
    // Not there although the remuxer said it wrote data into it: deleted before a look found it.
    if (outcome == RoomReservation::Outcome::NoFile && wrote.load()) outcome = RoomReservation::Outcome::Gone;
    switch (outcome) {
      case RoomReservation::Outcome::NoFile:
      case RoomReservation::Outcome::Kept:
        return std::nullopt;
      case RoomReservation::Outcome::Gone:
        wrote.store(true);  // it was there: its end must not read as a part that never got data
        return GoneText(folder, *part);
      case RoomReservation::Outcome::NoRoom:
        room_short.store(true);
        return std::string(kDiskFull);
      case RoomReservation::Outcome::Unsupported:
        break;
    }
    // Nothing reserved: the free space has to hold that room.
    const std::optional<int64_t> free = free_space ? free_space(folder) : FolderFreeBytes(folder);
    if (free && *free < bytes) return std::string(kDiskFull);
    return std::nullopt;
  }


  // A remuxer of this start runs: the disk guard may reserve room for its file from now on.
  void OpenRoom() {
    std::lock_guard lock(room_mu);
    room_open = true;
    room_taken0 = bytes_written.load();
    room_offered = Offered();
    room_at_ms = NowMs();
    room_rate = 0;
  }
  // Bytes the encoder offered so far: given to the remuxer, waiting, or dropped.
  int64_t Offered() const { return bytes_written.load() + queue.QueuedBytes() + queue.DroppedBytes(); }
  // Its remuxer has ended: what its file did not use goes back to the disk.
  void CloseRoom() {
    std::lock_guard lock(room_mu);
    room_open = false;
    room.Release();
  }

  // Writes one chunk; false ends the feeding. A write blocked past StallKillMs kills the remuxer;
  // until the remuxer has drained a pipe-full it has kFirstReadGraceMs (it may still be starting).
  bool Write(platform::ChildProcess& c, const std::vector<uint8_t>& bytes) {
    const bool guarded = !spec.IsListener() && options.StallKillMs > 0;
    int64_t start = NowMs();
    size_t done = 0;
    while (done < bytes.size()) {
      // Pieces of a pipe's size, so the stall limit holds per write, not per piece.
      const size_t n = std::min<size_t>(bytes.size() - done, kPipeBytes);
      // More than a pipe holds has gone in: the remuxer has read.
      const bool reading = attempt_written > kPipeBytes;
      const int64_t limit =
          reading ? options.StallKillMs : std::max<int64_t>(options.StallKillMs, Destination::kFirstReadGraceMs);
      int timeout = -1;
      if (guarded) timeout = static_cast<int>(std::max<int64_t>(1, limit - (NowMs() - start)));
      const int rc = c.WriteStdin(bytes.data() + done, n, timeout);
      if (rc == ETIMEDOUT) {
        stall_kills.fetch_add(1);
        SetError("output stalled (write blocked > " + std::to_string(options.StallKillMs / 1000) + " s)");
        Log("output stalled, killing the remuxer");
        c.KillTree();
        return false;
      }
      if (rc != 0) return false;  // EPIPE: the remuxer is gone; ECANCELED: Stop or Recycle
      done += n;
      bytes_written.fetch_add(static_cast<int64_t>(n));
      attempt_written += static_cast<int64_t>(n);
      fed.store(true);
      if (!reading && attempt_written > kPipeBytes) start = NowMs();  // its first read restarts the clock
    }
    return true;
  }

  // The end of a remuxer the engine asked for; returns its exit code.
  int FinishRequested(platform::ChildProcess& c) {
    c.CloseStdin();
    if (spec.IsListener() && state.load() == DestinationState::Listening) {
      // A listener with no caller ignores EOF; SIGINT ends it at once.
      ::kill(c.Pid(), SIGINT);
    }
    if (!Record()) {
      if (auto code = c.WaitExit(kRequestedEndMs)) return *code;
      return c.KillTree();
    }
    // A faststart file is rewritten whole at its end: wait while the remuxer keeps writing.
    int64_t last = WrittenBytes(c.Pid()).value_or(-1);
    int64_t quiet_since = NowMs();
    for (;;) {
      if (auto code = c.WaitExit(500)) return *code;
      const int64_t now = NowMs();
      const int64_t written = WrittenBytes(c.Pid()).value_or(-1);
      if (written != last) {
        last = written;
        quiet_since = now;
      } else if (now - quiet_since >= kRequestedEndMs) {
        Log("remuxer wrote nothing for 8 s, killing it");
        return c.KillTree();
      }
    }
  }
};

Destination::Destination(OutputSpec spec, std::string ffmpeg_path, std::shared_ptr<RollingLog> log,
                         OutputOptions options)
    : shared_(std::make_shared<Shared>(std::move(spec), std::move(ffmpeg_path), std::move(log), std::move(options))) {}

Destination::~Destination() {
  // Ask for the end, never wait for it: the thread finishes the file on its own.
  shared_->running.store(false);
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(shared_->mu);
    child = shared_->child;
  }
  shared_->wake.notify_all();
  shared_->queue.Wake();
  if (child) child->CloseStdin();
  thread_.Join(std::chrono::milliseconds(0));
}

const OutputSpec& Destination::Spec() const { return shared_->spec; }

void Destination::Start(const std::function<void(ChunkQueue& queue)>& prime) {
  std::lock_guard control(control_mu_);
  Shared& s = *shared_;
  if (s.running.load()) return;
  if (thread_.Running()) throw OutputError::InvalidOperation("output is still finishing");
  thread_.Join(std::chrono::milliseconds(0));
  s.reconnects.store(0);
  s.last_error.Reset();
  s.queue.ResetDropped();
  s.bytes_written.store(0);
  s.stall_kills.store(0);
  s.total_size.store(0);
  s.seconds.store(0);
  s.bitrate.store(0);
  s.recycle.store(false);
  s.disk_full.store(false);
  s.halted.store(false);
  {
    std::lock_guard lock(s.mu);
    s.files.clear();
    s.current_path.reset();
    s.connected_since.reset();
    s.started_at = Clock::now();
  }
  s.state.store(s.spec.IsListener() ? DestinationState::Listening : DestinationState::Starting);
  s.primed.store(static_cast<bool>(prime));
  if (prime) prime(s.queue);
  s.running.store(true);
  starts_.fetch_add(1);
  thread_ = platform::Thread("out-" + s.spec.Id, [shared = shared_] { Run(shared); });
}

void Destination::Stop() {
  std::lock_guard control(control_mu_);
  StopLocked();
}

bool Destination::StopStart(uint64_t start) {
  std::lock_guard control(control_mu_);
  if (starts_.load() != start) return false;
  StopLocked();
  return true;
}

uint64_t Destination::StartCount() const { return starts_.load(); }

void Destination::StopLocked() {
  Shared& s = *shared_;
  if (!s.running.load()) return;
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(s.mu);
    s.running.store(false);  // under mu: a backoff wait cannot miss it
    child = s.child;
  }
  s.wake.notify_all();
  int join_ms = kStopJoinMs;
  if (s.Record()) {
    // A recording writes what is queued, then ends its part; a remuxer that does not take it in
    // time has its input closed, which also ends a write blocked on it.
    s.queue.Seal();
    if (!thread_.Join(std::chrono::milliseconds(kDrainMs))) {
      std::lock_guard lock(s.mu);
      if (s.child) s.child->CloseStdin();
    }
    join_ms -= kDrainMs;
  } else {
    s.queue.Wake();
    if (child) child->CloseStdin();
  }
  thread_.Join(std::chrono::milliseconds(join_ms));
  if (s.Record() && !thread_.Running() && !s.HasError()) {
    std::lock_guard lock(s.mu);
    if (s.files.empty()) s.SetError(kNothingRecorded);
  }
  if (s.state.load() != DestinationState::Error) s.state.store(DestinationState::Stopped);
}

void Destination::Recycle() {
  std::lock_guard control(control_mu_);
  Shared& s = *shared_;
  if (!s.running.load()) return;
  // The old encoder's chunks are all offered by now: they end this part, and what comes next
  // starts the next one.
  s.queue.MarkPartEnd();
}

void Destination::Offer(ChunkBytes chunk, bool key) { shared_->queue.Offer(std::move(chunk), key); }

void Destination::MarkError(const std::optional<std::string>& text) {
  if (text) shared_->SetError(*text);
  shared_->state.store(DestinationState::Error);
}

bool Destination::Running() const { return shared_->running.load(); }
bool Destination::DiskFull() const { return shared_->disk_full.load(); }
bool Destination::Halted() const { return shared_->halted.load(); }

std::optional<std::string> Destination::CheckRoom(const FreeSpaceReader& free_space) {
  return shared_->KeepRoom(free_space);
}

bool Destination::Accepting() const { return shared_->queue.Accepting(); }
bool Destination::Finishing() const { return thread_.Running(); }
DestinationState Destination::State() const { return shared_->state.load(); }

std::optional<std::string> Destination::LastError() const {
  auto e = shared_->last_error.Load();
  return e ? std::optional<std::string>(*e) : std::nullopt;
}

std::vector<std::string> Destination::Files() const {
  std::lock_guard lock(shared_->mu);
  return shared_->files;
}

int32_t Destination::Reconnects() const { return shared_->reconnects.load(); }
int64_t Destination::StallKills() const { return shared_->stall_kills.load(); }
int64_t Destination::BytesWritten() const { return shared_->bytes_written.load(); }

boost::json::object Destination::Status() const {
  const Shared& s = *shared_;
  std::vector<std::string> files;
  std::optional<std::string> path;
  std::optional<Clock::time_point> since;
  {
    std::lock_guard lock(s.mu);
    files = s.files;
    path = s.current_path;
    since = s.connected_since;
  }
  int64_t size = s.total_size.load();
  if (s.Record()) {
    size = 0;
    for (const auto& f : files) size += RecordingPaths::SizeOnDisk(f, s.Segmented());
  }
  boost::json::object o;
  o["id"] = s.spec.Id;
  o["kind"] = s.spec.Kind;
  o["state"] = StateWord(s.state.load());
  o["url"] = s.spec.Url ? boost::json::value(LogMask::Mask(*s.spec.Url)) : boost::json::value(nullptr);
  o["path"] = path ? boost::json::value(*path) : boost::json::value(nullptr);
  boost::json::array list;
  for (const auto& f : files) list.emplace_back(f);
  o["files"] = std::move(list);
  o["bitrateKbps"] = platform::RoundHalfEvenToInt64(s.bitrate.load());
  o["sizeMB"] = platform::RoundHalfEven(static_cast<double>(size) / 1048576.0, 2);
  o["seconds"] = platform::RoundHalfEven(s.seconds.load(), 1);
  o["droppedKB"] = s.queue.DroppedBytes() / 1024;
  const auto error = s.last_error.Load();
  o["lastError"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
  o["reconnects"] = s.reconnects.load();
  o["stallKills"] = s.stall_kills.load();
  o["connectedSince"] = since ? boost::json::value(RoundTripUtc(*since)) : boost::json::value(nullptr);
  return o;
}

void Destination::Run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  int part = 0;
  int32_t fails = 0;
  bool keep_queue = s.primed.exchange(false);
  const std::string folder = std::filesystem::path(s.spec.FileBase.value_or("")).parent_path().string();
  while (s.running.load() || s.recycle.load()) {
    const int64_t attempt_start = NowMs();
    bool reached_connected = false;
    std::shared_ptr<platform::ChildProcess> child;
    std::optional<std::string> part_path;
    platform::Thread out_pump, err_pump;
    s.recycle.store(false);
    s.fed.store(false);
    s.wrote.store(false);
    s.frames.store(-1);
    bool part_end = false;
    {
      std::lock_guard lock(s.mu);
      s.first_error.reset();
    }
    s.no_space.store(false);
    s.room_short.store(false);
    bool threw = false;
    try {
      if (s.Record()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw OutputError::Io("cannot create " + folder + ": " + ec.message());
        part = RecordingPaths::FreePart(s.spec, part);
      }
      const RemuxCommand cmd = RemuxCommand::For(s.spec, part, s.options.CaFile);
      part_path = cmd.Path;
      s.state.store(s.reconnects.load() > 0 ? DestinationState::Reconnecting
                    : s.spec.IsListener()  ? DestinationState::Listening
                                           : DestinationState::Starting);
      s.Log("start: " + Join(cmd.Args));
      platform::SpawnOptions spawn;
      spawn.feed_stdin = true;
      // Should the engine die, a recording's remuxer reads EOF and still writes its file's end
      // (a faststart file's index); a signal would cut that. A stream's is killed.
      if (s.Record()) spawn.death_signal = 0;
      child = platform::ChildProcess::Spawn(s.ffmpeg, cmd.Args, spawn);
      s.attempt_written = 0;
      // Accepting before the part is listed: whoever sees the new file sees a fed remuxer. The
      // first attempt keeps what its start queued (from the keyframe before the press), and a
      // part that follows an end-of-part mark the chunks queued after it; a reconnect waits for
      // the next keyframe.
      if (!keep_queue) s.queue.Open();
      keep_queue = false;
      {
        std::lock_guard lock(s.mu);
        s.child = child;
        if (cmd.Path) {
          s.current_path = cmd.Path;
          bool listed = false;
          for (const auto& f : s.files) listed = listed || f == *cmd.Path;
          if (!listed) s.files.push_back(*cmd.Path);
        }
      }
      if (s.Record()) s.OpenRoom();  // its part is the current path now
      // A Stop that looked before the queue was opened ends the part here.
      if (!s.running.load()) {
        if (s.Record()) {
          s.queue.Seal();
        } else {
          child->CloseStdin();
        }
      }
      out_pump = platform::Lines::Pump(
          child->TakeStdout(), [shared](const std::string& line) { shared->OnProgress(line); },
          "out-stdout-" + s.spec.Id);
      err_pump = platform::Lines::Pump(
          child->TakeStderr(), [shared](const std::string& line) { shared->OnStderr(line); },
          "out-stderr-" + s.spec.Id);
      // A stopped recording is fed until its queue is empty (Seal); a stopped stream ends at once.
      auto cancelled = [&s] {
        return s.no_space.load() || s.room_short.load() || (!s.running.load() && !s.Record());
      };
      int64_t room_looked = 0;  // attempt_written at the feed's last look at the room
      while (!cancelled()) {
        pollfd exited{child->PidFd(), POLLIN, 0};
        if (poll(&exited, 1, 0) > 0) break;
        const ChunkBytes chunk = s.queue.Take(std::chrono::milliseconds(200), cancelled, &part_end);
        if (part_end) {
          // The next encoder's chunks queued behind the mark make the next part, also when a
          // stop came meanwhile.
          if (s.running.load() || s.queue.QueuedBytes() > 0) s.recycle.store(true);
          break;
        }
        if (chunk && s.Record() && s.attempt_written - room_looked >= s.FeedLookBytes()) {
          room_looked = s.attempt_written;
          // No room past the file for what follows: this chunk is not given (cancelled ends the loop).
          if (s.KeepRoom(nullptr) && s.room_short.load()) continue;
        }
        if (chunk && !s.Write(*child, *chunk)) break;
        // Reported output that was not on disk yet at its report.
        if (s.wrote.load() && s.state.load() != DestinationState::Connected) s.MarkConnected();
      }
      reached_connected = s.state.load() == DestinationState::Connected;
    } catch (const std::exception& e) {
      threw = true;
      s.SetError(e.what());
      s.Log(std::string("exception: ") + e.what());
    }
    // After an end-of-part mark the queue goes on: it holds the next part's first chunks.
    if (!s.recycle.load()) s.queue.Close();
    keep_queue = s.recycle.load();
    bool ended_alone = false;  // the remuxer ended or failed without being asked to
    if (child) {
      const bool requested = !s.running.load() || s.recycle.load() || s.room_short.load();
      ended_alone = !requested;
      int code;
      if (requested) {
        code = s.FinishRequested(*child);
      } else {
        child->CloseStdin();
        auto exited = child->WaitExit(kUnrequestedEndMs);
        code = exited ? *exited : child->KillTree();
      }
      if (!FfmpegExit::IsClean(code) && s.running.load() && !s.recycle.load() && !s.HasError()) {
        s.SetError("ffmpeg exit " + std::to_string(code));
      }
      // Reaped: the pipes reach EOF. A late progress line must not touch the next attempt.
      out_pump.Join(std::chrono::seconds(10));
      err_pump.Join(std::chrono::seconds(10));
      if (s.Record()) s.CloseRoom();
      std::lock_guard lock(s.mu);
      s.child.reset();
    }
    // A part that holds nothing (no data came, or not even its header could be written) is
    // removed and not listed; the next attempt takes its number. A part that had data and is not
    // on disk any more was deleted or moved under the remuxer: it stays listed, and the
    // recording ends there.
    bool dropped = false;
    std::optional<std::string> lasting;  // why this recording cannot go on
    if (part_path) {
      const PartContent content = RecordingPaths::Inspect(*part_path, s.Segmented());
      if (content == PartContent::Missing && s.wrote.load()) {
        lasting = GoneText(folder, *part_path);
      } else if (content != PartContent::Data) {
        RecordingPaths::RemoveIfEmpty(*part_path, s.Segmented());
        dropped = true;
        std::lock_guard lock(s.mu);
        std::erase(s.files, *part_path);
      }
    }
    // A remuxer that failed on its own: for lack of space, or because its folder cannot take a
    // file (read-only, no permission, not a folder, a system folder) is a lasting failure that a
    // retry would only repeat; anything else is tried again.
    const bool failed = (ended_alone || threw) && s.running.load();
    if (s.Record() && !lasting) {
      if (s.no_space.load() || s.room_short.load() || (failed && s.OutOfSpace(folder))) {
        lasting = kDiskFull;
      } else if (failed) {
        lasting = RecordingPaths::FolderError(folder);
      }
    }
    if (lasting) {
      s.Halt(*lasting);
      break;
    }
    if (!s.running.load() && !s.recycle.load()) break;
    s.reconnects.fetch_add(1);
    if (!dropped) ++part;
    if (s.recycle.load()) continue;
    const bool lasted = NowMs() - attempt_start > 20000;
    fails = reached_connected && lasted ? 0 : fails + 1;
    s.state.store(DestinationState::Reconnecting);
    const int32_t delay = ReconnectDelayMs(fails, s.options.BackoffBaseMs, s.options.BackoffMaxMs);
    const auto error = s.last_error.Load();
    s.Log("reconnect #" + std::to_string(s.reconnects.load()) + " in " + std::to_string(delay) +
          " ms (last error: " + (error ? *error : std::string()) + ")");
    std::unique_lock lock(s.mu);
    s.wake.wait_for(lock, std::chrono::milliseconds(delay), [&s] { return !s.running.load(); });
  }
  if (s.state.load() != DestinationState::Error) s.state.store(DestinationState::Stopped);
}

}  // namespace brenic::engine::output::ffmpeg
