// Small cryptographic facilities over OpenSSL's libcrypto and the kernel: Base64 (standard and
// URL-safe without padding; decoding of the standard form), SHA-1, secure random bytes and constant-time comparison. Pure or
// thread-safe; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenic::platform {

// RFC 4648 Base64 with padding.
std::string Base64Encode(std::span<const uint8_t> bytes);
// RFC 4648 Base64 (standard alphabet, padding optional, white space ignored) into out, which is
// replaced; false, with out emptied, for any other character or a malformed end.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);
// RFC 4648 section 5 alphabet ("-" and "_"), no "=" padding.
std::string Base64UrlEncodeUnpadded(std::span<const uint8_t> bytes);

std::array<uint8_t, 20> Sha1(std::string_view data);

// Fills bytes from the kernel's cryptographically secure generator (getrandom); retries on
// interruption and short reads. Throws std::system_error when the kernel refuses.
void SecureRandomBytes(std::span<uint8_t> bytes);

// Equal length and equal bytes; the time depends only on the lengths, never on where the
// contents differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace brenic::platform
