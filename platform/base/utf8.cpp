/*
 * Decodes, validates, repairs and counts UTF-8 with one decoder, NextCodePoint. It restricts the
 * second byte's range per lead byte, which rejects overlong forms, surrogates and values above
 * U+10FFFF. On failure it advances past exactly the maximal invalid subpart. IsValidUtf8,
 * SanitizeUtf8 and CountCodePoints all loop over it, so they agree on where every invalid subpart
 * starts and ends.
 */
#include "platform/base/utf8.h"

namespace brenic::platform {

bool NextCodePoint(std::string_view text, std::size_t& pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  }
  int extra;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Leads C0 and C1 are excluded here because they only begin overlong two-byte forms; they fall
  // through to the one-byte invalid branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    cp = kReplacementChar;
    ++pos;
    return false;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // Example: ED A0 80 fails on A0 at k=0, so only ED is skipped, and A0 and 80 then fail
    // separately, giving three replacements. A truncated E2 82 reaches the end of the text and
    // becomes one replacement.
    if (i >= text.size() || byte(i) < min || byte(i) > max) {
      cp = kReplacementChar;
      pos = i;  // the maximal subpart ends before the offending byte
      return false;
    }
    // Each continuation byte adds six payload bits; two-byte example: (lead & 0x1F) << 6 | (cont &
    // 0x3F).
    value = (value << 6) | (byte(i) & 0x3F);
  }
  cp = value;
  pos = i;
  return true;
}

// Does not check its input, so the caller must pass a valid scalar value; 0xFFFD, for example,
// falls in the three-byte branch.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!NextCodePoint(text, pos, cp)) return false;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  // Valid input takes a fast path that is one scan plus a copy; the repair loop below rescans from
  // the start.
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (NextCodePoint(text, pos, cp)) {
      // Valid sequences are copied byte for byte from the input instead of being re-encoded.
      out.append(text.substr(start, pos - start));
    } else {
      // Each replacement is 3 bytes, so one invalid input byte grows the output by 2; the reserve
      // is only a starting guess.
      AppendUtf8(out, kReplacementChar);
    }
  }
  return out;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t pos = 0, count = 0;
  char32_t cp;
  while (pos < text.size()) {
    // The result is ignored because each invalid subpart also counts as one; every call advances
    // pos by at least one byte, so the loop ends.
    NextCodePoint(text, pos, cp);
    ++count;
  }
  return count;
}

}  // namespace brenic::platform
