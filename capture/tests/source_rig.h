// A synthetic source on virtual time, stepped frame by frame by the test, and the helpers the
// source tests share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capture/synthetic_video_source.h"
#include "platform/base/tests/eventually.h"
#include "capture/tests/frame_reader.h"
#include "capture/tests/virtual_time.h"
#include "core/frame_lease.h"

namespace brenic::engine::capture::testing_source {

using testing_time::VirtualTime;
inline constexpr int64_t kT0 = VirtualTime::kStart;
inline constexpr int64_t kMs = 1'000'000;

using ::brenic::testing::Eventually;

inline SyntheticOptions Small(Rational fps = {30, 1}) {
  SyntheticOptions o;
  o.Width = 320;
  o.Height = 180;
  o.Fps = fps;
  return o;
}

struct Frame {
  int64_t arrival, source_frame;
  std::optional<uint32_t> code;
  int marker_column;
  VideoFormat format;
};

// One source on virtual time, stepped by the test; the clock is let go before the source stops.
struct Rig {
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::unique_ptr<SyntheticVideoSource> source;
  int64_t last_seq = 0;

  explicit Rig(const SyntheticOptions& options, SyntheticPicture::WireTap wire = nullptr)
      : source(std::make_unique<SyntheticVideoSource>("Camera 1", options,
                                                      SyntheticVideoSource::Hooks{time, std::move(wire)})) {}
  ~Rig() {
    time->Release();
    source->Dispose();
  }
  // Runs virtual time to the middle between frame k's grid time and the next one's.
  bool Step(int64_t k) {
    const Rational fps = source->Options().Fps;
    return time->RunUntil(kT0 + fps.QpcAt(k) + fps.QpcAt(1) / 2);
  }
  // The newest frame since the previous call, if any.
  std::optional<Frame> Next() {
    auto lease = FrameLease::TryAcquireLatest(source->Ring(), last_seq);
    if (!lease) return std::nullopt;
    const FrameView& v = lease.View();
    last_seq = v.Seq;
    std::span<const uint8_t> bytes(v.Data, size_t(v.Format.BufferSize()));
    return Frame{v.Arrival, v.SourceFrame, testing_frames::ReadCode(bytes, v.Format),
                 testing_frames::FirstWhiteColumn(bytes, v.Format, v.Format.Height / 2), v.Format};
  }
};

}  // namespace brenic::engine::capture::testing_source
