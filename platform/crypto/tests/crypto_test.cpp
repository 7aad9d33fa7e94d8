/*
 * Checks the crypto facilities against known answers. Base64 encoding and decoding use the RFC
 * 4648 vectors plus bytes that produce the two alphabet-specific characters, and SHA-1 uses the
 * FIPS 180 vectors. The constant-time comparison must notice both a length and a byte difference,
 * and random buffers must all differ. Two helpers view a string as bytes and print bytes as
 * lowercase hex for comparison.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace brenic::platform {
namespace {

// Reinterprets the characters without copying, so the span is only valid while s lives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each byte becomes two digits, high nibble first: 0xFB gives "fb".
std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(Bytes(in)), out);
  const uint8_t url[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64Encode(url), "+/+/");
  EXPECT_EQ(Base64UrlEncodeUnpadded(url), "-_-_");
  EXPECT_EQ(Base64UrlEncodeUnpadded(Bytes("f")), "Zg");
}

TEST(Base64Test, DecodeRoundTripsAndRefusesGarbage) {
  // Starts non-empty so the first good case, "" to "", shows that the output is replaced rather
  // than appended to.
  std::vector<uint8_t> out{1, 2, 3};
  const std::pair<const char*, const char*> good[] = {
      {"", ""},         {"Zg==", "f"},       {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"}, {"Zm9v\nYmFy", "foobar"}, {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [in, expected] : good) {
    ASSERT_TRUE(Base64Decode(in, out)) << in;
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << in;
  }
  // "-_-_" is URL-safe text, which the standard-alphabet decoder must refuse.
  for (const char* bad : {"Zm9v!", "Z===", "-_-_"}) {
    out = {1};
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
  std::vector<uint8_t> big(100000);
  // 100000 = 3 * 33333 + 1, so the encoding ends in "==" and the round trip covers a padded tail
  // after many full groups.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7919 >> 3);
  ASSERT_TRUE(Base64Decode(Base64Encode(big), out));
  EXPECT_EQ(out, big);
}

TEST(Sha1Test, Fips180Vectors) {
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(ConstantTimeEqualsTest, NeedsSameLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokenx"));
  EXPECT_FALSE(ConstantTimeEquals("token", "toke"));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

TEST(SecureRandomTest, FillsDistinctBuffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    uint8_t buffer[32];
    SecureRandomBytes(buffer);
    seen.insert(Hex(buffer));
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace brenic::platform
