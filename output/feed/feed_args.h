// FeedArgs: the argument list of one preview-feed encoder run: raw NV12 on stdin, BT.709 tags,
// constant bit rate, one key frame a second, no B-frames, one thread, FLV on stdout flushed per
// packet. Encoder rows for Linux: nvenc and qsv as designed, vaapi with its device and upload,
// libx264 "superfast"/"zerolatency"/Main; any other name gets no options, so ffmpeg's own error
// names it. Input queue 0: with a queue ffmpeg polls stdin with 10 ms sleeps. Pure, any thread.
#pragma once

#include <string>
#include <vector>

#include "output/feed/feed_params.h"

namespace brenic::engine::output {

class FeedArgs {
 public:
  static std::vector<std::string> Build(const std::string& encoder, const FeedParams& params);
};

}  // namespace brenic::engine::output
