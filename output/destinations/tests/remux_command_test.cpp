/*
 * Checks RemuxCommand::For, which builds ffmpeg arguments that read MPEG-TS from stdin and copy
 * every stream to a recording file or a network address. Exact golden lines cover each container,
 * fragmentation and segment mode. A matrix of record specs checks properties that must hold in
 * every combination, and stream cases check which options follow from the URL.
 */
#include "output/destinations/remux_command.h"

#include "output/destinations/recording_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brenic::engine::output::ffmpeg {
namespace {

// Joins with single spaces and no leading one, to compare with the golden strings.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

bool Has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Every command starts with this prefix; the cases give only what follows it.
constexpr const char* kInput =
    "-hide_banner -loglevel warning -progress pipe:1 -nostats -probesize 20000000 -analyzeduration 500000 "
    "-f mpegts -i pipe:0 -map 0 -c copy";

TEST(RemuxCommandTest, GoldenLines) {
  struct Case {
    OutputSpec spec;
    std::string tail;
  };
  // Designated initializers must follow OutputSpec's declaration order, so these fields stay in
  // this order.
  auto rec = [](std::string base, std::string container, bool fragmented, int segments) {
    return OutputSpec{.Id = "",
                      .Kind = "record",
                      .Url = std::nullopt,
                      .FileBase = std::move(base),
                      .Fragmented = fragmented,
                      .Container = std::move(container),
                      .SegmentMinutes = segments};
  };
  auto net = [](std::string kind, std::string url) {
    OutputSpec s;
    s.Kind = std::move(kind);
    s.Url = std::move(url);
    return s;
  };
  // Audio gets aac_adtstoasc except for srt. Fragmented mp4 and mov carry fragment movflags and
  // -frag_duration, unfragmented ones faststart, while mkv looks the same either way. Segment mode
  // turns minutes into seconds (5 gives 300, 1 gives 60) and folds the container's options into
  // -segment_format_options joined by ":". An RTMPS scheme in any case adds -tls_verify 1.
  const Case cases[] = {
      {rec("/r/a", "mp4", true, 0),
       " -bsf:a aac_adtstoasc -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 "
       "-flush_packets 1 file:/r/a.mp4"},
      {rec("/r/a", "mov", false, 0), " -bsf:a aac_adtstoasc -f mov -movflags faststart -flush_packets 1 file:/r/a.mov"},
      {rec("/r/a.MP4", "mkv", true, 0),
       " -bsf:a aac_adtstoasc -f matroska -cluster_time_limit 500 -flush_packets 1 file:/r/a.mkv"},
      {rec("/r/a.MP4", "mkv", false, 0),
       " -bsf:a aac_adtstoasc -f matroska -cluster_time_limit 500 -flush_packets 1 file:/r/a.mkv"},
      {rec("/r/50%", "mp4", false, 5),
       " -bsf:a aac_adtstoasc -f segment -segment_time 300 -segment_format mp4 -segment_format_options "
       "movflags=faststart:flush_packets=1 -reset_timestamps 1 file:/r/50%%-%03d.mp4"},
      {rec("/r/a", "mov", true, 5),
       " -bsf:a aac_adtstoasc -f segment -segment_time 300 -segment_format mov -segment_format_options "
       "movflags=frag_keyframe+empty_moov+default_base_moof:frag_duration=500000:flush_packets=1 -reset_timestamps 1 "
       "file:/r/a-%03d.mov"},
      {rec("/r/a", "mkv", true, 1),
       " -bsf:a aac_adtstoasc -f segment -segment_time 60 -segment_format matroska -segment_format_options "
       "cluster_time_limit=500:flush_packets=1 -reset_timestamps 1 file:/r/a-%03d.mkv"},
      {net("rtmp", "rtmp://h/app/key"), " -bsf:a aac_adtstoasc -f flv -flvflags no_duration_filesize rtmp://h/app/key"},
      {net("rtmp", "RTMPS://h/app/key"),
       " -bsf:a aac_adtstoasc -f flv -flvflags no_duration_filesize -tls_verify 1 RTMPS://h/app/key"},
      {net("srt", "srt://h:9000?mode=caller"), " -f mpegts -flush_packets 1 srt://h:9000?mode=caller"},
  };
  for (const auto& c : cases) {
    // Part 0 and no CA file; only record outputs get a Path.
    const RemuxCommand cmd = RemuxCommand::For(c.spec, 0, std::nullopt);
    EXPECT_EQ(Joined(cmd.Args), kInput + c.tail);
    EXPECT_EQ(cmd.Path.has_value(), c.spec.Kind == "record");
  }
}

TEST(RemuxCommandTest, MatrixProperties) {
  // 3 containers x 2 fragment modes x 2 segment modes x 2 parts x 3 bases make 72 commands, each
  // given a CA file that record outputs must ignore.
  const char* bases[] = {"/r/a", "/r/a.MP4", "/r/50%"};
  for (const char* container : {"mp4", "mkv", "mov"}) {
    for (bool fragmented : {false, true}) {
      for (int segments : {0, 5}) {
        for (int part : {0, 1}) {
          for (const char* base : bases) {
            OutputSpec s;
            s.FileBase = base;
            s.Container = container;
            s.Fragmented = fragmented;
            s.SegmentMinutes = segments;
            const RemuxCommand cmd = RemuxCommand::For(s, part, std::string("/ca.pem"));
            const std::string target = cmd.Args.back();
            SCOPED_TRACE(Joined(cmd.Args));
            // The target is the last argument and, for records, a file: path.
            EXPECT_EQ(target.rfind("file:/", 0), 0u);
            const bool doubled = target.find("%%") != std::string::npos;
            EXPECT_EQ(doubled, segments > 0 && std::string(base) == "/r/50%");
            // Segmented outputs carry frag_duration inside -segment_format_options rather than as
            // a separate argument, and matroska never gets it.
            EXPECT_EQ(Has(cmd.Args, "-frag_duration"), fragmented && segments == 0 && std::string(container) != "mkv");
            EXPECT_FALSE(Has(cmd.Args, "-tls_verify"));
            EXPECT_FALSE(Has(cmd.Args, "-ca_file"));
            EXPECT_TRUE(Has(cmd.Args, "aac_adtstoasc"));
            EXPECT_EQ(*cmd.Path, RecordingPaths::PathFor(s, part));
            // A .MP4 extension is replaced by the container's own.
            EXPECT_EQ(target.find(".MP4"), std::string::npos);
            EXPECT_EQ(target.find("-p2") != std::string::npos, part == 1);
          }
        }
      }
    }
  }
}

// For streams the address is passed through unchanged, whatever the part number.
TEST(RemuxCommandTest, StreamsVerifyRtmpsOnlyAndSrtKeepsItsAudio) {
  struct Case {
    std::string kind, url;
    bool verify, adts;
  };
  const Case cases[] = {
      {"rtmp", "rtmp://h/app/k", false, true},
      {"rtmp", "rtmps://h/app/k", true, true},
      {"rtmp", "RtMpS://h/app/k", true, true},
      {"srt", "srt://h:1?mode=caller&passphrase=p", false, false},
  };
  for (const auto& c : cases) {
    OutputSpec s;
    s.Kind = c.kind;
    s.Url = c.url;
    for (const auto& ca : {std::optional<std::string>(), std::optional<std::string>("/t/ca.pem")}) {
      const RemuxCommand cmd = RemuxCommand::For(s, 3, ca);
      SCOPED_TRACE(Joined(cmd.Args));
      EXPECT_EQ(cmd.Args.back(), c.url);  // the client's address, unchanged
      EXPECT_FALSE(cmd.Path);
      EXPECT_EQ(Has(cmd.Args, "-tls_verify"), c.verify);
      // -ca_file appears only together with -tls_verify, and only when a CA file was given.
      EXPECT_EQ(Has(cmd.Args, "-ca_file"), c.verify && ca.has_value());
      EXPECT_EQ(Has(cmd.Args, "aac_adtstoasc"), c.adts);
      if (c.verify) {  // before the address, so they apply to it
        const auto at = std::find(cmd.Args.begin(), cmd.Args.end(), "-tls_verify");
        EXPECT_EQ(*(at + 1), "1");
      }
    }
  }
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
