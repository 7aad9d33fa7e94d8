/*
 * Handles the recording, output and encoder commands over an OutputsTarget. Handle answers the
 * read-only commands at once and waits for the encoder's pending frames before a stop. It runs
 * outputAdd under the claims' short lock. Each remaining command runs while holding an
 * OutputClaims claim on its output id or on the settings. Exception text passes through LogMask
 * before it reaches the client. Successful changes raise the "rec" and "outputs" notifications,
 * plus "replay" when encoderSet rebuilt the replay buffer.
 */
#include "host/commands/outputs_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "host/commands/client_values.h"
#include "host/commands/live_outputs_target.h"
#include "output/destinations/output_error.h"
#include "output/destinations/recording_paths.h"
#include "output/encoder/ffmpeg_encoders.h"
#include "output/encoder/log_mask.h"
#include "platform/base/ascii.h"
#include "platform/base/numbers.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using output::ffmpeg::FfmpegEncoders;
using output::ffmpeg::LogMask;
using output::ffmpeg::OutputError;
using output::ffmpeg::OutputSpec;
using output::ffmpeg::RecordingPaths;
using platform::Bool;
using platform::Num;
using platform::Str;

// The fixed id of the main recording, used by recStart, recStop and encoderSet's busy check.
constexpr const char* kRecId = "rec";
// Notification keys raised after anything that may change an output's running state.
const std::vector<std::string> kRecKeys{"rec", "outputs"};

struct Preset {
  const char* Name;
  int32_t Kbps;
};
// Each preset sets both the preset name and the bitrate in kbps in encoderSet; EncoderSettingsJson
// lists them under "presets".
constexpr std::array<Preset, 4> kPresets{{{"economy", 2500}, {"balanced", 4500}, {"high", 8000}, {"ultra", 16000}}};

// Joins the known encoder names with the separator, e.g. "|" for encoderSet's error message; an
// empty list gives an empty string.
std::string KnownEncoders(std::string_view separator) {
  std::string text;
  for (const auto& name : FfmpegEncoders::Known()) {
    if (!text.empty()) text += separator;
    text += name;
  }
  return text;
}

// Every byte except the unreserved ASCII letters, digits and - . _ ~ as %XX (upper-case hex).
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // Each escaped byte becomes three characters, high nibble then low, e.g. a space (0x20)
      // becomes %20 and '&' (0x26) becomes %26, so a passphrase cannot break the composed query
      // string.
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = platform::AsciiLower(c);
  return text;
}

// Maps an absent object to JSON null, so "active" is always present in the settings document.
json::value OrNull(const std::optional<json::object>& o) { return o ? json::value(*o) : json::value(nullptr); }

// Thrown by a failed argument check of encoderSet; nothing is stored.
struct Refused {
  std::string Code;
  std::string Message;
};

}  // namespace

OutputsCommands::OutputsCommands(std::shared_ptr<OutputsTarget> target) : target_(std::move(target)) {}

ApiResult OutputsCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "recStatus") return ApiResult::Success(target_->RecStatus());
  if (type == "encoderGet") return ApiResult::Success(EncoderSettingsJson());
  if (type == "encoders") return EncodersList(data);
  if (type == "outputStatus") return OutputStatus(data);
  // A recording holds the program up to the press of stop: the encoder's last frames reach it
  // before the stop, waited for before the output is claimed.
  if (type == "recStop") target_->AwaitEncoded(kRecId);
  // Waited for before the claim is taken, so waiting for frames does not hold the output against
  // other commands; a missing id is passed as the empty string.
  if (type == "outputStop") target_->AwaitEncoded(Str(data, "id").value_or(""));
  // outputAdd takes no claim: it registers under the claims' lock and waits only while its chosen
  // id is held.
  if (type == "outputAdd") return OutputAdd(data);
  // The rest hold their output, or the settings, until they answer; never a lock.
  OutputClaims& claims = target_->Claims();
  if (type == "recStart") {
    // The claim must be a named local: it then lives until RecStart's result is built, whereas an
    // unnamed temporary would release at once.
    const auto claim = claims.Output(kRecId);
    return RecStart(data);
  }
  if (type == "recStop") {
    const auto claim = claims.Output(kRecId);
    return RecStop();
  }
  if (type == "outputStart") {
    // Read once, so the claimed id and the started id are the same string.
    const std::string id = Str(data, "id").value_or("");
    const auto claim = claims.Output(id);
    return StartOutput(id);
  }
  if (type == "outputStop") {
    const auto claim = claims.Output(Str(data, "id").value_or(""));
    return OutputStop(data);
  }
  if (type == "outputRemove") {
    const auto claim = claims.Output(Str(data, "id").value_or(""));
    return OutputRemove(data);
  }
  if (type == "encoderSet") {
    const auto claim = claims.Settings();
    return EncoderSet(data);
  }
  return ApiResult::Fail("unknown_type", std::string(type));
}

ApiResult OutputsCommands::RecStart(const json::value* data) {
  target_->EnsureManager();
  const auto rec = target_->Find(kRecId);
  // Checked under the rec claim, so a second recStart queued behind a successful one answers
  // already_recording with the path.
  if (rec && rec->Running) return ApiResult::Fail("already_recording", rec->Path);
  const EncoderRecords records = target_->Settings();
  const auto& recorder = records.Recorder;
  OutputSpec spec;
  spec.Id = kRecId;
  spec.Kind = "record";
  spec.Fragmented = recorder.Fragmented;
  spec.Container = recorder.Container;
  spec.SegmentMinutes = recorder.SegmentMinutes;
  // Name and path errors become bad_request before anything is removed, so a failed request keeps
  // the previous stopped recording registered.
  try {
    const std::string name = Str(data, "name").value_or(target_->NameNow(recorder.NamePattern));
    spec.FileBase = RecordingPaths::Combine(recorder.Directory, name);
  } catch (const std::exception& e) {
    return ApiResult::Fail("bad_request", LogMask::Mask(e.what()));
  }
  // A stopped recording stays registered until now.
  if (rec) target_->Remove(kRecId);
  try {
    target_->Add(spec);
  } catch (const std::exception& e) {
    // The old recording is already removed at this point, so clients are told even though the add
    // failed.
    if (rec) target_->Raise(kRecKeys);
    return ApiResult::Fail("bad_request", LogMask::Mask(e.what()));
  }
  // StartOutput raises its own notifications and picks the failure code; on success the answer is
  // the recording status, not the output status.
  ApiResult started = StartOutput(kRecId);
  if (!started.Ok) return started;
  return ApiResult::Success(target_->RecStatus());
}

// Maps failures to client codes. An unknown id gives output_not_found. I/O output errors and any
// std::system_error give disk_full. Everything else gives encoder_failed. Every outcome except the
// missing id raises kRecKeys, so clients see both failed and started states.
ApiResult OutputsCommands::StartOutput(const std::string& id) {
  try {
    target_->EnsureManager();
    target_->Start(id);
  } catch (const OutputError& e) {
    switch (e.GetKind()) {
      case OutputError::Kind::KeyNotFound:
        return ApiResult::Fail("output_not_found", id);
      case OutputError::Kind::Io:
        target_->Raise(kRecKeys);
        return ApiResult::Fail("disk_full", LogMask::Mask(e.what()));
      default:
        target_->Raise(kRecKeys);
        return ApiResult::Fail("encoder_failed", LogMask::Mask(e.what()));
    }
  } catch (const std::system_error& e) {
    target_->Raise(kRecKeys);
    return ApiResult::Fail("disk_full", LogMask::Mask(e.what()));
  } catch (const std::exception& e) {
    target_->Raise(kRecKeys);
    return ApiResult::Fail("encoder_failed", LogMask::Mask(e.what()));
  }
  target_->Raise(kRecKeys);
  return ApiResult::Success(target_->Status(id));
}

ApiResult OutputsCommands::RecStop() {
  // Checks HasManager rather than calling EnsureManager, so a stop never creates the manager just
  // to answer not_recording.
  const auto rec = target_->HasManager() ? target_->Find(kRecId) : std::nullopt;
  if (!rec || !rec->Running) return ApiResult::Fail("not_recording");
  target_->Stop(kRecId);
  // Called after each stop; whether the encoder actually ends is left to the target.
  target_->StopEncoderIfIdle();
  target_->Raise(kRecKeys);
  return ApiResult::Success(target_->RecStatus());
}

ApiResult OutputsCommands::OutputAdd(const json::value* data) {
  const std::string kind = Str(data, "kind").value_or("");
  std::optional<std::string> id = Str(data, "id");
  std::optional<std::string> url = Str(data, "url");
  // An srt output without a url gets one composed from its fields, but only when a host is given
  // or the mode is listener; otherwise the url stays absent and the spec goes to the target as it
  // is.
  if (kind == "srt" && !url) {
    const std::string mode = Str(data, "mode").value_or("caller");
    const auto host = Str(data, "host");
    if (host || mode == "listener") {
      // The port defaults to 9000; e.g. port 70000 is refused before any url is built.
      const int32_t port = Num(data, "port") ? platform::ToInt32(*Num(data, "port")) : 9000;
      if (port < 1 || port > 65535) return ApiResult::Fail("bad_request", "port 1..65535");
      // Microseconds in 64 bits: a latency above 2147483 ms overflows 32.
      const int64_t latency =
          static_cast<int64_t>(Num(data, "latencyMs") ? platform::ToInt32(*Num(data, "latencyMs")) : 120) * 1000;
      std::string composed = "srt://" + (mode == "listener" ? std::string("0.0.0.0") : host.value_or("")) + ":" +
                             std::to_string(port) + "?mode=" + mode + "&latency=" + std::to_string(latency);
      if (const auto passphrase = Str(data, "passphrase")) composed += "&passphrase=" + PercentEncode(*passphrase);
      url = std::move(composed);
    }
  }
  const EncoderRecords records = target_->Settings();
  const auto& recorder = records.Recorder;
  std::optional<std::string> file = Str(data, "file");
  OutputSpec spec;
  spec.Kind = kind;
  spec.Url = url;
  spec.Fragmented = recorder.Fragmented;
  spec.Container = recorder.Container;
  spec.SegmentMinutes = recorder.SegmentMinutes;
  json::object status;
  {
    // Registering is quick: under the claims' lock, so two adds without an id count apart. An id
    // that another command is busy with (a recStart between its old and new recording) is waited
    // for.
    auto lock = target_->Claims().Lock();
    // With no id, the id counts the outputs, e.g. two registered srt outputs give "srt-3". If that
    // id is held, WaitUntilFree releases the lock while waiting and returns false, so the count is
    // taken again, since outputs may have changed meanwhile.
    do {
      // Counting the outputs creates the manager; its failure is not a bad request.
      spec.Id = id ? *id : kind + "-" + std::to_string(target_->OutputCount() + 1);
    } while (!target_->Claims().WaitUntilFree(lock, spec.Id));
    try {
      // A record output with no file gets a default name from the recorder's directory and
      // pattern, made under the lock like the id.
      if (!file && kind == "record") file = RecordingPaths::Combine(recorder.Directory, target_->NameNow(recorder.NamePattern));
      spec.FileBase = file;
      target_->EnsureManager();
      status = target_->Add(spec);
    } catch (const std::exception& e) {
      return ApiResult::Fail("bad_request", LogMask::Mask(e.what()));
    }
  }
  // Raised after the lock is dropped; only "outputs" is raised, not "rec".
  target_->Raise({"outputs"});
  return ApiResult::Success(std::move(status));
}

ApiResult OutputsCommands::OutputStop(const json::value* data) {
  target_->EnsureManager();
  const auto id = Str(data, "id");
  if (!target_->Find(id.value_or(""))) return ApiResult::Fail("output_not_found", id);
  // Stop's own answer is checked as well; the idle check and the notification run before that
  // failure is answered, either way.
  const auto status = target_->Stop(*id);
  target_->StopEncoderIfIdle();
  target_->Raise(kRecKeys);
  if (!status) return ApiResult::Fail("output_not_found", id);
  return ApiResult::Success(*status);
}

// Runs with no claim, so it may report an output that another command is starting or stopping.
ApiResult OutputsCommands::OutputStatus(const json::value* data) {
  target_->EnsureManager();
  const auto id = Str(data, "id");
  if (!target_->Find(id.value_or(""))) return ApiResult::Fail("output_not_found", id);
  return ApiResult::Success(target_->Status(id.value_or("")));
}

ApiResult OutputsCommands::OutputRemove(const json::value* data) {
  const auto id = Str(data, "id");
  // Without a manager nothing can be registered, so the command answers output_not_found without
  // creating one.
  if (!target_->HasManager() || !target_->Remove(id.value_or(""))) return ApiResult::Fail("output_not_found", id);
  target_->Raise(kRecKeys);
  return ApiResult::Success();
}

ApiResult OutputsCommands::EncoderSet(const json::value* data) {
  // The code depends on whether the main recording is among the running outputs; the message is
  // the same either way.
  const auto busy = [this] {
    const auto rec = target_->Find(kRecId);
    return ApiResult::Fail(rec && rec->Running ? "recording_in_progress" : "outputs_active",
                           "stop all outputs before changing encoder settings");
  };
  // A first look; a false answer from Configure below is answered the same way.
  if (target_->HasManager() && target_->DestinationsActive()) return busy();
  // Works on a copy; nothing reaches the target until every check has passed.
  EncoderRecords r = target_->Settings();
  auto& v = r.Video;
  auto& a = r.Audio;
  auto& rec = r.Recorder;
  try {
    if (const auto preset = Str(data, "preset")) {
      const Preset* found = nullptr;
      for (const auto& p : kPresets) {
        if (*preset == p.Name) found = &p;
      }
      if (!found) throw Refused{"bad_request", "preset must be economy|balanced|high|ultra"};
      // A bitrate in the same request is applied after the preset and wins, e.g. preset "high"
      // with bitrate 6000 stores 6000 under the name "high".
      v.Preset = found->Name;
      v.BitrateKbps = found->Kbps;
    }
    if (const auto encoder = Str(data, "encoder")) {
      const auto& known = FfmpegEncoders::Known();
      // "auto" is accepted in addition to the known names.
      if (*encoder != "auto" && std::find(known.begin(), known.end(), *encoder) == known.end())
        throw Refused{"bad_request", "encoder must be auto|" + KnownEncoders("|")};
      v.Encoder = *encoder;
    }
    // Numbers are only converted here; their ranges are judged by Validate below.
    if (const auto bitrate = Num(data, "bitrate")) v.BitrateKbps = platform::ToInt32(*bitrate);
    if (const auto gop = Num(data, "gop")) v.GopSeconds = *gop;
    if (const auto rate = Str(data, "rate")) {
      if (*rate == "cbr") {
        v.Rate = output::RateControl::Cbr;
      } else if (*rate == "vbr") {
        v.Rate = output::RateControl::Vbr;
      } else {
        throw Refused{"bad_request", "rate must be cbr|vbr"};
      }
    }
    if (const auto profile = Str(data, "profile")) {
      if (*profile == "main") {
        v.Profile = output::H264Profile::Main;
      } else if (*profile == "high") {
        v.Profile = output::H264Profile::High;
      } else {
        throw Refused{"bad_request", "profile must be main|high"};
      }
    }
    if (const auto low = Bool(data, "lowLatency")) v.LowLatency = *low;
    if (const auto force = Bool(data, "forceSoftware")) v.ForceSoftware = *force;
    if (const auto audio = Num(data, "audioBitrate")) a.BitrateKbps = platform::ToInt32(*audio);
    if (const auto dir = Str(data, "dir")) {
      // The folder rule of every client path: a relative folder would make every later default
      // recording fail and put marks under the working folder.
      if (!IsClientPath(*dir) || RecordingPaths::PathError("dir", *dir)) throw Refused{"bad_request", "dir: a full path"};
      rec.Directory = *dir;
    }
    if (const auto fragmented = Bool(data, "fragmented")) rec.Fragmented = *fragmented;
    if (const auto container = Str(data, "container")) rec.Container = Lower(*container);
    if (const auto minutes = Num(data, "segmentMinutes")) rec.SegmentMinutes = platform::ToInt32(*minutes);
    // Megabytes convert to bytes, e.g. 500 becomes 524288000; EncoderSettingsJson divides back
    // with integer division.
    if (const auto min_free = Num(data, "minFreeMB")) rec.MinFreeBytes = platform::ToInt64(*min_free * 1048576.0);
    // Validated after every field is applied, so ranges are judged on the combined result; the
    // first error found (video, then audio, then recorder) is answered.
    for (const auto& error : {v.Validate(), a.Validate(), rec.Validate()}) {
      if (error) throw Refused{"out_of_range", *error};
    }
  } catch (const Refused& refused) {
    return ApiResult::Fail(refused.Code, refused.Message);
  }
  // The stored records before this call, kept for the undo.
  const EncoderRecords before = target_->Settings();
  target_->StoreSettings(r);
  std::vector<std::string> keys = kRecKeys;
  std::optional<double> replay;
  // With no manager, storing the records is the whole change.
  if (target_->HasManager()) {
    // A running replay buffer is dropped before Configure and re-enabled with the same seconds
    // afterwards, whether Configure takes the change or not.
    replay = target_->ReplaySeconds();
    if (replay) {
      keys.emplace_back("replay");
      target_->DropReplay();
    }
    // The manager encodes the canvas, whatever size the record holds.
    EncoderRecords configured = r;
    const CanvasInfo canvas = target_->Canvas();
    configured.Video.Width = canvas.Width;
    configured.Video.Height = canvas.Height;
    configured.Video.FpsNum = canvas.Fps.Num;
    configured.Video.FpsDen = canvas.Fps.Den;
    // Nothing changes when the manager refuses: the records keep what it keeps, and the replay
    // buffer the change dropped comes back.
    const auto undo = [&] {
      target_->StoreSettings(before);
      if (replay) target_->EnableReplay(*replay);
      target_->Raise(keys);
    };
    bool taken = false;
    try {
      taken = target_->Configure(configured);
    } catch (...) {
      undo();
      // Rethrown after the undo, so the caller sees the manager's exception with the previous
      // records back in place.
      throw;
    }
    if (!taken) {  // an output another command started since the look above
      undo();
      return busy();
    }
    if (replay) target_->EnableReplay(*replay);
  }
  target_->Raise(keys);
  return ApiResult::Success(EncoderSettingsJson());
}

ApiResult OutputsCommands::EncodersList(const json::value* data) {
  target_->EnsureManager();
  // refresh is passed through to Probe and defaults to false.
  const bool refresh = Bool(data, "refresh").value_or(false);
  const auto results = target_->Probe(refresh);
  const auto candidates = FfmpegEncoders::Candidates(results, target_->Settings().Video);
  json::array encoders;
  // Each probe result serializes itself to text, which is parsed back into a JSON value for the
  // array.
  for (const auto& result : results) encoders.push_back(json::parse(result.ToJson()));
  json::array order;
  for (const auto& name : FfmpegEncoders::Known()) order.emplace_back(name);
  json::object o;
  o["encoders"] = std::move(encoders);
  o["order"] = std::move(order);
  // The selected encoder is the first candidate for the current video settings, or null when there
  // is none.
  o["selected"] = candidates.empty() ? json::value(nullptr) : json::value(candidates.front());
  o["selectedHardware"] = !candidates.empty() && FfmpegEncoders::IsHardware(candidates.front());
  o["ffmpeg"] = target_->FfmpegPath();
  // The audio block is fixed values, not read from the stored settings.
  o["audio"] = json::object{{"name", "aac (FFmpeg native)"},
                            {"codec", "AAC-LC"},
                            {"rate", 48000},
                            {"bitrates", json::array{96, 128, 160, 192, 256, 320}}};
  return ApiResult::Success(std::move(o));
}

json::object OutputsCommands::EncoderSettingsJson() const {
  const EncoderRecords r = target_->Settings();
  const CanvasInfo canvas = target_->Canvas();
  json::object presets;
  for (const auto& p : kPresets) presets[p.Name] = p.Kbps;
  json::object o;
  o["bitrate"] = r.Video.BitrateKbps;
  o["gop"] = r.Video.GopSeconds;
  o["rate"] = r.Video.Rate == output::RateControl::Cbr ? "cbr" : "vbr";
  o["preset"] = r.Video.Preset;
  // With forceSoftware on, the software encoder's name is reported, whatever name is stored.
  o["encoder"] = r.Video.ForceSoftware ? std::string(FfmpegEncoders::kSoftware) : r.Video.Encoder;
  o["profile"] = r.Video.Profile == output::H264Profile::Main ? "main" : "high";
  o["lowLatency"] = r.Video.LowLatency;
  o["bframes"] = 0;
  o["forceSoftware"] = r.Video.ForceSoftware;
  o["audioBitrate"] = r.Audio.BitrateKbps;
  o["dir"] = r.Recorder.Directory;
  o["fragmented"] = r.Recorder.Fragmented;
  o["container"] = r.Recorder.Container;
  o["segmentMinutes"] = r.Recorder.SegmentMinutes;
  // Integer division: e.g. 524288000 bytes reads back as 500, and a value that is not a whole
  // megabyte rounds down.
  o["minFreeMB"] = r.Recorder.MinFreeBytes / 1048576;
  o["canvas"] = std::to_string(canvas.Width) + "x" + std::to_string(canvas.Height) + "@" + canvas.Fps.ToString();
  o["presets"] = std::move(presets);
  o["active"] = OrNull(target_->EncoderStatus());
  return o;
}

// Each call builds a new handler over a new LiveOutputsTarget for the given engine.
std::unique_ptr<CommandHandler> MakeOutputsCommands(LiveEngine& engine) {
  return std::make_unique<OutputsCommands>(std::make_shared<LiveOutputsTarget>(engine));
}

}  // namespace brenic::engine::host
