/*
 * Reads the remuxer's two text streams. Parse splits a "-progress" line at its first '=', trims
 * both sides and fills at most one field. Numbers go through Whole, which takes a value only when
 * std::from_chars consumes every byte, so "N/A", "12abc" and empty text give nothing. Error and
 * full-disk lines are found by an ASCII case-insensitive substring search.
 */
#include "output/destinations/remux_progress.h"

#include <charconv>

#include "platform/base/ascii.h"

namespace brenic::engine::output::ffmpeg {

namespace {

template <typename T>
std::optional<T> Whole(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial read such as "12kB" fails the end check and yields nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  // Every window of word's length is compared in turn.
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (platform::EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

RemuxProgress RemuxProgress::Parse(std::string_view line) {
  RemuxProgress p;
  // Only the first '=' splits, so any later '=' stays in the value.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return p;
  const std::string_view key = platform::TrimAscii(line.substr(0, eq));
  const std::string_view value = platform::TrimAscii(line.substr(eq + 1));
  if (key == "total_size") {
    p.TotalSize = Whole<int64_t>(value);
  } else if (key == "out_time_us") {
    p.OutTimeUs = Whole<int64_t>(value);
  } else if (key == "frame") {
    p.Frames = Whole<int64_t>(value);
  } else if (key == "bitrate") {
    constexpr std::string_view kUnit = "kbits/s";
    if (value.size() > kUnit.size() && value.substr(value.size() - kUnit.size()) == kUnit) {
      // Something must precede the unit: "893.2kbits/s" gives 893.2, "kbits/s" alone gives
      // nothing, and the digits-and-dots filter turns away a sign or exponent that from_chars
      // would accept.
      const std::string_view number = value.substr(0, value.size() - kUnit.size());
      // Only digits and dots, as the progress report writes them.
      if (number.find_first_not_of("0123456789.") == std::string_view::npos) p.BitrateKbps = Whole<double>(number);
    }
  }
  return p;
}

bool RemuxProgress::IsErrorLine(std::string_view line) {
  static constexpr std::string_view kWords[] = {"error",  "fail",      "refused", "timed out", "timeout",
                                                "invalid", "unable",   "could not", "denied",  "reset",
                                                "broken", "not found", "no such"};
  // Matches are substrings, so "failed" and "errors" count through "fail" and "error".
  for (const auto word : kWords) {
    if (ContainsIgnoreCase(line, word)) return true;
  }
  return false;
}

bool RemuxProgress::IsNoSpaceLine(std::string_view line) {
  return ContainsIgnoreCase(line, "no space left on device") || ContainsIgnoreCase(line, "disk quota exceeded");
}

}  // namespace brenic::engine::output::ffmpeg
