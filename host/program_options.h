// ProgramOptions: the engine program's command line, read once at start-up before anything is
// created. Every number is range-checked while it is read, so a bad option ends the program with
// one error line (exit 2) instead of failing later in a subsystem that was already running:
// - canvas: even sides 128x96..4096x2304 and 1..120 frames per second (the encoder's own rule,
//   so every canvas can record and stream);
// - "--inputs", "--slots", "--media": at most 16 (negative values mean none);
// - "--port" 0..65535, "--webcam" 0 or more, a token of at least 16 characters;
// - "--rec-bitrate" (read only with "--record-to") by the encoder settings' validation.
// Integers: optional surrounding ASCII white space, one optional sign, decimal digits, 32 bits.
// "--fps": the same with a fraction and an exponent; ',' in the integer part is a group separator
// ("29,97" reads as 2997 and is then out of range); "nan" and "inf" are malformed.
// Error texts name the option and the value as given; a token is never shown.
// Pure apart from reading "--token-file"; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/capability_profile.h"
#include "core/rational.h"
#include "host/command_line.h"

namespace brenic::engine::host {

// A malformed or out-of-range option: the program prints "BrenicEngine: " + what() and exits 2.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramOptions {
  static constexpr int32_t kMaxInputs = 16;
  static constexpr int32_t kMinTokenChars = 16;
  static constexpr std::size_t kMaxTokenFileBytes = 65536;

  bool VcamRemove = false;
  std::optional<CapabilityProfile> Profile;  // an unknown name gives none
  int32_t Width = 1280;
  int32_t Height = 720;
  Rational Fps{30, 1};
  int32_t PreviewDivisor = 2;
  int32_t Inputs = 2;
  std::string Audio = "tone";
  std::optional<std::string> Token;  // from "--token", replaced by "--token-file"
  uint16_t Port = 0;
  int32_t Seconds = 0;  // 0 or less: until SIGINT/SIGTERM
  bool Warp = false;
  std::optional<std::string> Title1;
  std::optional<std::string> Title2;
  std::optional<int32_t> Webcam;
  std::optional<int32_t> Slots;
  std::optional<std::string> Preset;
  int32_t Media = 2;
  bool Replay = true;
  bool Stinger = true;
  bool AllocTrace = false;
  std::optional<std::string> RecordTo;  // as given
  std::optional<int32_t> RecBitrateKbps;
  bool RecFragmented = true;
  bool RecSoftware = false;

  // Reads every option in the program's order. Throws OptionError.
  static ProgramOptions Read(const CommandLine& line);
};

// What "--record-to" needs before anything starts: the folder of the file's full path exists,
// and ffmpeg is found. The error text (the program exits 1 with it), or none.
std::optional<std::string> RecordToProblem(const std::string& record_to);

// The token file's text: binary read of at most 64 KiB, a UTF-8 byte-order mark dropped, ASCII
// white space trimmed. Throws OptionError naming the path ("--token-file <path>: <reason>").
std::string ReadTokenFile(const std::string& path);

}  // namespace brenic::engine::host
