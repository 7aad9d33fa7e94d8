// IVideoSource: how the rest of the engine sees every video input (camera, test pattern, media
// file, network stream, screen capture, web page, camera slot). The source fills its FrameRing on
// its own thread or callback; the render side, upload threads and control tasks read the getters
// at any time.
//
// Getters return values or owning handles, never references into the source: a camera slot swaps
// its source under readers and disposes the old one later, so a reader must be able to keep what
// it read (the ring and statistics above all) past that point.
//
// Owners call Dispose before dropping the last reference; a destructor alone only stops.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/frame_ring.h"
#include "core/source_state.h"
#include "core/source_stats.h"
#include "core/video_format.h"

namespace brenic::engine {

class IVideoSource {
 public:
  virtual ~IVideoSource() = default;

  // Unique among inputs; used in thread names and commands.
  virtual std::string Name() const = 0;
  // "webcam", "synthetic", "media", "network", "screen", "web"; a camera slot reports "empty"
  // while no device is assigned.
  virtual std::string Kind() const = 0;
  // All zero until the first format is known.
  virtual VideoFormat Format() const = 0;
  virtual SourceState State() const = 0;
  // The latest error text; it stays after the source recovers.
  virtual std::optional<std::string> LastError() const = 0;
  virtual std::shared_ptr<FrameRing> Ring() const = 0;
  virtual std::shared_ptr<SourceStats> Stats() const = 0;

  // Begins producing on the source's own thread or callback; returns at once.
  virtual void Start() = 0;
  // Stops producing and joins the source's thread with a bounded wait. May be repeated.
  virtual void Stop() = 0;
  // Stops, then releases the ring's buffers and the source's own resources. May be repeated.
  virtual void Dispose() = 0;
};

}  // namespace brenic::engine
