// RecordingRoom: the room a recording's current file still needs on disk beyond what it holds, so
// that a disk that fills up never leaves a file without its end.
// - Its index, written at the end: a faststart MP4/MOV moves all its data forward by the index's
//   size and writes the index in front; Matroska writes its cues and goes back for its duration; a
//   fragmented file writes its fragment index. Measured with ffmpeg 5.1 (H.264 at 30, 60 and 120
//   fps, 48 kHz AAC), a faststart index takes 7-9 bytes per video frame and about 13 per audio
//   block of 1024 samples (0.9 KiB per second at 30 fps); counted here as 16 and 24, for 64-bit
//   chunk offsets past 4 GiB and uneven chunks. With segments, for one segment.
// - What the remuxer still writes before a stop reaches it: what is queued for it, what sits in
//   the pipe and in ffmpeg's read buffer and interleaving queue (kInFlightBytes), what it read to
//   probe its input and has not written yet (half a second of it and a key frame, at the start of
//   a part), and kAheadSeconds at the rate the encoder offers (the disk guard looks once a second; a
//   late look and the stop's way to the remuxer take the rest).
// A plain value; pure, any thread.
#pragma once

#include <cstdint>

namespace brenic::engine::output::ffmpeg {

struct RecordingRoom {
  static constexpr int64_t kIndexFixedBytes = 16 * 1024;  // the boxes around the tables, the codec set-up
  static constexpr int64_t kIndexBytesPerFrame = 16;
  static constexpr int64_t kIndexBytesPerAudioBlock = 24;
  static constexpr double kAudioBlocksPerSecond = 48000.0 / 1024.0;
  static constexpr double kMaxFps = 120;  // frames when the remuxer has not told them
  static constexpr int64_t kInFlightBytes = 128 * 1024;
  // What the remuxer reads to find its streams before it writes (RemuxCommand: half a second of the
  // stream, -analyzeduration): that half second at the offered rate, plus this for a large first key frame.
  static constexpr int64_t kProbeBytes = 500000;
  static constexpr double kProbeSeconds = 0.5;
  static constexpr double kAheadSeconds = 3;

  double Seconds = 0;         // written to the current part, from the remuxer's progress
  int64_t Frames = -1;        // video frames written to it; -1 when not told
  int SegmentMinutes = 0;     // 0: one file
  double BytesPerSecond = 0;  // the rate the encoder offers
  int64_t QueuedBytes = 0;    // waiting for the remuxer
  int64_t TakenBytes = 0;     // given to the remuxer for this part
  int64_t FileBytes = 0;      // in the part's file now

  // Bytes of the index alone.
  int64_t IndexBytes() const;
  // Everything above.
  int64_t Bytes() const;
};

}  // namespace brenic::engine::output::ffmpeg
