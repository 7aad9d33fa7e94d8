#include "platform/json/json_writer.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "platform/base/numbers.h"
#include "platform/base/utf8.h"

namespace brenic::platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscape16(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// The short forms JSON has for a few characters; 0 when there is none.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\\': return '\\';
    default: return 0;
  }
}

bool HtmlSensitive(unsigned char c) {
  switch (c) {
    case '"': case '&': case '\'': case '+': case '<': case '>': case '`':
      return true;
    default:
      return false;
  }
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // 24 bytes hold any 64-bit integer; the longest forms, the int64 minimum with its sign and the
  // uint64 maximum, are 20 characters.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  const bool html = escaping == JsonEscaping::HtmlSafe;
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A run of printable ASCII that needs no escape goes out in one append.
    std::size_t run = pos;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      // A run stops at a control, DEL, any non-ASCII byte, a quote or a backslash, and in
      // HTML-safe mode also at the sensitive characters.
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || (html && HtmlSensitive(c))) break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (c == '"') {
        out += html ? "\\u0022" : "\\\"";
      } else if (const char s = ShortEscape(c)) {
        out.push_back('\\');
        out.push_back(s);
      } else if (c < 0x20 || html) {  // controls; in HTML-safe mode also U+007F and & ' + < > `
        AppendEscape16(out, c);
      } else {
        out.push_back(static_cast<char>(c));  // U+007F, relaxed
      }
      continue;
    }
    const std::size_t start = pos;
    char32_t cp;
    // NextCodePoint reads one UTF-8 sequence and advances pos past it.
    const bool valid = NextCodePoint(text, pos, cp);
    if (html) {
      if (cp >= 0x10000) {
        // Above U+FFFF the escape is a surrogate pair. For U+1F600, v = 0xF600, giving a high unit
        // of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
        const char32_t v = cp - 0x10000;
        AppendEscape16(out, 0xD800 + (v >> 10));
        AppendEscape16(out, 0xDC00 + (v & 0x3FF));
      } else {
        AppendEscape16(out, cp);
      }
    } else if (valid) {
      out.append(text.substr(start, pos - start));
    } else {
      AppendUtf8(out, kReplacementChar);
    }
  }
  out.push_back('"');
}

namespace {

// Writes the number text of a finite x; returns the end.
char* WriteNumber(char* first, char* last, double x) {
  const double magnitude = std::fabs(x);
  // Uses fixed notation for zero and for 1e-5 ≤ |x| < 1e15, and scientific outside that range.
  // Either way to_chars writes the shortest text that reads back exactly, so 0.5 gives "0.5", 1e15
  // gives "1e+15" and 1e-6 gives "1e-06".
  const auto format = (magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e15))
                          ? std::chars_format::fixed
                          : std::chars_format::scientific;
  return std::to_chars(first, last, x, format).ptr;
}

}  // namespace

std::string FormatNumber(double x) {
  if (!std::isfinite(x)) return NonFiniteText(x);
  char buffer[400];
  return std::string(buffer, WriteNumber(buffer, buffer + sizeof buffer, x));
}

void AppendJsonNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.push_back('"');
    out += NonFiniteText(x);
    out.push_back('"');
    return;
  }
  char buffer[400];
  out.append(buffer, WriteNumber(buffer, buffer + sizeof buffer, x));
}

double FloatToDouble(float x) {
  // The float is printed in its shortest form and read back as a double, so 0.1f becomes 0.1
  // rather than the widened 0.10000000149011612.
  if (!std::isfinite(x)) return static_cast<double>(x);
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, x);
  double value = 0;
  std::from_chars(buffer, written.ptr, value);
  return value;
}

void AppendJson(std::string& out, const boost::json::value& value, JsonEscaping escaping) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInteger(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInteger(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendJsonNumber(out, value.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()), escaping);
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, element, escaping);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      AppendObject(out, value.get_object(), escaping);
      break;
  }
}

void AppendObject(std::string& out, const boost::json::object& object, JsonEscaping escaping) {
  out.push_back('{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, std::string_view(member.key().data(), member.key().size()), escaping);
    out.push_back(':');
    AppendJson(out, member.value(), escaping);
  }
  out.push_back('}');
}

std::string ToJson(const boost::json::value& value, JsonEscaping escaping) {
  std::string out;
  // Reserving 256 bytes up front spares small outputs repeated reallocation.
  out.reserve(256);
  AppendJson(out, value, escaping);
  return out;
}

std::string ToJson(const boost::json::object& value, JsonEscaping escaping) {
  std::string out;
  out.reserve(256);
  AppendObject(out, value, escaping);
  return out;
}

}  // namespace brenic::platform
