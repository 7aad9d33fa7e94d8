/*
 * Tests ffmpeg encoder probing against a fake ffmpeg, tests candidate choice and JSON output as
 * pure logic, and runs one real-ffmpeg check. The fixture links the fake into a temporary folder.
 * Script() writes its fake.conf, and Runs() reads back runs.log, one line of arguments for each
 * process the fake ran. Each test scripts exit codes, hangs or output, calls Run, ProbeOne,
 * Version or Probe, then checks the results, how many processes ran and the cache file written.
 * Empty files under a device root stand for device nodes, and the test moves that root to decide
 * whether hardware encoders are ruled out before any test encode.
 */
#include "output/encoder/ffmpeg_encoders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/regex.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/probe_cache.h"
#include "output/encoder/tests/temp_dir.h"
#include "platform/base/tests/beside_test_program.h"
#include "platform/base/tests/eventually.h"
#include "platform/base/utf8.h"

namespace brenic::engine::output::ffmpeg {
namespace {

// The fake ffmpeg linked into a private folder, with its script and run log beside it, and a
// device folder where every hardware encoder's device exists (so the fake decides their fate).
class FakeFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link must succeed, or every later run would fail for an unrelated reason, so the test
    // aborts here.
    ASSERT_EQ(symlink(BRENIC_FAKE_FFMPEG, ffmpeg_.c_str()), 0);
    // Both nodes exist under devices_.DeviceRoot, so no hardware encoder is ruled out and the
    // fake's script alone decides each result.
    tmp_.Write("dev/dri/renderD128", "");
    tmp_.Write("dev/nvidia0", "");
    devices_.DeviceRoot = tmp_ / "dev";
  }
  void Script(const std::string& conf) { tmp_.Write("fake.conf", conf); }
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    // After ClearRuns with no process started, the log is absent; tests such as the cancel test
    // expect an empty list then.
    std::istringstream in(ReadFile(tmp_ / "runs.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  // The unlink result is ignored, so clearing an already absent log is harmless.
  void ClearRuns() const { unlink((tmp_ / "runs.log").c_str()); }

  TempDir tmp_;
  std::string ffmpeg_ = tmp_ / "ffmpeg";
  // The nested folders do not exist yet; the cache test reads this file after Probe, so Probe must
  // create them.
  std::string cache_ = tmp_ / "data/Brenic Live/ffmpeg-probe.json";
  ProbeOptions devices_;
};

TEST_F(FakeFfmpegTest, RunJoinsStderrThenStdoutAndTimesOut) {
  // O goes to stdout before E goes to stderr, yet Output is "EO": stderr always comes first,
  // whatever order the process wrote in.
  const RunResult both = FfmpegEncoders::Run("/bin/sh", {"-c", "printf O; printf E >&2; exit 2"}, 30000);
  EXPECT_EQ(both.ExitCode, 2);
  EXPECT_EQ(both.Output, "EO");

  Script("encoder libx264 hang\n");
  // With the fake hanging, the 200 ms limit gives exit code -1 and the literal text "timeout".
  const RunResult hung = FfmpegEncoders::Run(ffmpeg_, {"-c:v", "libx264"}, 200);
  EXPECT_EQ(hung.ExitCode, -1);
  EXPECT_EQ(hung.Output, "timeout");
  EXPECT_GE(hung.Ms, 0);

  // Run throws when the executable is missing, whereas ProbeOne reports the same failure as a
  // result.
  EXPECT_THROW(FfmpegEncoders::Run(tmp_ / "missing", {}, 1000), std::exception);
}

TEST_F(FakeFfmpegTest, ProbeOneTakesTheLastErrorLine) {
  // h264_amf has no line, so the fake rejects it as an unknown encoder. The nvenc output has
  // several lines, and only its last non-empty line, trimmed, becomes the error.
  Script(
      "encoder libx264 0 frame= 30\\r\n"
      "encoder h264_nvenc 1 first\\n\\n  Error while opening encoder for output stream #0:0  \\n\\n\n"
      "encoder h264_qsv 3\n"
      "encoder h264_vaapi garbage\n");
  struct Case {
    std::string name;
    std::string want_name;
    bool ok, hardware;
    std::optional<std::string> error;
  };
  // libopenh264 and h264_mf come back as libx264, and exit 3 with no output yields "exit 3".
  const Case cases[] = {
      {"libx264", "libx264", true, false, std::nullopt},
      {"libopenh264", "libx264", true, false, std::nullopt},
      {"h264_mf", "libx264", true, false, std::nullopt},
      {"h264_nvenc", "h264_nvenc", false, true, "Error while opening encoder for output stream #0:0"},
      {"h264_qsv", "h264_qsv", false, true, "exit 3"},
      {"h264_amf", "h264_amf", false, true, "Unknown encoder 'h264_amf'"},
      {"h264_vaapi", "h264_vaapi", false, true, "\xEF\xBF\xBD broken tail"},
  };
  for (const Case& c : cases) {
    const ProbeResult r = FfmpegEncoders::ProbeOne(ffmpeg_, c.name, devices_);
    EXPECT_EQ(r.Name, c.want_name) << c.name;
    EXPECT_EQ(r.Ok, c.ok) << c.name;
    EXPECT_EQ(r.Hardware, c.hardware) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
  }
  const auto runs = Runs();
  // Seven cases give seven runs, so no case is ruled out or served without a process, the
  // unscripted amf included.
  ASSERT_EQ(runs.size(), std::size(cases));
  // runs[1] is the libopenh264 case, yet its arguments name libx264, so the alias is mapped before
  // the command line is built.
  EXPECT_EQ(runs[1],
            "-hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 1 -vf format=nv12 "
            "-c:v libx264 -b:v 3000k -f null -");
  // Only vaapi adds a hardware device and hwupload after the nv12 conversion.
  EXPECT_EQ(runs.back(),
            "-hide_banner -loglevel error -init_hw_device vaapi=va -filter_hw_device va -f lavfi "
            "-i testsrc2=size=1280x720:rate=30 -t 1 -vf format=nv12,hwupload -c:v h264_vaapi -b:v 3000k "
            "-f null -");
}

TEST_F(FakeFfmpegTest, ProbeOneReportsHangsAndMissingExecutables) {
  Script("encoder h264_qsv hang\n");
  ProbeOptions quick = devices_;
  quick.TimeoutMs = 200;
  const ProbeResult hung = FfmpegEncoders::ProbeOne(ffmpeg_, "h264_qsv", quick);
  EXPECT_FALSE(hung.Ok);
  EXPECT_EQ(hung.Error, "timeout");
  // Default options and a missing executable give a failed result with a non-empty error, not an
  // exception.
  const ProbeResult missing = FfmpegEncoders::ProbeOne(tmp_ / "nope", "libx264");
  EXPECT_FALSE(missing.Ok);
  EXPECT_TRUE(missing.Error && !missing.Error->empty());
}

TEST_F(FakeFfmpegTest, VersionIsTheFirstLineOrAQuestionMark) {
  Script("version   ffmpeg version 9.9-fake Copyright (c) 2000-2026  \n");
  // The spaces around the first line are trimmed away.
  EXPECT_EQ(FfmpegEncoders::Version(ffmpeg_), "ffmpeg version 9.9-fake Copyright (c) 2000-2026");
  EXPECT_EQ(FfmpegEncoders::Version(tmp_ / "nope"), "?");
}

TEST_F(FakeFfmpegTest, ProbeWritesACompactOrderedCache) {
  Script("version ffmpeg version A\nencoder libx264 0\nencoder h264_qsv 0\n");
  const auto results =
      FfmpegEncoders::Probe(ffmpeg_, false, cache_, {"llvmpipe (LLVM 15.0.6, 256 bits)", "gpu2"}, devices_);
  // Four results come back in byte order of name (nvenc, qsv, vaapi, libx264), and that order is
  // also the cache order.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].Name, "h264_qsv");
  EXPECT_TRUE(results[1].Ok);
  EXPECT_EQ(results[3].Name, "libx264");

  const std::string text = ReadFile(cache_);
  ASSERT_FALSE(text.empty());
  // The file must not begin with a UTF-8 byte order mark, and the next two checks require one-line
  // JSON with no space after colons.
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  // The key is the version, a bar, then the adapter names joined by commas. nvenc has no script
  // line, so it fails as unknown, and the vaapi entry is left unconstrained.
  const boost::regex shape(
      R"(^\{"key":"ffmpeg version A\|llvmpipe \(LLVM 15\.0\.6, 256 bits\),gpu2","probedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d",)"
      R"("results":\[\{"name":"h264_nvenc","usable":false,"hardware":true,"probeMs":\d+,"error":"Unknown encoder 'h264_nvenc'"\},)"
      R"(\{"name":"h264_qsv","usable":true,"hardware":true,"probeMs":\d+,"error":null\},)"
      R"(\{"name":"h264_vaapi",[^}]*\},\{"name":"libx264","usable":true,"hardware":false,"probeMs":\d+,"error":null\}\]\}$)");
  EXPECT_TRUE(boost::regex_match(text, shape)) << text;
}

TEST_F(FakeFfmpegTest, CacheIsReusedOnlyForTheSameKeyAndWhenWhole) {
  Script("version ffmpeg version A\nencoder libx264 0\n");
  const std::vector<std::string> adapters{"gpu1"};
  const auto first = FfmpegEncoders::Probe(ffmpeg_, false, cache_, adapters, devices_);
  const std::string fresh = ReadFile(cache_);

  // Each case edits the world, probes, and says whether the four test encodes ran again.
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::vector<std::string> adapters;
    bool force;
    bool probes;
  };
  // set_cache returns a closure holding its own copy of the text, so the edit runs later, when its
  // case is reached.
  const auto set_cache = [&](std::string text) { return [&, text] { tmp_.Write("data/Brenic Live/ffmpeg-probe.json", text); }; };
  std::string no_ms = fresh;
  // Only the first result loses its probeMs field, because find stops at the first match.
  no_ms.erase(no_ms.find(",\"probeMs\""), no_ms.find(",\"error\"") - no_ms.find(",\"probeMs\""));
  std::string float_ms = fresh;
  boost::json::value doc = boost::json::parse(fresh);
  // A cache whose probeMs is 812.5 is still reused (the "probeMs as a double" case), so numbers
  // need not be integers.
  doc.at("results").as_array()[0].as_object()["probeMs"] = 812.5;
  float_ms = boost::json::serialize(doc);
  std::string bad_type = fresh;
  // doc is reused, so bad_type also carries the double probeMs; only the string "yes" for usable
  // makes it rejected.
  doc.at("results").as_array()[0].as_object()["usable"] = "yes";
  bad_type = boost::json::serialize(doc);
  // Cases run in order and share the world. "missing probeMs" restores version A after "other
  // version" changed it, or its key would differ anyway.
  const Case cases[] = {
      {"same key", [] {}, adapters, false, false},
      {"probeMs as a double", set_cache(float_ms), adapters, false, false},
      {"forced", [] {}, adapters, true, true},
      {"other adapters", [] {}, {"gpu1", "gpu2"}, false, true},
      {"no adapters", [] {}, {}, false, true},
      {"other version", [&] { Script("version ffmpeg version B\nencoder libx264 0\n"); }, adapters, false, true},
      {"missing probeMs", [&] { Script("version ffmpeg version A\nencoder libx264 0\n"); set_cache(no_ms)(); }, adapters, false, true},
      {"wrong type", set_cache(bad_type), adapters, false, true},
      {"corrupt", set_cache("{\"key\":\"ffmpeg version A|gpu1\",\"results\":[{"), adapters, false, true},
      {"not an object", set_cache("[]"), adapters, false, true},
  };
  for (const Case& c : cases) {
    c.edit();
    ClearRuns();
    const auto results = FfmpegEncoders::Probe(ffmpeg_, c.force, cache_, c.adapters, devices_);
    // Five runs are the version query plus four test encodes. One run means the cache was used,
    // but the version is still queried, because it is part of the key.
    EXPECT_EQ(Runs().size(), c.probes ? 5u : 1u) << c.what;
    ASSERT_EQ(results.size(), 4u) << c.what;
    EXPECT_TRUE(results[3].Ok) << c.what;
    if (c.probes) {
      // Rewritten for the new key: an immediate second probe is served from the cache.
      ClearRuns();
      // A re-probe rewrites the cache under the new key, so this call needs only the version
      // query.
      FfmpegEncoders::Probe(ffmpeg_, false, cache_, c.adapters, devices_);
      EXPECT_EQ(Runs().size(), 1u) << c.what;
    }
  }
}

// A hardware encoder whose device node cannot exist here never gets a test encode: on a machine
// without a GPU each one would otherwise cost seconds of a first recording.
TEST_F(FakeFfmpegTest, AMissingDeviceRulesItsEncodersOutWithoutATestEncode) {
  Script("encoder libx264 0\nencoder h264_qsv 0\nencoder h264_vaapi 0\nencoder h264_nvenc 0\n");
  const char* no_render = FfmpegEncoders::kNoRenderNode;
  const char* no_nvidia = FfmpegEncoders::kNoNvidiaDevice;
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // made under the case's device folder
    const char* nvenc;               // the rule-out, or null: the test encode runs (and passes)
    const char* qsv_and_vaapi;
  };
  const Case cases[] = {
      {"no device folder at all", {}, no_nvidia, no_render},
      {"a card without its render node", {"dri/card0"}, no_nvidia, no_render},
      {"a render node", {"dri/renderD128"}, no_nvidia, nullptr},
      {"the NVIDIA control device", {"nvidiactl"}, nullptr, no_render},
      {"the first NVIDIA device and a render node", {"nvidia0", "dri/renderD129"}, nullptr, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeOptions options;
    // Each case gets its own folder (dev0, dev1, ...) so nodes made for an earlier case cannot
    // satisfy a later one.
    options.DeviceRoot = tmp_ / ("dev" + std::to_string(index++));
    for (const auto& node : c.nodes) tmp_.Write("dev" + std::to_string(index - 1) + "/" + node, "");
    ClearRuns();
    size_t test_encodes = 0;
    for (const std::string& name : FfmpegEncoders::Known()) {
      const ProbeResult r = FfmpegEncoders::ProbeOne(ffmpeg_, name, options);
      // nvenc depends on the NVIDIA nodes and qsv and vaapi on a render node, while libx264 is
      // never ruled out. The cases show that a card node alone is not enough, while renderD129 or
      // nvidiactl is.
      const char* want = name == "h264_nvenc" ? c.nvenc : name == "libx264" ? nullptr : c.qsv_and_vaapi;
      EXPECT_EQ(r.Name, name);
      EXPECT_EQ(r.Hardware, name != "libx264") << name;
      if (want) {
        EXPECT_FALSE(r.Ok) << name;
        // A rule-out takes 0 ms and starts no process.
        EXPECT_EQ(r.Ms, 0) << name;
        EXPECT_EQ(r.Error, std::optional<std::string>(want)) << name;
        // MissingDevice alone must give the same text that ProbeOne put into the result.
        EXPECT_EQ(FfmpegEncoders::MissingDevice(name, options.DeviceRoot), std::optional<std::string>(want)) << name;
      } else {
        EXPECT_TRUE(r.Ok) << name << ": " << r.Error.value_or("");
        ++test_encodes;
      }
    }
    // ProbeOne runs no version query, so the log holds exactly the passing test encodes.
    EXPECT_EQ(Runs().size(), test_encodes);
  }
}

// The cache remembers rule-outs: a device that appears (a render node passed into a container)
// or goes makes the cached answer wrong, so it is probed again.
TEST_F(FakeFfmpegTest, ACacheIsProbedAgainWhenADeviceCameOrWent) {
  Script("version ffmpeg version A\nencoder libx264 0\nencoder h264_qsv 0\nencoder h264_vaapi 0\n");
  ProbeOptions options;
  options.DeviceRoot = tmp_.Mkdir("bare-dev");
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t runs;       // the version query plus the test encodes
    bool qsv_usable;
  };
  // Two runs are the version query plus libx264. Four add qsv and vaapi once a render node exists.
  // The cached answer is reused only while the device picture is unchanged.
  const Step steps[] = {
      {"first probe, no devices", [] {}, 2, false},
      {"nothing changed", [] {}, 1, false},
      {"a render node came", [&] { tmp_.Write("bare-dev/dri/renderD128", ""); }, 4, true},
      {"nothing changed again", [] {}, 1, true},
      {"the render node went", [&] { std::filesystem::remove_all(tmp_ / "bare-dev/dri"); }, 2, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ClearRuns();
    const auto results = FfmpegEncoders::Probe(ffmpeg_, false, cache_, {"gpu1"}, options);
    EXPECT_EQ(Runs().size(), step.runs);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].Name, "h264_qsv");
    EXPECT_EQ(results[1].Ok, step.qsv_usable);
    EXPECT_TRUE(results[3].Ok);
  }
}

// An engine that stops kills the probe's test encode rather than wait out its 15 s, and a
// cancelled probe never caches its partial answer (the next start would believe it).
TEST_F(FakeFfmpegTest, ACancelledProbeEndsAtOnceAndCachesNothing) {
  Script("version ffmpeg version A\nencoder libx264 hang\n");
  platform::CancelSource cancel;
  ProbeOptions options;
  options.DeviceRoot = tmp_.Mkdir("bare-dev");
  // A timeout of one hour, so only the cancel can end this run.
  options.TimeoutMs = 3600000;  // only the cancel can end this run
  options.Cancel = &cancel;
  std::exception_ptr thrown;
  std::thread probe([&] {
    try {
      FfmpegEncoders::Probe(ffmpeg_, false, cache_, {}, options);
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // The version query, then the hanging libx264 test encode.
  ASSERT_TRUE(::brenic::testing::Eventually([&] { return Runs().size() == 2; }));
  cancel.Cancel();
  probe.join();
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), ProbeCancelled);
  // The cancelled probe left no cache file behind.
  EXPECT_FALSE(std::filesystem::exists(cache_));
  // A cancel that already fired starts nothing.
  ClearRuns();
  // Even with force set, an already fired cancel throws before the version query, so the log stays
  // empty.
  EXPECT_THROW(FfmpegEncoders::Probe(ffmpeg_, true, cache_, {}, options), ProbeCancelled);
  EXPECT_TRUE(Runs().empty());
}

// A test encode that timed out on a busy machine says nothing lasting about the encoder.
TEST_F(FakeFfmpegTest, AProbeWithATimedOutTestEncodeIsNotCached) {
  Script("version ffmpeg version A\nencoder libx264 hang\n");
  ProbeOptions quick = devices_;
  quick.TimeoutMs = 200;
  // libx264 times out after 200 ms. The results are still returned, but the next check shows no
  // cache is written.
  const auto starved = FfmpegEncoders::Probe(ffmpeg_, false, cache_, {}, quick);
  ASSERT_EQ(starved.size(), 4u);
  EXPECT_EQ(starved[3].Error, "timeout");
  EXPECT_FALSE(std::filesystem::exists(cache_));
  Script("version ffmpeg version A\nencoder libx264 0\n");
  // With the encode fixed, the probe runs again rather than reading a cache, and this time it
  // writes one.
  EXPECT_TRUE(FfmpegEncoders::Probe(ffmpeg_, false, cache_, {}, devices_)[3].Ok);
  EXPECT_TRUE(std::filesystem::exists(cache_));
}

TEST_F(FakeFfmpegTest, UnwritableCacheStillReturnsResults) {
  Script("version ffmpeg version A\nencoder libx264 0\n");
  tmp_.Write("file", "x");
  // The cache's parent is a regular file, so the write cannot succeed, yet Probe still returns all
  // results.
  const auto results = FfmpegEncoders::Probe(ffmpeg_, false, tmp_ / "file/ffmpeg-probe.json", {});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[3].Ok);
}

TEST_F(FakeFfmpegTest, AnFfmpegThatCannotStartStillGivesEveryResultAndTheCache) {
  // A path that is not UTF-8 ends up in the error texts.
  const std::string missing = tmp_ / "ff\xFFmpeg";
  std::vector<ProbeResult> results;
  ASSERT_NO_THROW(results = FfmpegEncoders::Probe(missing, false, cache_, {}));
  ASSERT_EQ(results.size(), 4u);
  for (const ProbeResult& r : results) {
    EXPECT_FALSE(r.Ok) << r.Name;
    ASSERT_TRUE(r.Error && !r.Error->empty()) << r.Name;
    EXPECT_TRUE(platform::IsValidUtf8(*r.Error)) << r.Name;
  }
  // The key "?|" is the version "?" from an ffmpeg that cannot start, plus an empty adapter list.
  // Unlike timeouts, these failures are cached.
  EXPECT_EQ(ProbeCache::Read(cache_, "?|"), results);

  // Invalid UTF-8 handed straight to the cache writer: never an exception out of it.
  const std::vector<ProbeResult> raw{{"libx264", false, false, 1, "bad \xFF\xFE tail"}};
  EXPECT_NO_THROW(ProbeCache::Write(tmp_ / "raw.json", "k", raw, 0));
}

TEST(CandidatesTest, FollowSettingsAndProbeResults) {
  // This helper marks every result as hardware, even libx264, and the cases expect libx264 listed
  // anyway.
  const auto result = [](const char* name, bool ok) { return ProbeResult{name, ok, true, 1, std::nullopt}; };
  const std::vector<ProbeResult> qsv_and_x264{result("h264_nvenc", false), result("h264_qsv", true),
                                              result("h264_vaapi", false), result("libx264", true)};
  const std::vector<ProbeResult> none{result("h264_nvenc", false), result("libx264", false)};
  // A loaded machine at start-up: the software test encode ran out of time, nvenc has no device.
  const std::vector<ProbeResult> timed_out{{"h264_nvenc", false, true, 0, "timeout"},
                                           {"h264_qsv", false, true, 0, "no DRM render node"},
                                           {"h264_vaapi", true, true, 1, std::nullopt},
                                           {"libx264", false, false, 15000, "timeout"}};
  struct Case {
    std::string encoder;
    bool force_software;
    const std::vector<ProbeResult>* results;
    std::vector<std::string> want;
  };
  // Forcing software gives libx264 alone. An explicit name such as vaapi is returned even when
  // unusable, and libopenh264 maps to libx264. "AUTO" is kept as a literal name, so auto is
  // case-sensitive. In the last case qsv, ruled out for lack of a device, is dropped, while the
  // timed-out encoders stay after the usable vaapi.
  const Case cases[] = {
      {"h264_nvenc", true, &qsv_and_x264, {"libx264"}},
      {"auto", false, &qsv_and_x264, {"h264_qsv", "libx264"}},
      {"auto", false, &none, {}},
      {"libopenh264", false, &none, {"libx264"}},
      {"h264_vaapi", false, &none, {"h264_vaapi"}},
      {"AUTO", false, &qsv_and_x264, {"AUTO"}},
      {"auto", false, &timed_out, {"h264_vaapi", "h264_nvenc", "libx264"}},
  };
  for (const Case& c : cases) {
    VideoEncoderSettings video;
    video.Encoder = c.encoder;
    video.ForceSoftware = c.force_software;
    EXPECT_EQ(FfmpegEncoders::Candidates(*c.results, video), c.want) << c.encoder;
  }
}

TEST(ProbeResultTest, ToJsonRoundsMillisecondsHalfToEven) {
  // 812.5 rounds to 812 and 813.5 rounds to 814, the even neighbour each time.
  const std::pair<double, const char*> cases[] = {
      {812.5, "{\"name\":\"libx264\",\"usable\":true,\"hardware\":false,\"probeMs\":812,\"error\":null}"},
      {813.5, "{\"name\":\"libx264\",\"usable\":true,\"hardware\":false,\"probeMs\":814,\"error\":null}"},
  };
  for (auto [ms, want] : cases) EXPECT_EQ((ProbeResult{"libx264", true, false, ms, std::nullopt}.ToJson()), want);
  // Quotes inside the error are escaped as backslash-quote.
  EXPECT_EQ((ProbeResult{"h264_qsv", false, true, 3, "no \"device\""}.ToJson()),
            "{\"name\":\"h264_qsv\",\"usable\":false,\"hardware\":true,\"probeMs\":3,\"error\":\"no \\\"device\\\"\"}");
}

// Debian's ffmpeg: software encoding works, hardware encoders are listed but have no device.
TEST(RealFfmpegTest, ProbeFindsLibx264AndNoHardware) {
  // With no configured path, the locator searches the machine's real environment.
  const auto ffmpeg = FfmpegLocator::Find(std::nullopt);
  ASSERT_TRUE(ffmpeg) << FfmpegLocator::kNotFound;
  EXPECT_TRUE(FfmpegEncoders::Version(*ffmpeg).starts_with("ffmpeg version ")) << FfmpegEncoders::Version(*ffmpeg);
  TempDir tmp;
  // The engine's 15 s per test encode reads a starved machine as "timeout", which keeps libx264 a
  // candidate; here the encode itself is under test, and on two loaded cores it has taken over 15 s.
  ProbeOptions patient;
  patient.TimeoutMs = 120000;
  // Forcing the probe and writing to a fresh temporary file keep any earlier cache from deciding
  // the result.
  const auto results = FfmpegEncoders::Probe(*ffmpeg, true, tmp / "ffmpeg-probe.json", {}, patient);
  ASSERT_EQ(results.size(), 4u);
  for (const ProbeResult& r : results) {
    if (r.Name == "libx264") {
      EXPECT_TRUE(r.Ok) << r.Error.value_or("");
      EXPECT_FALSE(r.Hardware);
    } else {
      EXPECT_FALSE(r.Ok) << r.Name;
      EXPECT_TRUE(r.Hardware) << r.Name;
      EXPECT_TRUE(r.Error && !r.Error->empty()) << r.Name;
    }
  }
  // Default settings must leave libx264 as the only candidate.
  EXPECT_EQ(FfmpegEncoders::Candidates(results, VideoEncoderSettings{}), std::vector<std::string>{"libx264"});
}

}  // namespace
}  // namespace brenic::engine::output::ffmpeg
