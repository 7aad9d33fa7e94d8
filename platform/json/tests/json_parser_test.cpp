/*
 * Checks the parser by its outputs: the literal kept for a named top-level number, the texts it
 * refuses, duplicate and out-of-range numbers, and the typed readers of json_args.h.
 */
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/json_args.h"

namespace brenic::platform {
namespace {

namespace json = boost::json;

// The literal is empty whenever the key holds no top-level number. With duplicates the last value
// counts, so {"id":1,"id":"a"} gives no literal, and "2.50" is kept exactly as written.
TEST(JsonParserTest, KeepsTheLiteralOfATopLevelNumber) {
  struct Case {
    const char* text;
    const char* literal;
  };
  const Case cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id":7.0})", "7.0"},
      {R"({"id":1e2})", "1e2"},
      {R"({"id":-0})", "-0"},
      {R"({"id":18446744073709551615})", "18446744073709551615"},
      {R"({"id":"7"})", ""},
      {R"({"x":{"id":5}})", ""},
      {R"({"id":[1]})", ""},
      {R"({"id":1,"id":"a"})", ""},   // the last duplicate wins
      {R"({"id":"a","id":2.50})", "2.50"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text, "id");
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->literal, c.literal) << c.text;
  }
}

// 32 nested arrays are taken and 33 refused, so nesting is limited to 32 levels.
TEST(JsonParserTest, RejectsWhatIsNotOneJsonText) {
  std::string deep(33, '[');
  deep += std::string(33, ']');
  std::string ok_depth(32, '[');
  ok_depth += std::string(32, ']');
  EXPECT_TRUE(ParseJson(ok_depth));
  for (const std::string& text : {deep, std::string(R"("\ud800")"), std::string("{"),
                                 std::string("{} x"), std::string(""), std::string("\"\xFF\""),
                                 std::string("NaN")}) {
    EXPECT_FALSE(ParseJson(text)) << text;
  }
}

TEST(JsonParserTest, NumbersStringsAndDuplicates) {
  auto parsed = ParseJson(R"({"a":1,"a":2,"big":1e400,"s":"a\u0000b","d":0.1})");
  ASSERT_TRUE(parsed);
  const auto& o = parsed->root.get_object();
  EXPECT_EQ(o.at("a").as_int64(), 2);
  EXPECT_TRUE(std::isinf(o.at("big").as_double()));
  EXPECT_EQ(o.at("s").as_string().size(), 3u);
  EXPECT_EQ(o.at("d").as_double(), 0.1);
  // A double Boost 1.81 converts one ulp off; from_chars gets it right.
  auto tricky = ParseJson("2.2250738585072011e-308");
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->root.as_double(), 2.2250738585072011e-308);
}

// Num turns int64, uint64 and double values into a double. Strings, booleans, null, missing keys,
// a non-object root and a null pointer all give an empty result. Keys match exactly: "N" is found,
// "NN" is not.
TEST(JsonArgsTest, ReadsOnlyTheAskedType) {
  auto parsed = ParseJson(R"({"n":500,"s":"500","b":true,"i":1,"f":5.5,"u":18446744073709551615,
                              "nul":null,"N":7})");
  ASSERT_TRUE(parsed);
  const json::value* args = &parsed->root;
  EXPECT_EQ(Num(args, "n"), 500.0);
  EXPECT_EQ(Num(args, "f"), 5.5);
  EXPECT_EQ(Num(args, "u"), 18446744073709551615.0);
  EXPECT_FALSE(Num(args, "s"));
  EXPECT_FALSE(Num(args, "b"));
  EXPECT_FALSE(Num(args, "missing"));
  EXPECT_FALSE(Num(args, "nul"));
  EXPECT_EQ(Num(args, "N"), 7.0);
  EXPECT_FALSE(Num(args, "NN"));
  EXPECT_EQ(Str(args, "s"), "500");
  EXPECT_FALSE(Str(args, "n"));
  EXPECT_EQ(Bool(args, "b"), true);
  EXPECT_FALSE(Bool(args, "i"));
  json::value not_object = json::array{1};
  EXPECT_FALSE(Num(&not_object, "n"));
  EXPECT_FALSE(Num(nullptr, "n"));
}

}  // namespace
}  // namespace brenic::platform
