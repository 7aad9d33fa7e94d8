#include "output/encoder/log_mask.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "output/encoder/ffmpeg_exit.h"

namespace brenic::engine::output::ffmpeg {
namespace {

TEST(LogMaskTest, HidesKeysPassphrasesAndUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://a.rtmp.example.com/live2/abcd-1234-efgh", "rtmp://a.rtmp.example.com/live2/****"},
      {"rtmps://live-api-s.example.com:443/rtmp/FB-123456789-0-Abc", "rtmps://live-api-s.example.com:443/rtmp/****"},
      {"RTMP://Host/App/Key/More more text", "RTMP://Host/App/**** more text"},
      {"rtmp://host/app/sk_live_1?x=1", "rtmp://host/app/****?x=1"},
      {"[tcp @ 0x1] Connection to rtmp://host/app/KEY99 failed: 'x'", "[tcp @ 0x1] Connection to rtmp://host/app/**** failed: 'x'"},
      {"rtmp://host/app", "rtmp://host/app"},
      {"rtmp://host/app/", "rtmp://host/app/"},
      {"srt://1.2.3.4:9000?streamid=#!::r=live/s1,m=publish&passphrase=hunter2hunter2&latency=120000",
       "srt://1.2.3.4:9000?streamid=****&passphrase=****&latency=120000"},
      {"srt://h:1?PassPhrase=Sup3rSecret&mode=caller", "srt://h:1?PassPhrase=****&mode=caller"},
      {"url=https://cdn/x?token=eyJhbGci.abc secret=s3 KEY=k", "url=https://cdn/x?token=**** secret=**** KEY=****"},
      {"rtsp://admin:secret@192.168.1.10:554/stream1", "rtsp://****@192.168.1.10:554/stream1"},
      {"srt://user:pass@host:9000?mode=caller", "srt://****@host:9000?mode=caller"},
      {"rtmp://user:pass@host/app/streamkey", "rtmp://****@host/app/****"},
      {"https://user@example.com/a.m3u8", "https://****@example.com/a.m3u8"},
      {"rtsp://user:p@ss@127.0.0.1:8554/cam", "rtsp://****@127.0.0.1:8554/cam"},  // ffmpeg splits at the last '@'
      {"srt://u:a@b@host:9000?x=c@d#e@f", "srt://****@host:9000?x=c@d#e@f"},
      {"mail me: someone@example.com", "mail me: someone@example.com"},
      {"https://host/a?x=a@b", "https://host/a?x=a@b"},
      {"https://host?x=a@b", "https://host?x=a@b"},
      {"rtsp://cam/x@y", "rtsp://cam/x@y"},
      {"frame=  100 fps= 30 q=23.0 size=1024kB", "frame=  100 fps= 30 q=23.0 size=1024kB"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(LogMask::Mask(std::string_view(in)), want) << in;
  EXPECT_EQ(LogMask::Mask(std::optional<std::string>()), "");
}

TEST(LogMaskTest, LongLinesReturn) {
  const std::string long_line = "rtmp://host/app/" + std::string(1'000'000, 'k');
  EXPECT_EQ(LogMask::Mask(long_line), "rtmp://host/app/****");
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "rtmp://h/a ";
  const std::string masked = LogMask::Mask(repeated);  // masked or "****", never a crash
  EXPECT_EQ(masked.find("rtmp://h/a/"), std::string::npos);
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg

namespace brenic::engine::output::ffmpeg {
namespace {

TEST(FfmpegExitTest, FailureTextIsTheMaskedErrorLineElseTheCode) {
  EXPECT_EQ(FfmpegExit::FailureText("Connection to rtmp://h/app/SK123 failed", 1), "Connection to rtmp://h/app/**** failed");
  EXPECT_EQ(FfmpegExit::FailureText(std::nullopt, 137), "ffmpeg exit 137");
  EXPECT_EQ(FfmpegExit::FailureText("", 1), "ffmpeg exit 1");
  for (int code : {0, 255}) EXPECT_TRUE(FfmpegExit::IsClean(code)) << code;
  for (int code : {1, 137, 143, -1}) EXPECT_FALSE(FfmpegExit::IsClean(code)) << code;
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
