/*
 * Wraps OpenSSL and the getrandom system call: Base64 encoding and decoding, including a URL-safe
 * unpadded form built on the standard encoder, a SHA-1 digest, filling a buffer from the kernel
 * random source, and comparing equal-length strings with CRYPTO_memcmp. Decoding failures are
 * reported by returning false with the output cleared. Allocation, digest and random-source
 * failures throw instead.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace brenic::platform {

std::string Base64Encode(std::span<const uint8_t> bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL; for 5
  // bytes that is 4*2+1 = 9, and the returned length 8 trims the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  // OpenSSL's decoder reads a few other characters as line ends or end markers: refuse them first.
  for (const char c : text) {
    // Only the Base64 alphabet, padding and plain white space pass; any other character rejects
    // the whole text before OpenSSL sees it.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!ok) {
      out.clear();
      return false;
    }
  }
  // This is enough room for every full 4-character group plus one partial group; for example, 8
  // characters allow 9 bytes, of which at most 6 are used.
  out.resize(text.size() / 4 * 3 + 3);
  // The streaming decoder accepts missing padding and skips white space, which EVP_DecodeBlock
  // does not; one context per call, freed on every path.
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
  // A failed context allocation is reported as an exception rather than as a decode failure, so
  // false keeps meaning invalid text.
  if (!ctx) throw std::bad_alloc();
  EVP_DecodeInit(ctx.get());
  size_t done = 0;
  while (!text.empty()) {
    // EVP takes int lengths: feed large texts in slices (a multiple of 4 keeps groups whole).
    const size_t slice = std::min<size_t>(text.size(), size_t{1} << 30);
    int n = 0;
    if (EVP_DecodeUpdate(ctx.get(), out.data() + done, &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(slice)) < 0) {
      out.clear();
      return false;
    }
    done += static_cast<size_t>(n);
    text.remove_prefix(slice);
  }
  int n = 0;
  // The final call flushes any buffered partial group and fails on input that does not form a
  // complete encoding.
  if (EVP_DecodeFinal(ctx.get(), out.data() + done, &n) != 1) {
    out.clear();
    return false;
  }
  out.resize(done + static_cast<size_t>(n));
  return true;
}

// Example: one byte encodes to four characters ending in "==", which become two characters after
// stripping, with '+' and '/' then mapped to '-' and '_'.
std::string Base64UrlEncodeUnpadded(std::span<const uint8_t> bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::array<uint8_t, 20> Sha1(std::string_view data) {
  std::array<uint8_t, 20> digest{};
  unsigned int length = 0;
  // Both a failed digest and an unexpected length throw, so the returned array always holds a full
  // 20-byte digest.
  if (!EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) ||
      length != digest.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

void SecureRandomBytes(std::span<uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may fill fewer bytes than requested, so the loop resumes at done until the span is
    // full.
    const ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      // An interrupted call is simply retried; any other error throws with errno.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return false at once, so only strings of equal length reach the comparison;
  // CRYPTO_memcmp's time does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  // Equal empty inputs return true without calling CRYPTO_memcmp on possibly null data pointers.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenic::platform
