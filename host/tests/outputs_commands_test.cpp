// The recording, encoder and output commands against a fake target: every argument failure with
// its exact code and message and no changing call, the values that reach the target, and the
// order of the replay buffer's drop, Configure and re-enable.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/serialize.hpp>
#include <climits>
#include <functional>
#include <system_error>

#include "host/commands/outputs_commands.h"
#include "host/tests/fake_outputs_target.h"
#include "output/destinations/output_error.h"
#include "output/destinations/recording_paths.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using output::ffmpeg::OutputError;
using Strings = std::vector<std::string>;

// A fresh fake target and commands per fixture, so rows share no registered outputs, calls or
// raises.
struct OutputsFixture {
  std::shared_ptr<FakeOutputsTarget> target = std::make_shared<FakeOutputsTarget>();
  OutputsCommands commands{target};

  // Null data is passed as a null argument pointer, which is not the same as an empty JSON object.
  control::ApiResult Run(std::string_view type, const char* data = nullptr) {
    if (!data) return commands.Handle(type, nullptr);
    const json::value value = json::parse(data);
    return commands.Handle(type, &value);
  }
};

// Both busy refusals use this message; only the code tells a running recording from another
// running output.
const std::string kBusy = "stop all outputs before changing encoder settings";

// One failing request: Before prepares the target, then the command must fail with Code and
// Message, where a null Message means the result carries none.
struct FailureRow {
  const char* Type;
  const char* Data;  // null: no data
  std::function<void(FakeOutputsTarget&)> Before;
  std::string Code;
  std::optional<std::string> Message;
};

TEST(OutputsCommandsTest, ArgumentFailuresAnswerBeforeAnyChange) {
  const auto rec_running = [](FakeOutputsTarget& t) { t.Register("rec", true); };
  const auto stream_running = [](FakeOutputsTarget& t) { t.Register("rtmp-1", true, "rtmp"); };
  const auto nothing = [](FakeOutputsTarget&) {};
  // The expected audio and container refusal texts come from the settings' own Validate, so they
  // follow its wording.
  const std::string audio64 = *output::AudioEncoderSettings{48000, 2, 64}.Validate();
  output::RecorderSettings avi;
  avi.Container = "avi";
  // recStart while recording answers with the running file's path. A registered but stopped
  // recording still counts as not recording. A missing id gives an empty name for outputStart, and
  // a non-string or missing id gives no message for stop or remove. Ports must lie within 1 to
  // 65535 in any numeric form. Preset, encoder, rate and profile names are case-sensitive, while
  // "AVI" is lowered and then refused by validation.
  const std::vector<FailureRow> rows = {
      {"recStart", nullptr, rec_running, "already_recording", "/rec/rec.mp4"},
      {"recStart", R"({"name":""})", nothing, "bad_request", *output::ffmpeg::RecordingPaths::NameError("")},
      {"recStart", R"({"name":"a/../b"})", nothing, "bad_request", *output::ffmpeg::RecordingPaths::NameError("a/../b")},
      {"recStop", nullptr, nothing, "not_recording", std::nullopt},
      {"recStop", nullptr, [](FakeOutputsTarget& t) { t.Register("rec", false); }, "not_recording", std::nullopt},
      {"outputStart", R"({"id":"nope"})", nothing, "output_not_found", "nope"},
      {"outputStart", nullptr, nothing, "output_not_found", ""},
      {"outputStop", R"({"id":"nope"})", nothing, "output_not_found", "nope"},
      {"outputStop", R"({"id":5})", nothing, "output_not_found", std::nullopt},
      {"outputStatus", R"({"id":"nope"})", nothing, "output_not_found", "nope"},
      {"outputRemove", R"({"id":"nope"})", nothing, "output_not_found", "nope"},
      {"outputRemove", nullptr, nothing, "output_not_found", std::nullopt},
      {"outputAdd", R"({"kind":"srt","mode":"listener","port":0})", nothing, "bad_request", "port 1..65535"},
      {"outputAdd", R"({"kind":"srt","host":"h","port":65536})", nothing, "bad_request", "port 1..65535"},
      {"outputAdd", R"({"kind":"srt","host":"h","port":1e400})", nothing, "bad_request", "port 1..65535"},
      {"outputAdd", R"({"kind":"srt","host":"h","port":-1e400})", nothing, "bad_request", "port 1..65535"},
      {"encoderSet", R"({"preset":"Ultra"})", nothing, "bad_request", "preset must be economy|balanced|high|ultra"},
      {"encoderSet", R"({"encoder":"h264_amf"})", nothing, "bad_request",
       "encoder must be auto|h264_nvenc|h264_qsv|h264_vaapi|libx264"},
      {"encoderSet", R"({"rate":"CBR"})", nothing, "bad_request", "rate must be cbr|vbr"},
      {"encoderSet", R"({"profile":"baseline"})", nothing, "bad_request", "profile must be main|high"},
      {"encoderSet", R"({"dir":"rec"})", nothing, "bad_request", "dir: a full path"},
      {"encoderSet", R"({"dir":"/a/../b"})", nothing, "bad_request", "dir: a full path"},
      {"encoderSet", R"({"dir":"/a/\u0001"})", nothing, "bad_request", "dir: a full path"},
      {"encoderSet", R"({"dir":""})", nothing, "bad_request", "dir: a full path"},
      // A later check fails after earlier values were taken: still nothing stored.
      {"encoderSet", R"({"preset":"ultra","audioBitrate":64})", nothing, "out_of_range", audio64},
      {"encoderSet", R"({"container":"AVI"})", nothing, "out_of_range", *avi.Validate()},
      {"encoderSet", R"({"bitrate":64})", rec_running, "recording_in_progress", kBusy},
      {"encoderSet", R"({"bitrate":64})", stream_running, "outputs_active", kBusy},
  };
  // Every row must leave no call recorded and no key raised, so each argument check answers before
  // anything reaches the target.
  for (const auto& row : rows) {
    OutputsFixture f;
    row.Before(*f.target);
    const auto result = f.Run(row.Type, row.Data);
    const std::string where = std::string(row.Type) + " " + (row.Data ? row.Data : "(none)");
    EXPECT_FALSE(result.Ok) << where;
    EXPECT_EQ(result.Code, row.Code) << where;
    EXPECT_EQ(result.Message, row.Message) << where;
    EXPECT_EQ(f.target->Calls(), Strings{}) << where;
    EXPECT_TRUE(f.target->raised.empty()) << where;
  }
}

// With no name, recStart registers a record output "rec" whose file base is the configured folder
// plus a generated name, with the configured container. It then starts it and raises "rec" and
// "outputs".
TEST(OutputsCommandsTest, RecStartRegistersAndStartsTheRecordingInTheRecordingsFolder) {
  OutputsFixture f;
  f.target->records.Recorder.Directory = "/media/shows";
  f.target->records.Recorder.Container = "mkv";
  const auto result = f.Run("recStart");
  ASSERT_TRUE(result.Ok);
  EXPECT_EQ(f.target->Calls(), (Strings{"Add rec", "Start rec"}));
  ASSERT_EQ(f.target->added.size(), 1u);
  EXPECT_EQ(f.target->added[0].FileBase, "/media/shows/brenic-20260102-030405");
  EXPECT_EQ(f.target->added[0].Kind, "record");
  EXPECT_EQ(f.target->added[0].Container, "mkv");
  EXPECT_EQ(result.Data->as_object().at("state").as_string(), "recording");
  EXPECT_EQ(f.target->raised, (std::vector<Strings>{{"rec", "outputs"}}));

  // A rooted name replaces the folder; the stopped recording is replaced.
  EXPECT_TRUE(f.Run("recStop").Ok);
  // recStop stops "rec" and asks the encoder to stop if idle but leaves it registered; the next
  // recStart removes the stopped output before adding anew, so no running output is removed.
  const auto again = f.Run("recStart", R"({"name":"/elsewhere/take2"})");
  ASSERT_TRUE(again.Ok);
  EXPECT_EQ(f.target->added.back().FileBase, "/elsewhere/take2");
  EXPECT_EQ(f.target->Calls(),
            (Strings{"Add rec", "Start rec", "Stop rec", "StopEncoderIfIdle", "Remove rec", "Add rec", "Start rec"}));
  EXPECT_EQ(f.target->removed_running, 0);
}

// An Io error or a no-space system error maps to disk_full and anything else to encoder_failed.
// Secrets in messages are masked: a URL's last path part and a token value become four asterisks.
// The keys are raised even though the start failed.
TEST(OutputsCommandsTest, StartFailuresMapToTheirCodesAndRaiseTheKeys) {
  struct Row {
    std::exception_ptr Error;
    std::string Code;
    std::string Message;
  };
  const std::vector<Row> rows = {
      {std::make_exception_ptr(OutputError::Io("disk nearly full: 12 MB free")), "disk_full", "disk nearly full: 12 MB free"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
       "disk_full", std::system_error(std::make_error_code(std::errc::no_space_on_device), "write").what()},
      {std::make_exception_ptr(OutputError::InvalidOperation("rtmp://h/app/KEY refused")), "encoder_failed",
       "rtmp://h/app/**** refused"},
      {std::make_exception_ptr(std::runtime_error("token=abc failed")), "encoder_failed", "token=**** failed"},
  };
  for (const auto& row : rows) {
    OutputsFixture f;
    f.target->Register("out", false, "rtmp");
    f.target->start_error = row.Error;
    const auto result = f.Run("outputStart", R"({"id":"out"})");
    EXPECT_EQ(result.Code, row.Code);
    EXPECT_EQ(result.Message, row.Message);
    EXPECT_EQ(f.target->raised, (std::vector<Strings>{{"rec", "outputs"}}));
  }
  // recStart passes a start failure on unchanged.
  OutputsFixture f;
  // Nothing is registered, so recStart adds its own recording before the start fails.
  f.target->start_error = std::make_exception_ptr(OutputError::Io("disk nearly full: 1 MB free"));
  const auto result = f.Run("recStart");
  EXPECT_EQ(result.Code, "disk_full");
  EXPECT_EQ(result.Message, "disk nearly full: 1 MB free");
}

// An SRT url is built from host, port, mode and latency. A listener ignores the host. Port
// defaults to 9000 and is truncated, so 7001.9 gives 7001. latencyMs is multiplied by 1000, so 3e6
// gives 3000000000 and the 120 ms default gives 120000.
TEST(OutputsCommandsTest, AddBuildsTheSpecAndAnswersItsRefusalsAsBadRequest) {
  struct Row {
    const char* Data;
    std::optional<std::string> Url;
    std::string Id;
  };
  // The passphrase is percent-encoded except for letters, digits and "~-._", with ü taken as its
  // UTF-8 bytes. A given url wins over the host. An absent id becomes the kind plus a number.
  const std::vector<Row> rows = {
      {R"({"kind":"srt","mode":"listener","host":"ignored"})", "srt://0.0.0.0:9000?mode=listener&latency=120000", "srt-3"},
      {R"({"kind":"srt","host":"h.example","port":7001.9,"latencyMs":3e6})",
       "srt://h.example:7001?mode=caller&latency=3000000000", "srt-3"},
      {R"({"kind":"srt","host":"h","passphrase":"a b/\u00fc~-._Z9"})",
       "srt://h:9000?mode=caller&latency=120000&passphrase=a%20b%2F%C3%BC~-._Z9", "srt-3"},
      {R"({"kind":"srt","url":"srt://given:1","host":"h"})", "srt://given:1", "srt-3"},
      {R"({"kind":"rtmp","url":"rtmp://h/app/key","id":"main"})", "rtmp://h/app/key", "main"},
      {R"({"kind":"rtmp","url":"rtmp://h/app/key"})", "rtmp://h/app/key", "rtmp-3"},
  };
  for (const auto& row : rows) {
    OutputsFixture f;
    // With two outputs already registered, a generated id ends in 3.
    f.target->Register("a", false);
    f.target->Register("b", false);
    const auto result = f.Run("outputAdd", row.Data);
    ASSERT_TRUE(result.Ok) << row.Data;
    ASSERT_EQ(f.target->added.size(), 1u);
    EXPECT_EQ(f.target->added[0].Url, row.Url) << row.Data;
    EXPECT_EQ(f.target->added[0].Id, row.Id) << row.Data;
    EXPECT_EQ(f.target->raised, (std::vector<Strings>{{"outputs"}}));
  }
  // A record output without a file goes to the recordings folder.
  OutputsFixture record;
  ASSERT_TRUE(record.Run("outputAdd", R"({"kind":"record","id":"iso"})").Ok);
  // The expected base starts from a default RecorderSettings, so it follows that default folder.
  EXPECT_EQ(record.target->added[0].FileBase, output::RecorderSettings{}.Directory + "/brenic-20260102-030405");
  // Neither host nor listener: no url; the manager's refusal is the answer, masked.
  OutputsFixture srt;
  // add_error makes the fake's add throw after recording the spec; the Argument error's text
  // becomes a bad_request message, and the recorded spec shows no url was built.
  srt.target->add_error = std::make_exception_ptr(OutputError::Argument("srt output needs a url"));
  const auto refused = srt.Run("outputAdd", R"({"kind":"srt","id":"s"})");
  EXPECT_EQ(refused.Code, "bad_request");
  EXPECT_EQ(refused.Message, "srt output needs a url");
  EXPECT_FALSE(srt.target->added[0].Url.has_value());
}

// Stopping a running output also asks the encoder to stop if idle; removal answers with no data
// and raises "rec" and "outputs".
TEST(OutputsCommandsTest, StopRemoveAndStatusWorkOnTheNamedOutput) {
  OutputsFixture f;
  f.target->Register("s", true, "rtmp");
  const auto stopped = f.Run("outputStop", R"({"id":"s"})");
  ASSERT_TRUE(stopped.Ok);
  EXPECT_EQ(stopped.Data->as_object().at("state").as_string(), "stopped");
  EXPECT_EQ(f.target->Calls(), (Strings{"Stop s", "StopEncoderIfIdle"}));
  EXPECT_TRUE(f.Run("outputStatus", R"({"id":"s"})").Ok);
  const auto removed = f.Run("outputRemove", R"({"id":"s"})");
  ASSERT_TRUE(removed.Ok);
  EXPECT_FALSE(removed.Data.has_value());
  EXPECT_EQ(f.target->raised.back(), (Strings{"rec", "outputs"}));
  EXPECT_FALSE(f.target->Find("s").has_value());
}

// Values are converted as stored: container lowered, gop kept fractional, segmentMinutes truncated
// to 15, and a minFreeMB too large for any finite number saturates at INT64_MAX bytes. The
// settings are stored once, then the canvas is configured.
TEST(OutputsCommandsTest, EncoderSetStoresTheChangedCopyAndConfiguresTheCanvas) {
  OutputsFixture f;
  f.target->canvas = {1920, 1080, Rational{30000, 1001}};
  f.target->has_manager = true;
  const auto result = f.Run("encoderSet", R"({"preset":"ultra","bitrate":12000,"container":"MKV","minFreeMB":1e400,
      "rate":"vbr","profile":"main","gop":1.5,"lowLatency":false,"forceSoftware":true,"audioBitrate":192,
      "dir":"/media/rec","fragmented":false,"segmentMinutes":15.9,"encoder":"h264_vaapi"})");
  ASSERT_TRUE(result.Ok) << result.Message.value_or("");
  const auto& r = f.target->records;
  EXPECT_EQ(r.Video.BitrateKbps, 12000);
  EXPECT_EQ(r.Video.Preset, "ultra");
  EXPECT_EQ(r.Video.Rate, output::RateControl::Vbr);
  EXPECT_EQ(r.Video.Profile, output::H264Profile::Main);
  EXPECT_EQ(r.Video.GopSeconds, 1.5);
  EXPECT_EQ(r.Video.Encoder, "h264_vaapi");
  EXPECT_EQ(r.Audio.BitrateKbps, 192);
  EXPECT_EQ(r.Recorder.Container, "mkv");
  EXPECT_EQ(r.Recorder.MinFreeBytes, INT64_MAX);
  EXPECT_EQ(r.Recorder.SegmentMinutes, 15);
  EXPECT_EQ(r.Recorder.Directory, "/media/rec");
  EXPECT_EQ(f.target->Calls(), (Strings{"StoreSettings", "Configure 1920x1080@30000/1001"}));
  const auto& doc = result.Data->as_object();
  EXPECT_EQ(doc.at("encoder").as_string(), "libx264");  // forceSoftware
  // The canvas text shows the rate rounded to 29.97, while Configure received the exact fraction.
  EXPECT_EQ(doc.at("canvas").as_string(), "1920x1080@29.97");
  // The stored bytes are divided by 1048576 to give whole megabytes.
  EXPECT_EQ(doc.at("minFreeMB").as_int64(), INT64_MAX / 1048576);
  EXPECT_EQ(doc.at("rate").as_string(), "vbr");
  Strings keys;
  for (const auto& member : doc) keys.emplace_back(member.key());
  // The key list fixes the document's order, ending with the canvas, the preset table and the
  // active encoder.
  EXPECT_EQ(keys, (Strings{"bitrate", "gop", "rate", "preset", "encoder", "profile", "lowLatency", "bframes",
                           "forceSoftware", "audioBitrate", "dir", "fragmented", "container", "segmentMinutes",
                           "minFreeMB", "canvas", "presets", "active"}));
  // The preset table gives each preset's bitrate in kbps in a fixed order.
  EXPECT_EQ(json::serialize(doc.at("presets")), R"({"economy":2500,"balanced":4500,"high":8000,"ultra":16000})");
  EXPECT_EQ(f.target->raised, (std::vector<Strings>{{"rec", "outputs"}}));
}

// With a replay buffer, the buffer is dropped before Configure and enabled again with the same
// seconds afterwards, and "replay" joins the raised keys.
TEST(OutputsCommandsTest, EncoderSetRestartsTheReplayBufferEvenWhenConfigureThrows) {
  OutputsFixture f;
  f.target->has_manager = true;
  f.target->replay_seconds = 30;
  ASSERT_TRUE(f.Run("encoderSet", R"({"bitrate":6000})").Ok);
  EXPECT_EQ(f.target->Calls(), (Strings{"StoreSettings", "DropReplay", "Configure 1920x1080@30/1", "EnableReplay 30"}));
  EXPECT_EQ(f.target->raised.back(), (Strings{"rec", "outputs", "replay"}));

  OutputsFixture g;
  g.target->has_manager = true;
  g.target->replay_seconds = 45;
  // An output started by another command after the look: refused as at the look, nothing changed.
  g.target->configure_busy = true;
  // Keeps the stored bitrate to show that the refused request leaves the settings as they were.
  const int kept = g.target->records.Video.BitrateKbps;
  const auto refused = g.Run("encoderSet", R"({"bitrate":6000})");
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Code, "outputs_active");
  EXPECT_EQ(refused.Message, kBusy);
  // The second StoreSettings puts the earlier settings back after Configure reports busy, and the
  // replay buffer is still enabled again with its 45 seconds.
  EXPECT_EQ(g.target->Calls(), (Strings{"StoreSettings", "DropReplay", "Configure 1920x1080@30/1", "StoreSettings",
                                        "EnableReplay 45"}));
  EXPECT_EQ(g.target->records.Video.BitrateKbps, kept);
  EXPECT_EQ(g.target->raised, (std::vector<Strings>{{"rec", "outputs", "replay"}}));
  // Any failure of the manager still reaches the caller, the records as they were.
  g.target->configure_busy = false;
  g.target->configure_error = std::make_exception_ptr(OutputError::Io("no room"));
  // A Configure error other than busy propagates as an exception instead of a result, and the
  // stored bitrate is still the kept one.
  EXPECT_THROW(g.Run("encoderSet", R"({"bitrate":6000})"), OutputError);
  EXPECT_EQ(g.target->records.Video.BitrateKbps, kept);

  // Without a manager only the records change.
  OutputsFixture h;
  // Without a manager the settings are only stored, and encoderGet then reports no active encoder.
  ASSERT_TRUE(h.Run("encoderSet", R"({"bitrate":6000})").Ok);
  EXPECT_EQ(h.target->Calls(), (Strings{"StoreSettings"}));
  EXPECT_TRUE(h.Run("encoderGet").Data->as_object().at("active").is_null());
}

TEST(OutputsCommandsTest, EncodersListsTheProbeAndTheFirstCandidate) {
  // Builds a probe of the four encoders where only the named ones are usable, and returns the
  // encoders document with the target's recorded reads added under "reads".
  const auto result = [](bool x264, bool vaapi, const char* data) {
    OutputsFixture f;
    for (const char* name : {"h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"}) {
      output::ffmpeg::ProbeResult r;
      r.Name = name;
      r.Ok = (std::string(name) == "libx264" && x264) || (std::string(name) == "h264_vaapi" && vaapi);
      r.Hardware = std::string(name) != "libx264";
      if (!r.Ok) r.Error = "no device";
      f.target->probe.push_back(r);
    }
    auto data_doc = f.Run("encoders", data).Data->as_object();
    data_doc["reads"] = json::value_from(f.target->reads);
    return data_doc;
  };
  // "refresh":true makes the command probe again, recorded as "Probe refresh", while no data gives
  // a plain "Probe" read.
  const auto software = result(true, false, R"({"refresh":true})");
  EXPECT_EQ(software.at("selected").as_string(), "libx264");
  EXPECT_FALSE(software.at("selectedHardware").as_bool());
  EXPECT_EQ(json::serialize(software.at("order")), R"(["h264_nvenc","h264_qsv","h264_vaapi","libx264"])");
  EXPECT_EQ(software.at("encoders").as_array().size(), 4u);
  EXPECT_EQ(software.at("encoders").as_array()[3].as_object().at("usable").as_bool(), true);
  EXPECT_EQ(json::serialize(software.at("reads")), R"(["Probe refresh"])");
  EXPECT_EQ(software.at("audio").as_object().at("rate").as_int64(), 48000);
  // The selection is the first usable name in the fixed order, so VAAPI beats libx264 when both
  // work, and nothing usable gives null.
  const auto hardware = result(true, true, nullptr);
  EXPECT_EQ(hardware.at("selected").as_string(), "h264_vaapi");
  EXPECT_TRUE(hardware.at("selectedHardware").as_bool());
  EXPECT_EQ(json::serialize(hardware.at("reads")), R"(["Probe"])");
  EXPECT_TRUE(result(false, false, nullptr).at("selected").is_null());
}

}  // namespace
}  // namespace brenic::engine::host
