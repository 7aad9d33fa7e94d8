/*
 * Converts chroma-key colours between client text and 0..1 floats, and builds the key document an
 * input shows. ParseColour first swaps a table name for its "#rrggbb" text, then both forms go
 * through the same strict parse. Hex is the reverse: each channel is clamped, rounded half-to-even
 * to 0..255 and written as two lower-case hex digits. KeyJson uses Hex for both the key colour and
 * a colour background, and gives the three amounts as integer thousandths.
 */
#include "host/key_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/base/numbers.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Names are matched ignoring ASCII case and the first match wins; the mapped text is then parsed
// like any client-given hex text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kColourNames{{
    {"green", "#00ff00"},
    {"blue", "#0000ff"},
    {"magenta", "#ff00ff"},
    {"black", "#000000"},
    {"white", "#ffffff"},
    {"gold", "#d9b45a"},
    {"grey", "#808080"},
}};

// Returns -1 for anything but an ASCII hex digit, which makes ParseColour refuse the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size test comes first, so std::equal never reads past the end of b. Only A-Z is folded,
// without consulting the locale.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// NaN becomes 0 and values are clamped to 0..1, so the result is always 0..255 and a valid index
// pair for Hex; for example, 0.5 gives 127.5, which rounds to 128 (the even neighbour).
int Byte(float value) {
  const double v = std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), 0.0, 1.0);
  return static_cast<int>(platform::RoundHalfEven(255.0 * v, 0));
}

// Not clamped: 0.1234 gives 123.4, which rounds to 123, and a negative amount stays negative.
int64_t Thousandths(float value) { return platform::RoundHalfEvenToInt64(1000.0 * static_cast<double>(value)); }

}  // namespace

std::optional<KeyColour> ParseColour(std::string_view text) {
  for (const auto& [name, hex] : kColourNames) {
    if (EqualsIgnoringAsciiCase(text, name)) {
      // From here on the name's hex text is parsed exactly as a hex text from a client would be.
      text = hex;
      break;
    }
  }
  // The length check comes before any indexing, so texts such as "#fff" or "" never reach
  // text[1..6].
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  int bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int high = HexDigit(text[1 + 2 * i]);
    const int low = HexDigit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "d9" gives 13 * 16 + 9 = 217.
    bytes[i] = high * 16 + low;
  }
  // For example, "#ff0000" gives 1, 0, 0.
  return KeyColour{bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f};
}

std::string Hex(float r, float g, float b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "#";
  // Byte keeps each value within 0..255, so byte >> 4 and byte & 15 always index the 16 digits.
  for (const float v : {r, g, b}) {
    const int byte = Byte(v);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

json::object KeyJson(const ChromaKey& key, const std::optional<std::string>& image) {
  json::object o;
  o["on"] = key.On;
  o["color"] = Hex(key.R, key.G, key.B);
  o["similarity"] = Thousandths(key.Similarity);
  o["smoothness"] = Thousandths(key.Smoothness);
  o["spill"] = Thousandths(key.Spill);
  switch (key.Bg) {
    case KeyBackground::Image:
      o["bg"] = "image";
      break;
    case KeyBackground::Color:
      o["bg"] = Hex(key.BgR, key.BgG, key.BgB);
      break;
    // Any background value other than Image or Color reports "none".
    default:
      o["bg"] = "none";
      break;
  }
  // No picture is written as JSON null, so the key is always present.
  o["bgImage"] = image ? json::value(*image) : json::value(nullptr);
  return o;
}

}  // namespace brenic::engine::host
