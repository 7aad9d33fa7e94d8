#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/network/network_source.h"

namespace brenic::engine::capture::network {
namespace {

TEST(NetworkSourceTableTest, Validate) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"srt://0.0.0.0:9000?mode=listener", std::nullopt},
      {"RTMP://h/a/k", std::nullopt},
      {"udp://@:5000", std::nullopt},
      {"rtsps://user:pass@cam.local/stream", std::nullopt},
      {"https://example.com/live.m3u8", std::nullopt},
      {"ftp://example.com/x", "unsupported protocol ftp"},
      {"FILE://etc/passwd", "unsupported protocol file"},
      {"camera", "not an address"},
      {"", "not an address"},
      {"rtmp://", "not an address"},
      {"rtmp:///live", "not an address"},
      {"1rtmp://h/a", "not an address"},
      {"rtmp://h/" + std::string(492, 'k'), "bad address"},  // 501 characters
      {"rtmp://h/" + std::string(491, 'k'), std::nullopt},    // 500
      {"rtmp://h/a\"b", "bad address"},
      {"rtmp://h/a\nb", "bad address"},
      {"rtmp://h/a\rb", "bad address"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(NetworkSource::Validate(url), want) << url;
}

TEST(NetworkSourceTableTest, IsListener) {
  const std::pair<const char*, bool> cases[] = {
      {"srt://0.0.0.0:9000?mode=listener", true}, {"SRT://:9000?latency=1&MODE=LISTENER", true},
      {"srt://host:9000?mode=caller", false},     {"srt://host:9000", false},
      {"rtmp://0.0.0.0:1935/live/k", true},       {"RTMP://0.0.0.0/live", true},
      {"rtmp://127.0.0.1/live/k", false},         {"udp://239.0.0.1:5000", true},
      {"UDP://@:5000", true},                     {"http://0.0.0.0/x", false},
      {"rtsp://cam/mode=listener", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(NetworkSource::IsListener(url), want) << url;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(NetworkSourceTableTest, ArgumentsPerKind) {
  const std::string head =
      "-hide_banner -loglevel error -nostdin -y -fflags nobuffer+discardcorrupt -flags low_delay -probesize 1000000 "
      "-analyzeduration 1000000 ";
  const std::string video =
      " -map 0:v:0? -vf scale=1280:720:force_original_aspect_ratio=decrease:flags=bilinear,pad=1280:720:(ow-iw)/2:"
      "(oh-ih)/2:color=black,format=nv12 -fps_mode passthrough -threads 1 -f rawvideo -pix_fmt nv12 pipe:1";
  const std::string sound = " -map 0:a:0? -ac 2 -ar 48000 -f f32le file:/run/p";
  const std::pair<std::string, std::string> cases[] = {
      {"rtmp://0.0.0.0:1935/live/k", "-listen 1 -timeout -1 -i rtmp://0.0.0.0:1935/live/k"},
      {"rtmp://127.0.0.1/live/k", "-rw_timeout 5000000 -i rtmp://127.0.0.1/live/k"},
      {"rtsp://cam/s", "-rtsp_transport tcp -timeout 5000000 -i rtsp://cam/s"},
      {"RTSPS://cam/s", "-rtsp_transport tcp -timeout 5000000 -i rtsps://cam/s"},
      {"srt://host:9000?mode=caller", "-i srt://host:9000?mode=caller"},
      {"srt://:9000?mode=listener", "-i srt://:9000?mode=listener"},
      {"http://h/live.ts", "-rw_timeout 5000000 -re -i http://h/live.ts"},
      {"HTTPS://h/Live.m3u8", "-rw_timeout 5000000 -re -i https://h/Live.m3u8"},
      {"udp://@:5000", "-i udp://@:5000"},
      // A literal unicast host is the local address received on; any, multicast and names bind all.
      {"Udp://127.0.0.1:5000?pkt_size=1316", "-localaddr 127.0.0.1 -i udp://127.0.0.1:5000?pkt_size=1316"},
      {"udp://@192.168.1.20:5000", "-localaddr 192.168.1.20 -i udp://@192.168.1.20:5000"},
      {"udp://[::1]:5000", "-localaddr ::1 -i udp://[::1]:5000"},
      {"udp://0.0.0.0:5000", "-i udp://0.0.0.0:5000"},
      {"udp://[::]:5000", "-i udp://[::]:5000"},
      {"udp://239.1.2.3:5000", "-i udp://239.1.2.3:5000"},
      {"udp://[ff02::1]:5000", "-i udp://[ff02::1]:5000"},
      {"udp://cam.local:5000", "-i udp://cam.local:5000"},
      {"udp://-x:5000", "-i udp://-x:5000"},
      {"srt://127.0.0.1:9000?mode=listener", "-i srt://127.0.0.1:9000?mode=listener"},
  };
  for (const auto& [url, middle] : cases) {
    EXPECT_EQ(Join(NetworkSource::Arguments(url, 1280, 720, false, "file:/run/p")), head + middle + video + sound)
        << url;
  }
  EXPECT_EQ(Join(NetworkSource::Arguments("udp://@:5000", 1280, 720, true, "file:/run/p")),
            head + "-i udp://@:5000" + video);
}

TEST(NetworkSourceTableTest, StatusText) {
  struct Case {
    bool frames, listener;
    std::string text, want;
  };
  const Case cases[] = {
      {true, false, "", "the sender stopped"},
      {true, true, "  \n ", "the sender stopped"},
      {true, false, "warning one\nrtmp://127.0.0.1:1935/live/SECRETKEY: Input/output error\n",
       "the sender stopped: rtmp://127.0.0.1:1935/live/**** Input/output error"},
      {false, false, "", "no answer from the camera"},
      {false, true, "", "waiting for the sender"},
      {false, false, "rtsp://admin:hunter2@127.0.0.1:8554/cam: Connection refused\n",
       "rtsp://****@127.0.0.1:8554/cam: Connection refused"},
      {false, true, "srt://:9000?mode=listener&passphrase=topsecret123: Input/output error  \n",
       "srt://:9000?mode=listener&passphrase=**** Input/output error"},
      {true, true, "first\n  last line  ", "the sender stopped: last line"},
  };
  for (const Case& c : cases) {
    const std::string got = NetworkSource::StatusText(c.frames, c.listener, c.text);
    EXPECT_EQ(got, c.want) << c.text;
    for (const char* secret : {"SECRETKEY", "hunter2", "topsecret123"}) EXPECT_EQ(got.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace brenic::engine::capture::network
