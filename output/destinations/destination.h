// Destination: one output, a recording or a network stream. It never encodes: its own ffmpeg
// child (the remuxer, RemuxCommand) copies the shared encoder's MPEG-TS chunks from stdin into a
// file or to an address. One thread, "out-<id>", runs attempts until Stop:
//   spawn, feed the queued chunks (Offer), end the remuxer, and either start the next part at
//   once (Recycle: the encoder restarted) or wait with backoff and reconnect (it ended or failed
//   on its own). Every attempt of a recording writes a file that does not exist yet.
// Ends of a part: Stop of a recording stops accepting chunks, writes every chunk already queued,
// then ends the remuxer; Recycle marks the end of the part after the old encoder's last chunk,
// and the chunks offered after it start the next part. A stream's Stop ends its remuxer at once.
// Start may prime the queue (the encoder's current keyframe group, under the caller's fan-out
// lock), so a recording begins at the keyframe before its start; reconnects wait for a keyframe.
// A recording is "connected" once its part holds data on disk; one that ended without any part
// on disk says kNothingRecorded as its last error.
// Ending a remuxer: stdin is closed so ffmpeg finishes the file. A recording is killed only after
// 8 s in which it wrote nothing (a faststart rewrite of a large file takes long and must not be
// cut); a stream after 8 s (1.5 s when it ended unasked); an SRT listener still waiting for its
// caller gets SIGINT. Nothing kills a remuxer implicitly: the destructor asks for the end like
// Stop but does not wait. A recording's remuxer whose engine died reads EOF and finishes its file
// alone; a stream's is killed with the engine.
// A write blocked longer than StallKillMs kills the remuxer ("output stalled ..."), except for a
// listener, which may block until its caller comes; before the remuxer has read a pipe-full the
// limit is kFirstReadGraceMs.
// A recording lists a part from the start of its remuxer; a part that holds nothing when its
// remuxer ended is removed and unlisted, and the next attempt takes its number; a part that had
// data and is gone (deleted or moved) stays listed. A recording that cannot go on halts: it stops
// writing and waits in state "error" for Stop, its reason as last error: "disk full" (ENOSPC in
// the remuxer's log, less free space than one fragment, or no room for its file's end, see
// CheckRoom), its part deleted or moved, or a remuxer that failed while its folder cannot take a
// file (read-only, no permission, not a folder: RecordingPaths::FolderError). Any other failure is
// tried again with backoff, and streams always are.
// Threads: Offer on the encoder's TS reader (never blocks); Start, Stop, Recycle and MarkError on
// command or supervisor threads (serialised by one mutex; Stop blocks up to 15 s); CheckRoom on
// the disk guard's thread; the status readers from any thread. The "out-<id>" thread, its two
// pump threads ("out-stdout-<id>", "out-stderr-<id>") and the object share the state, so a
// thread a bounded join left behind never touches freed memory. Only "out-<id>" waits for and
// reaps the remuxer; the room kept for a file meets the end of its remuxer under its own lock.
#pragma once

#include <boost/json/object.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "output/destinations/chunk_queue.h"
#include "output/destinations/free_space.h"
#include "output/encoder/output_definition.h"
#include "output/encoder/output_options.h"
#include "output/encoder/rolling_log.h"
#include "platform/base/thread.h"

namespace brenic::engine::output::ffmpeg {

enum class DestinationState { Stopped, Starting, Listening, Reconnecting, Connected, Error };
const char* StateWord(DestinationState state);
inline void PrintTo(DestinationState state, std::ostream* os) { *os << StateWord(state); }

class Destination {
 public:
  static constexpr int kStopJoinMs = 15000;
  // A stopped recording's queued chunks must be in its remuxer within this time.
  static constexpr int kDrainMs = 5000;
  static constexpr int kRequestedEndMs = 8000;  // a recording: 8 s without writing
  static constexpr int kUnrequestedEndMs = 1500;
  // ffmpeg starved of CPU at start-up may not read its stdin for many seconds: not a stall yet.
  static constexpr int kFirstReadGraceMs = 30000;
  static constexpr const char* kNothingRecorded = "nothing was recorded";

  // log may be null (no log lines).
  Destination(OutputSpec spec, std::string ffmpeg_path, std::shared_ptr<RollingLog> log, OutputOptions options);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  const OutputSpec& Spec() const;
  // Nothing when running. Throws OutputError::InvalidOperation "output is still finishing" while
  // the thread of the previous start still ends its remuxer. prime, when given, opens the queue
  // (ChunkQueue::Prime) before the thread starts; without it the first attempt waits for a key.
  void Start(const std::function<void(ChunkQueue& queue)>& prime = {});
  // Nothing when not running. Waits up to 15 s for the thread; a recording that still finishes
  // its file then goes on alone (Finishing).
  void Stop();
  // Stop, only when the running start is the one counted (StartCount); false, and nothing done,
  // when it is not: a look that decided to stop an output never stops a later start of it.
  bool StopStart(uint64_t start);
  // Starts made so far (each Start that started one counts).
  uint64_t StartCount() const;
  // Finish the current part and start the next one (the encoder restarted). Running only.
  void Recycle();
  // TS reader thread; never blocks.
  void Offer(ChunkBytes chunk, bool key);
  // The output manager's verdicts (disk guard, no usable encoder): state "error", and the
  // text as last error when one is given.
  void MarkError(const std::optional<std::string>& text);

  // The disk guard's look at a running recording, once a second: keeps the room its current file
  // needs to be finished (RecordingRoom: its index and what is still on the way to it) reserved
  // on disk past the file's end (RoomReservation), so that a disk filled by this recording or by
  // another program still takes the file's end. Each progress report of the remuxer (twice a
  // second, from the first data on) keeps the room too, so it is there soon after the file.
  // Returns the reason it must stop: "disk full" when that room cannot be had (where the file
  // system cannot reserve: when free_space says it is not there), or "recording file deleted or
  // moved: <path>" / "recording folder deleted or moved: <folder>". Nothing for a stream, or
  // between remuxers. free_space may be empty (FolderFreeBytes).
  std::optional<std::string> CheckRoom(const FreeSpaceReader& free_space);

  bool Running() const;
  // A recording stopped writing for a lasting reason (see above): state "error", its reason as
  // last error, no further attempt; it waits for Stop. Cleared by Start.
  bool Halted() const;
  // Halted for lack of space (its remuxer reported it, the folder cannot take one more fragment,
  // or no room for its end): last error "disk full".
  bool DiskFull() const;
  // A remuxer is being fed: offers are taken from now on.
  bool Accepting() const;
  // The thread of a start has not ended yet (also after Stop returned).
  bool Finishing() const;
  DestinationState State() const;
  std::optional<std::string> LastError() const;
  std::vector<std::string> Files() const;
  int32_t Reconnects() const;
  int64_t StallKills() const;
  int64_t BytesWritten() const;
  // {"id","kind","state","url","path","files","bitrateKbps","sizeMB","seconds","droppedKB",
  //  "lastError","reconnects","stallKills","connectedSince"}
  boost::json::object Status() const;

 private:
  struct Shared;
  static void Run(const std::shared_ptr<Shared>& s);

  void StopLocked();  // Stop's work; with control_mu_

  std::mutex control_mu_;  // serialises Start, Stop, Recycle
  std::atomic<uint64_t> starts_{0};  // written with control_mu_
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;  // guarded by control_mu_
};

}  // namespace brenic::engine::output::ffmpeg
