/*
 * Pins down the writer's text for numbers, objects and strings, and tests it against the parser.
 * Every escaped string must be valid UTF-8 and parse back as a string. A million random doubles
 * must come back from ParseJson with the same bits.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "platform/base/utf8.h"
#include "platform/json/json_parser.h"

namespace brenic::platform {
namespace {

namespace json = boost::json;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Notation switches at 1e15 (1e9 stays fixed, 1e15 becomes 1e+15) and below 1e-5 (0.00001 is
// fixed, 1e-07 scientific with a two-digit exponent). Non-finite values are quoted in a document,
// while FormatNumber alone returns the bare word.
TEST(JsonWriterTest, NumbersUseShortestRoundTripForms) {
  struct Case {
    json::value value;
    const char* expected;
  };
  const Case cases[] = {
      {1.0, "1"},
      {30.0, "30"},
      {0.1, "0.1"},
      {29.97, "29.97"},
      {1e9, "1000000000"},
      {1e15, "1e+15"},
      {1e21, "1e+21"},
      {1e-5, "0.00001"},
      {1e-7, "1e-07"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {kInf, "\"Infinity\""},
      {-kInf, "\"-Infinity\""},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {FloatToDouble(0.1f), "0.1"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.value), c.expected) << c.expected;
  EXPECT_EQ(FormatNumber(kInf), "Infinity");
  EXPECT_EQ(FormatNumber(0.5), "0.5");
}

TEST(JsonWriterTest, IsCompactAndKeepsInsertionOrder) {
  json::object inner;
  inner["z"] = 1;
  inner["a"] = json::array{1, "x", nullptr};
  json::object outer;
  outer["op"] = "state";
  outer["b"] = inner;
  outer["a"] = json::object{};
  // Assigning an existing key replaces the value in place, so op stays first even after b and a
  // were added.
  outer["op"] = "evt";  // replacing keeps the position
  EXPECT_EQ(ToJson(outer), R"({"op":"evt","b":{"z":1,"a":[1,"x",null]},"a":{}})");
}

// Each input is run in both modes. Only inputs that were valid UTF-8 must come back byte for byte,
// since invalid bytes turn into U+FFFD. Here \xC0\xAF gives two replacements and \xED\xA0\x80
// gives three, one per byte.
TEST(JsonWriterTest, EscapesByMode) {
  struct Case {
    std::string input;
    const char* relaxed;
    const char* html;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"\"", R"("\"")", R"("\u0022")"},
      {"\\", R"("\\")", R"("\\")"},
      {"\0"s, R"("\u0000")", R"("\u0000")"},
      {"\x01", R"("\u0001")", R"("\u0001")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"\x1f", R"("\u001F")", R"("\u001F")"},
      {"\x7f", "\"\x7f\"", R"("\u007F")"},
      {"<>&'+`", R"("<>&'+`")", R"("\u003C\u003E\u0026\u0027\u002B\u0060")"},
      {"\xC3\xA9", "\"\xC3\xA9\"", R"("\u00E9")"},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\uD83D\uDE00")"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", R"("a\uFFFDb")"},
      {"\xC3", "\"\xEF\xBF\xBD\"", R"("\uFFFD")"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\uFFFD\uFFFD")"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\uFFFD\uFFFD\uFFFD")"},
  };
  for (const auto& c : cases) {
    for (auto mode : {JsonEscaping::Relaxed, JsonEscaping::HtmlSafe}) {
      std::string out;
      AppendJsonString(out, c.input, mode);
      EXPECT_EQ(out, mode == JsonEscaping::Relaxed ? c.relaxed : c.html) << c.relaxed;
      EXPECT_TRUE(IsValidUtf8(out)) << out;
      auto parsed = ParseJson(out);
      ASSERT_TRUE(parsed) << out;
      EXPECT_TRUE(parsed->root.is_string());
      if (IsValidUtf8(c.input)) {
        EXPECT_EQ(std::string(parsed->root.get_string()), c.input);
      }
    }
  }
}

// Random bit patterns reach subnormals, negative zero and every exponent. Non-finite ones are
// skipped because they are written as strings. Comparing bits rather than values catches a lost
// sign on zero, and the fixed seed makes runs repeatable.
TEST(JsonWriterTest, DoublesRoundTripThroughOurParser) {
  std::mt19937_64 rng(12345);
  int checked = 0;
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    auto parsed = ParseJson(ToJson(json::value(x)));
    ASSERT_TRUE(parsed);
    const double back = parsed->root.to_number<double>();
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, bits) << ToJson(json::value(x));
    ++checked;
  }
  EXPECT_GT(checked, 900000);
}

}  // namespace
}  // namespace brenic::platform
