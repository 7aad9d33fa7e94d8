/*
 * Parses and checks the command line into ProgramOptions. A local Reader turns each option's text
 * into an integer, a count, an even side, a frame rate, a string or a switch, and throws
 * OptionError with a one-line message at the first bad value. Read applies a profile's values
 * first so that explicit options override them, and takes the token from --token or a file; the
 * file wins when both are given. It also checks the recording bitrate against the final size and
 * rate. RecordToProblem separately checks the recording path and whether ffmpeg can be found.
 */
#include "host/program_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/profile_catalog.h"
#include "output/encoder/ffmpeg_locator.h"
#include "output/encoder/video_encoder_settings.h"
#include "platform/base/ascii.h"
#include "platform/base/numbers.h"
#include "platform/base/unique_fd.h"
#include "platform/base/utf8.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {

namespace {

// All four bounds are even, so Side's evenness check can be met at each end of the range.
constexpr int32_t kMinWidth = 128, kMaxWidth = 4096, kMinHeight = 96, kMaxHeight = 2304;
constexpr double kMinFps = 1, kMaxFps = 120;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value as it appears in an error line: quoted and escaped, so a value holding a line break
// still gives one line.
std::string Quoted(std::string_view value) {
  std::string out;
  platform::AppendJsonString(out, value);
  return out;
}

// Control characters of a path replaced, so the error stays one line.
std::string ShownPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    // Only bytes below 0x20 and DEL become '?'; the bytes of multi-byte UTF-8 characters are 0x80
    // or above and stay.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Optional sign, then nothing but decimal digits; 32-bit. Locale-free.
enum class IntParse { Ok, Malformed, TooLarge };
IntParse ParseInt32(std::string_view text, int32_t& out) {
  text = platform::TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntParse::Malformed;
  for (char c : text) {
    // Only digits may follow the sign, so "0x10", "1.0" or "1 2" are malformed rather than partly
    // read.
    if (!IsDigit(c)) return IntParse::Malformed;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // A negative value may reach 2^31 because int32 holds -2147483648, so "-2147483648" is accepted
  // while "2147483648" is TooLarge.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (error == std::errc::result_out_of_range || magnitude > limit) return IntParse::TooLarge;
  if (error != std::errc() || end != text.data() + text.size()) return IntParse::Malformed;
  // Negating in 64 bits keeps a magnitude of 2^31 from overflowing before it is narrowed to int32.
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return IntParse::Ok;
}

// Decimal number with fraction and exponent; ',' dropped from the integer part. No words.
std::optional<double> ParseFps(std::string_view text) {
  text = platform::TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string plain;
  bool integer_part = true;
  for (char c : text) {
    // Commas are dropped only before the first '.', 'e' or 'E', so "1,000" reads as 1000 while
    // "29.9,7" keeps its comma and fails.
    if (integer_part && c == ',') continue;
    if (c == '.' || c == 'e' || c == 'E') integer_part = false;
    plain += c;
  }
  // Requiring a digit or '.' first refuses words such as "inf" or "nan" and a second sign as in
  // "--5", which from_chars would otherwise see as "-5".
  if (plain.empty() || !(IsDigit(plain.front()) || plain.front() == '.')) return std::nullopt;
  double value = 0;
  const char* last = plain.data() + plain.size();
  const auto [end, error] = std::from_chars(plain.data(), last, value, std::chars_format::general);
  if (error != std::errc() || end != last) return std::nullopt;
  return negative ? -value : value;
}

class Reader {
 public:
  explicit Reader(const CommandLine& line) : line_(line) {}

  // The option's integer, or none when it is absent. Throws for a malformed value.
  std::optional<int32_t> Int(std::string_view option) const {
    const auto text = line_.Value(option);
    if (!text) return std::nullopt;
    int32_t value = 0;
    switch (ParseInt32(*text, value)) {
      case IntParse::Ok:
        return value;
      case IntParse::TooLarge:
        // The value is quoted and escaped, so a line break in it still yields a one-line error.
        throw OptionError(std::string(option) + " " + Quoted(*text) + " is not a 32-bit integer");
      case IntParse::Malformed:
        break;
    }
    throw OptionError(std::string(option) + " " + Quoted(*text) + " is not an integer");
  }

  std::optional<int32_t> IntIn(std::string_view option, int32_t low, int32_t high) const {
    const auto value = Int(option);
    if (value && (*value < low || *value > high)) {
      throw OptionError(std::string(option) + " " + std::to_string(*value) + " is out of range (" +
                        std::to_string(low) + ".." + std::to_string(high) + ")");
    }
    return value;
  }

  // A count of inputs or players: at most 16; a negative one means none.
  std::optional<int32_t> Count(std::string_view option) const {
    const auto value = Int(option);
    // Only the upper bound is checked; a negative count passes through unchanged.
    if (value && *value > ProgramOptions::kMaxInputs) {
      throw OptionError(std::string(option) + " " + std::to_string(*value) + " is out of range (at most " +
                        std::to_string(ProgramOptions::kMaxInputs) + ")");
    }
    return value;
  }

  std::optional<int32_t> Side(std::string_view option, int32_t low, int32_t high) const {
    const auto value = IntIn(option, low, high);
    // Evenness is checked after the range, so an odd value outside the range reports the range
    // first.
    if (value && *value % 2 != 0) throw OptionError(std::string(option) + " " + std::to_string(*value) + " is not even");
    return value;
  }

  std::optional<double> Fps() const {
    const auto text = line_.Value("--fps");
    if (!text) return std::nullopt;
    const auto value = ParseFps(*text);
    if (!value) throw OptionError("--fps " + Quoted(*text) + " is not a number");
    // For example, 0.5 or 240 is refused, with the parsed number shown in the message.
    if (!(*value >= kMinFps && *value <= kMaxFps)) {
      throw OptionError("--fps " + platform::FormatNumber(*value) + " is out of range (1..120)");
    }
    return value;
  }

  std::optional<std::string> Text(std::string_view option) const { return line_.Value(option); }
  bool Switch(std::string_view option) const { return line_.Has(option); }
  // A "present unless exactly 0" option.
  bool NotZero(std::string_view option) const { return line_.Value(option) != "0"; }

 private:
  const CommandLine& line_;
};

void CheckToken(const std::string& token, const std::string& source) {
  // Code points are counted, not bytes, so a multi-byte character counts once toward
  // kMinTokenChars.
  if (platform::CountCodePoints(token) < ProgramOptions::kMinTokenChars) {
    throw OptionError(source + " the token is shorter than " + std::to_string(ProgramOptions::kMinTokenChars) +
                      " characters");
  }
}

}  // namespace

std::string ReadTokenFile(const std::string& path) {
  const std::string prefix = "--token-file " + ShownPath(path) + ": ";
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OptionError(prefix + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      throw OptionError(prefix + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each chunk, so reading stops soon after the limit instead of
    // loading a large file whole.
    if (text.size() > ProgramOptions::kMaxTokenFileBytes) {
      throw OptionError(prefix + "larger than " + std::to_string(ProgramOptions::kMaxTokenFileBytes) + " bytes");
    }
  }
  std::string_view view = text;
  // A leading UTF-8 byte-order mark is removed before trimming, so a file saved with one still
  // gives the bare token.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  view = platform::TrimAscii(view);
  if (view.empty()) throw OptionError(prefix + "the file holds no token");
  return std::string(view);
}

ProgramOptions ProgramOptions::Read(const CommandLine& line) {
  const Reader read(line);
  ProgramOptions o;
  o.VcamRemove = read.Switch("--vcam-remove");
  if (const auto name = read.Text("--profile")) o.Profile = ProfileCatalog::Parse(*name);
  // Profile values are set first, and the explicit options below override them one field at a
  // time.
  if (o.Profile) {
    o.Width = o.Profile->Width;
    o.Height = o.Profile->Height;
    o.Fps = o.Profile->Fps;
    o.Inputs = o.Profile->Inputs;
    o.PreviewDivisor = o.Profile->PreviewDivisor;
  }
  if (const auto v = read.Side("--width", kMinWidth, kMaxWidth)) o.Width = *v;
  if (const auto v = read.Side("--height", kMinHeight, kMaxHeight)) o.Height = *v;
  if (const auto v = read.Fps()) o.Fps = Rational::Fps(*v);
  if (const auto v = read.Count("--inputs")) o.Inputs = *v;
  if (auto v = read.Text("--audio")) o.Audio = std::move(*v);
  if (auto v = read.Text("--token")) {
    CheckToken(*v, "--token:");
    o.Token = std::move(*v);
  }
  // This is read after --token, so a token file replaces a --token value given alongside it. Each
  // source is checked against the minimum length separately.
  if (const auto path = read.Text("--token-file")) {
    o.Token = ReadTokenFile(*path);
    CheckToken(*o.Token, "--token-file " + ShownPath(*path) + ":");
  }
  if (const auto v = read.IntIn("--port", 0, 65535)) o.Port = static_cast<uint16_t>(*v);
  if (const auto v = read.Int("--seconds")) o.Seconds = *v;
  o.Warp = read.Switch("--warp");
  o.Title1 = read.Text("--title1");
  o.Title2 = read.Text("--title2");
  o.Webcam = read.IntIn("--webcam", 0, std::numeric_limits<int32_t>::max());
  o.Slots = read.Count("--slots");
  o.Preset = read.Text("--preset");
  if (const auto v = read.Count("--media")) o.Media = *v;
  // Replay and stinger are on unless given exactly the text "0"; an absent option counts as on.
  o.Replay = read.NotZero("--replay");
  o.Stinger = read.NotZero("--stinger");
  o.AllocTrace = read.Switch("--alloc-trace");
  o.RecordTo = read.Text("--record-to");
  // The recording options are read only with --record-to; otherwise they keep their defaults even
  // when they are given.
  if (o.RecordTo) {
    o.RecBitrateKbps = read.Int("--rec-bitrate");
    // The bitrate is validated against the final width, height and rate, which is why it is read
    // after them.
    if (o.RecBitrateKbps) {
      output::VideoEncoderSettings settings;
      settings.Width = o.Width;
      settings.Height = o.Height;
      settings.FpsNum = o.Fps.Num;
      settings.FpsDen = o.Fps.Den;
      settings.BitrateKbps = *o.RecBitrateKbps;
      if (const auto problem = settings.Validate()) {
        throw OptionError("--rec-bitrate " + std::to_string(*o.RecBitrateKbps) + ": " + *problem);
      }
    }
    o.RecFragmented = read.NotZero("--rec-fragmented");
    o.RecSoftware = read.Switch("--rec-software");
  }
  return o;
}

std::optional<std::string> RecordToProblem(const std::string& record_to) {
  const std::string prefix = "--record-to " + ShownPath(record_to) + ": ";
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(record_to, error);
  // An empty path, or one ending in a separator such as "out/", has no filename and is refused.
  if (error || record_to.empty() || !full.has_filename()) return prefix + "not a file path";
  const std::filesystem::path folder = full.parent_path();
  // With an error code, is_directory returns false instead of throwing when the folder cannot be
  // examined.
  if (!std::filesystem::is_directory(folder, error)) return prefix + "no such folder " + ShownPath(folder.string());
  // When ffmpeg is not found, the locator's message is returned as it is, without the --record-to
  // prefix.
  if (!output::ffmpeg::FfmpegLocator::Find(std::nullopt)) return std::string(output::ffmpeg::FfmpegLocator::kNotFound);
  return std::nullopt;
}

}  // namespace brenic::engine::host
