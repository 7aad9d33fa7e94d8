// The "chroma" command against a recording fake of the engine, with real picture files decoded by
// the real reader: checks, their order and exact texts, what reaches the compositor, the key
// document, and that a refused command changes nothing.
#include "host/commands/chroma_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/key_document.h"
#include "media/tests/media_fixture.h"
#include "platform/json/json_writer.h"
#include "render/image_file.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Logs each key and picture change as a text line in calls, in call order, and keeps keys,
// pictures and images in maps so the tests can read them back.
class FakeChroma final : public ChromaTarget {
 public:
  // Camera 1 … Camera 18 sit at indices 0 … 17, so "Camera 2" resolves to 1 and "Camera 17" to 16.
  FakeChroma() {
    for (int i = 1; i <= 18; ++i) names.push_back("Camera " + std::to_string(i));
  }

  int32_t ResolveInput(const std::optional<std::string>& input,
                       const std::optional<std::string>& scene) const override {
    // A given input wins. Without one, only the scene "Wide" resolves, to Camera 2; any other
    // scene becomes "", which matches no name and gives -1.
    const std::string name = input ? *input : scene == "Wide" ? "Camera 2" : "";
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int32_t>(i);
    return -1;
  }
  // at() throws std::out_of_range for an index outside the 18 names.
  std::string InputName(int32_t input) const override { return names.at(static_cast<size_t>(input)); }
  ChromaKey GetKey(int32_t input) const override {
    const auto found = keys.find(input);
    // An input that was never keyed gets a default-constructed ChromaKey.
    return found == keys.end() ? ChromaKey{} : found->second;
  }
  // The call is logged before the optional throw, so a failing SetKey still shows in calls.
  void SetKey(int32_t input, const ChromaKey& key) override {
    calls.push_back("SetKey " + std::to_string(input));
    if (set_key_throws) throw std::runtime_error("key table gone");
    keys[input] = key;
  }
  bool HasKeyImage(int32_t input) const override { return pictures.contains(input); }
  // A null picture clears the input's picture. When set_image_throws is set, the throw comes
  // before logging, so a texture failure leaves calls unchanged.
  void SetKeyImage(int32_t input, const render::BgraPicture* picture) override {
    if (!picture) {
      calls.push_back("ClearKeyImage " + std::to_string(input));
      pictures.erase(input);
      return;
    }
    if (set_image_throws) throw std::runtime_error("texture failed");
    calls.push_back("SetKeyImage " + std::to_string(input) + " " + std::to_string(picture->Width) + "x" +
                    std::to_string(picture->Height));
    pictures[input] = *picture;
  }
  // Returned by reference, so tests see exactly what the commands stored in images.
  KeyImages& Images() override { return images; }
  void Raise(const std::vector<std::string>& keys_raised) override {
    for (const auto& k : keys_raised) calls.push_back("Raise " + k);
  }

  std::vector<std::string> names;
  std::map<int32_t, ChromaKey> keys;
  std::map<int32_t, render::BgraPicture> pictures;
  KeyImages images;
  std::vector<std::string> calls;
  bool set_image_throws = false;
  bool set_key_throws = false;
};

struct ChromaFixture {
  ChromaFixture() {
    // The raw pointer stays valid for the fixture's lifetime because commands owns the fake.
    auto owned = std::make_unique<FakeChroma>();
    fake = owned.get();
    commands = std::make_unique<ChromaCommands>(std::move(owned));
    png = dir.Path() + "/back.png";
    // An 8 by 4 picture at four bytes per pixel, every byte 0xff.
    const std::vector<uint8_t> pixels(8 * 4 * 4, 0xff);
    render::ImageFile::Save(png, pixels, 8, 4);
    corrupt = dir.Path() + "/corrupt.png";
    // A small file the picture reader cannot decode.
    std::ofstream(corrupt) << "\x89PNG\r\n\x1a\nnot really";
  }
  control::ApiResult Run(const std::string& args) {
    const json::value data = json::parse(args);
    return commands->Handle("chroma", &data);
  }
  // The key document of a successful command.
  std::string Key(const std::string& args) {
    const control::ApiResult r = Run(args);
    EXPECT_TRUE(r.Ok) << args << " -> " << r.Code.value_or("") << " " << r.Message.value_or("");
    // Only the "key" member of a successful answer is returned as JSON text. On failure an empty
    // string is returned, and the EXPECT above reports the code and message.
    return r.Ok ? platform::ToJson(r.Data->at("key")) : std::string();
  }

  media::test_media::TempDir dir;
  std::string png;
  std::string corrupt;
  FakeChroma* fake = nullptr;
  std::unique_ptr<ChromaCommands> commands;
};

TEST(ChromaColourTest, NamesAndHexDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> hex;  // the colour as Hex writes it back; none: refused
  };
  // Only a known colour name, or "#" followed by exactly six hex digits, is accepted. Three or
  // seven digits, signs, spaces, a "0x" prefix, a missing "#", a trailing space and an empty text
  // are all refused.
  const Case cases[] = {
      {"GREEN", "#00ff00"},      {"green", "#00ff00"},       {"#00FF00", "#00ff00"},    {"gold", "#d9b45a"},
      {"Grey", "#808080"},       {"#1a2B3c", "#1a2b3c"},     {"magenta", "#ff00ff"},    {"#0f0", std::nullopt},
      {"#00ff0g", std::nullopt}, {"#-0000f", std::nullopt},  {"# 0ff00", std::nullopt}, {"0x00ff00", std::nullopt},
      {"00ff00", std::nullopt},  {"#00ff00 ", std::nullopt}, {"#+0ff00", std::nullopt}, {"", std::nullopt},
      {"purple", std::nullopt},  {"#0000000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rgb = ParseColour(c.text);
    ASSERT_EQ(rgb.has_value(), c.hex.has_value());
    if (rgb) {
      EXPECT_EQ(Hex(rgb->R, rgb->G, rgb->B), *c.hex);
    }
  }
  // Values outside 0..1 are held to it.
  EXPECT_EQ(Hex(0.5f, -1.0f, 2.0f), "#8000ff");
}

TEST(ChromaCommandsTest, RefusalsChangeNothing) {
  ChromaFixture f;
  struct Case {
    std::string args;
    std::string code;
    std::string message;
  };
  const std::string colour = "color: green | blue | magenta | #rrggbb";
  const std::string bg = "bg: none | image | colour name | #rrggbb";
  // The cases also fix the order of checks. Input comes before colour, and colour comes before
  // bgImage, so a bad colour wins over a valid picture. A relative path or ".." is refused before
  // the file is looked up, and a directory counts as file_not_found.
  const std::vector<Case> cases = {
      {R"({})", "input_not_found", "input or scene required"},
      {R"({"input":"Camera 99"})", "input_not_found", "input or scene required"},
      {R"({"input":7})", "input_not_found", "input or scene required"},
      {R"({"scene":"Nowhere"})", "input_not_found", "input or scene required"},
      {R"({"input":"Camera 1","color":"#0f0"})", "bad_request", colour},
      {R"({"input":"Camera 1","color":"#00ff0g"})", "bad_request", colour},
      {R"({"input":"Camera 1","color":"#-0000f"})", "bad_request", colour},
      {R"({"input":"Camera 1","color":"# 0ff00"})", "bad_request", colour},
      {R"({"input":"Camera 1","color":"#0f0","bgImage":")" + f.png + R"("})", "bad_request", colour},
      {R"({"input":"Camera 1","on":true,"bgImage":"back.png"})", "bad_request", "bgImage: a full path"},
      {R"({"input":"Camera 1","bgImage":")" + f.dir.Path() + R"(/../back.png"})", "bad_request",
       "bgImage: a full path"},
      {R"({"input":"Camera 1","bgImage":")" + f.dir.Path() + R"(/gone.png"})", "file_not_found",
       f.dir.Path() + "/gone.png"},
      {R"({"input":"Camera 1","bgImage":")" + f.dir.Path() + R"("})", "file_not_found", f.dir.Path()},
      {R"({"input":"Camera 1","bg":"image"})", "bad_request", "bgImage first"},
      {R"({"input":"Camera 1","on":true,"bg":"purple"})", "bad_request", bg},
      {R"({"input":"Camera 1","bg":"#fff"})", "bad_request", bg},
      {R"({"input":"Camera 1","bg":"IMAGE"})", "bad_request", bg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const control::ApiResult r = f.Run(c.args);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
  // None of the refusals reached the fake or stored a picture.
  EXPECT_EQ(f.fake->calls, std::vector<std::string>{});
  EXPECT_EQ(f.fake->images.Get(0), std::nullopt);
}

TEST(ChromaCommandsTest, PicturesThatCannotBeUsedAreMediaUnreadable) {
  ChromaFixture f;
  const control::ApiResult corrupt = f.Run(R"({"input":"Camera 1","bgImage":")" + f.corrupt + R"("})");
  // A file that exists but does not decode is "media_unreadable", with some non-empty message.
  EXPECT_EQ(corrupt.Code, "media_unreadable");
  EXPECT_FALSE(corrupt.Message.value_or("").empty());
  f.fake->set_image_throws = true;
  const control::ApiResult texture = f.Run(R"({"input":"Camera 1","on":true,"bgImage":")" + f.png + R"("})");
  EXPECT_EQ(texture.Code, "media_unreadable");
  // When the fake throws during the texture upload, the exception's own text becomes the message.
  EXPECT_EQ(texture.Message, "texture failed");
  EXPECT_EQ(f.fake->calls, std::vector<std::string>{});
  EXPECT_EQ(f.fake->images.Get(0), std::nullopt);
}

TEST(ChromaCommandsTest, SetsTheKeyAndAnswersItsDocument) {
  ChromaFixture f;
  // "Wide" resolves to Camera 2, index 1. The document scale is 1000 times the stored value:
  // similarity 0 is raised to 1 (stored 0.001), smoothness 250.7 rounds to 251 (stored 0.2507),
  // and spill 5000 is held to 1000 (stored 1.0).
  const control::ApiResult r = f.Run(
      R"({"scene":"Wide","on":true,"color":"GOLD","similarity":0,"smoothness":250.7,"spill":5000,"bg":"#FF0000"})");
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(platform::ToJson(*r.Data),
            R"({"input":"Camera 2","key":{"on":true,"color":"#d9b45a","similarity":1,"smoothness":251,"spill":1000,)"
            R"("bg":"#ff0000","bgImage":null}})");
  const ChromaKey key = f.fake->keys.at(1);
  EXPECT_FLOAT_EQ(key.Similarity, 0.001f);
  EXPECT_FLOAT_EQ(key.Smoothness, 0.2507f);
  EXPECT_FLOAT_EQ(key.Spill, 1.0f);
  EXPECT_EQ(key.Bg, KeyBackground::Color);
  // The key is stored before "inputs" is raised.
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"SetKey 1", "Raise inputs"}));
  // Absent values keep the current ones; values of another JSON type count as absent; 1e400 is
  // held to the top.
  EXPECT_EQ(f.Key(R"({"input":"Camera 2","on":"false","similarity":1e400,"color":7})"),
            R"({"on":true,"color":"#d9b45a","similarity":1000,"smoothness":251,"spill":1000,"bg":"#ff0000",)"
            R"("bgImage":null})");
}

TEST(ChromaCommandsTest, BackgroundPictureLifecycle) {
  ChromaFixture f;
  const std::string png = f.png;
  // The defaults show through here: #00ff00, 400, 80 and 100. A given bgImage makes the background
  // "image" even though bg says "none", and the picture is uploaded before the key is set.
  EXPECT_EQ(f.Key(R"({"input":"Camera 1","on":true,"bgImage":")" + png + R"(","bg":"none"})"),
            R"({"on":true,"color":"#00ff00","similarity":400,"smoothness":80,"spill":100,"bg":"image","bgImage":")" +
                png + R"("})");
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"SetKeyImage 0 8x4", "SetKey 0", "Raise inputs"}));
  // Reset restores the defaults and the background none, but keeps the picture and its file.
  EXPECT_EQ(f.Key(R"({"input":"Camera 1","reset":true})"),
            R"({"on":false,"color":"#00ff00","similarity":400,"smoothness":80,"spill":100,"bg":"none","bgImage":")" +
                png + R"("})");
  // Because reset kept the picture, switching back to "image" is accepted without a new bgImage.
  EXPECT_EQ(f.Key(R"({"input":"Camera 1","bg":"image"})").find(R"("bg":"image")") != std::string::npos, true);
  f.fake->calls.clear();
  // A colour background lets the picture go.
  EXPECT_EQ(
      f.Key(R"({"input":"Camera 1","bg":"white"})"),
      R"({"on":false,"color":"#00ff00","similarity":400,"smoothness":80,"spill":100,"bg":"#ffffff","bgImage":null})");
  // The picture is cleared before the key is set.
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"ClearKeyImage 0", "SetKey 0", "Raise inputs"}));
  // With the picture gone, an image background is refused again.
  EXPECT_EQ(f.Run(R"({"input":"Camera 1","bg":"image"})").Message, "bgImage first");
}

TEST(ChromaCommandsTest, LargePicturesAreKeptAtTheLimit) {
  ChromaFixture f;
  const std::string wide = f.dir.Path() + "/wide.png";
  // The width is held to 3840 and the aspect kept: 2 × 3840 / 4000 = 1.92, which truncates to a
  // height of 1.
  render::ImageFile::Save(wide, std::vector<uint8_t>(4000 * 2 * 4, 0x80), 4000, 2);
  ASSERT_TRUE(f.Run(R"({"input":"Camera 3","bgImage":")" + wide + R"("})").Ok);
  EXPECT_EQ(f.fake->calls.front(), "SetKeyImage 2 3840x1");
}

// Camera 17 and Camera 18 are indices 16 and 17. Any picture argument for them makes the handler
// throw std::out_of_range before the fake is called.
TEST(ChromaCommandsTest, InputsBeyondTheKeyTableTakeNoPicture) {
  ChromaFixture f;
  for (const std::string& args :
       {R"({"input":"Camera 17","bgImage":")" + f.png + R"("})", std::string(R"({"input":"Camera 17","bg":"none"})"),
        std::string(R"({"input":"Camera 18","bg":"#ff0000"})")}) {
    SCOPED_TRACE(args);
    const json::value data = json::parse(args);
    EXPECT_THROW(f.commands->Handle("chroma", &data), std::out_of_range);
  }
  EXPECT_EQ(f.fake->calls, std::vector<std::string>{});
  EXPECT_EQ(f.fake->images.Get(16), std::nullopt);
  // Without a picture argument the command goes through (the compositor ignores such inputs).
  EXPECT_EQ(f.Key(R"({"input":"Camera 17","on":true})").substr(0, 10), R"({"on":true)");
}

// In the first run SetKey throws after the picture was uploaded, and "inputs" is still raised. In
// the second run nothing had changed before the throw, so no raise follows.
TEST(ChromaCommandsTest, AChangeIsAnnouncedAlsoWhenALaterStepThrows) {
  ChromaFixture f;
  f.fake->set_key_throws = true;
  const json::value data = json::parse(R"({"input":"Camera 1","bgImage":")" + f.png + R"("})");
  EXPECT_THROW(f.commands->Handle("chroma", &data), std::runtime_error);
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"SetKeyImage 0 8x4", "SetKey 0", "Raise inputs"}));
  f.fake->calls.clear();
  const json::value nothing_changed = json::parse(R"({"input":"Camera 1","on":true})");
  EXPECT_THROW(f.commands->Handle("chroma", &nothing_changed), std::runtime_error);
  EXPECT_EQ(f.fake->calls, std::vector<std::string>{"SetKey 0"});
}

}  // namespace
}  // namespace brenic::engine::host
