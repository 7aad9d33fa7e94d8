// Document sections over core types: key order transcribed from the documents' tables, the
// rounding rules, and which inputs a scene or the tally shows.
#include <cmath>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/layouts.h"
#include "core/switcher.h"
#include "host/caps_document.h"
#include "host/document_numbers.h"
#include "host/input_documents.h"
#include "host/scene_documents.h"
#include "host/tests/shared_scene.h"
#include "platform/json/json_writer.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;
using test_scenes::Share;

// Boost.JSON objects keep insertion order, so the returned keys show the order in which a document
// was built.
Strings KeysOf(const json::object& o) {
  Strings keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// PercentWhole rounds half to even, e.g. 0.125 gives 12.5, which rounds to 12. Round keeps the
// given number of decimals, e.g. 30000/1001 = 29.97003 gives 29.97.
TEST(DocumentNumbersTest, RoundingTable) {
  EXPECT_EQ(Percent1(0.125f), 12.5);          // brightness
  EXPECT_EQ(PercentWhole(0.25f), 25.0);       // picture-in-picture size
  EXPECT_EQ(PercentWhole(0.125f), 12.0);      // monitor volume: 12.5 to even
  EXPECT_EQ(PercentWhole(0.135f), 14.0);      // 13.5 to even
  EXPECT_EQ(Percent1(0.1f), 10.0);            // the float product is 10 exactly
  EXPECT_EQ(Round(30000.0 / 1001.0, 3), 29.97);
  EXPECT_EQ(Round(2.5e16, 1), 2.5e16);        // large values unchanged
  // Rounding a small negative value must give +0, so the printed text never shows "-0".
  EXPECT_FALSE(std::signbit(Round(-0.01, 1)));  // a buffer of -0.01 ms reads 0, not -0
  EXPECT_FALSE(std::signbit(RoundWhole(-0.4)));
  // Widening 0.1f gives 0.10000000149...; the expected value is the double 0.1, the float's
  // shortest decimal.
  EXPECT_EQ(platform::FloatToDouble(0.1f), 0.1);  // ticker speed as stored, not widened
}

TEST(InputDocumentsTest, StatusNamesAndAdjustment) {
  const std::pair<InputStatus, std::string_view> names[] = {
      {InputStatus::Ok, "ok"},       {InputStatus::NoSignal, "no_signal"}, {InputStatus::Frozen, "frozen"},
      {InputStatus::Black, "black"}, {InputStatus::Error, "error"},        {InputStatus::Stopped, "stopped"},
      {static_cast<InputStatus>(42), "stopped"}};
  for (const auto& [status, name] : names) EXPECT_EQ(StatusName(status), name);

  InputAdjust adjust;
  adjust.FlipV = true;
  adjust.Brightness = 0.125f;
  adjust.CropL = 0.45f;
  // Brightness 0.125 becomes 12.5 and crop 0.45 becomes 45 percent, untouched fields keep their
  // defaults (zoom 100), and the delay passed alongside is written last as given.
  const json::object doc = AdjustJson(adjust, 40.5);
  EXPECT_EQ(KeysOf(doc), (Strings{"flipH", "flipV", "brightness", "contrast", "saturation", "sharpness", "zoom", "panX",
                                "panY", "cropL", "cropT", "cropR", "cropB", "delayMs"}));
  EXPECT_EQ(platform::ToJson(doc),
            R"({"flipH":false,"flipV":true,"brightness":12.5,"contrast":0,"saturation":0,"sharpness":0,)"
            R"("zoom":100,"panX":0,"panY":0,"cropL":45,"cropT":0,"cropR":0,"cropB":0,"delayMs":40.5})");
  // The core form carries the same adjustment fields without the delay.
  EXPECT_FALSE(AdjustJsonCore(adjust).contains("delayMs"));
}

TEST(SceneDocumentsTest, CanvasLayoutsAndScenes) {
  EXPECT_EQ(platform::ToJson(CanvasJson(1920, 1080, Rational{30000, 1001})), R"({"w":1920,"h":1080,"fps":29.97})");
  // Each layout name maps to the number of inputs it takes, in a fixed key order.
  EXPECT_EQ(platform::ToJson(LayoutsJson()),
            R"({"split2":2,"stack2":2,"trio":3,"grid4":4,"main3":4,"main2":3,"over2":2})");

  // A scene input with no matching name is left out of the document rather than raising an error,
  // so "Beyond" lists only "Camera 2".
  Scene beyond = Layouts::Split("Beyond", 1, 5);  // input 5 does not exist
  const SceneList scenes{Share(Layouts::Full("Cam", 0)), Share(beyond)};
  EXPECT_EQ(platform::ToJson(ScenesJson(scenes, {"Camera 1", "Camera 2"})),
            R"([{"name":"Cam","layout":"full","inputs":["Camera 1"]},)"
            R"({"name":"Beyond","layout":"split","inputs":["Camera 2"]}])");
}

// B is shown by both the program scene and the pip P1, yet is listed once. P2's input 7 has no
// name and is dropped. A program name that matches no scene gives an empty list.
TEST(SceneDocumentsTest, TallyCountsPipScenesOnProgramOnceAndDropsUnknownInputs) {
  const Strings names{"A", "B", "C"};
  const SceneList scenes{Share(Layouts::Split("Split", 0, 1)), Share(Layouts::Full("C", 2)),
                         Share(Layouts::Full("Split", 2))};  // a later scene of the same name
  const SceneList pips{Share(Layouts::Split("P1", 1, 2)), Share(Layouts::Full("P2", 7))};
  EXPECT_EQ(platform::ToJson(TallyJson(scenes, "Split", "C", pips, names)), R"({"pgm":["A","B","C"],"pvw":["C"]})");
  EXPECT_EQ(platform::ToJson(TallyJson(scenes, "gone", "C", {}, names)), R"({"pgm":[],"pvw":["C"]})");
}

// With no transition running the mix is null. After a fade take and four frame advances at 30 fps,
// the mix reports both scenes and a position strictly between 0 and 1, already rounded to three
// decimals.
TEST(SceneDocumentsTest, MixIsNullWhenIdleAndReportsAFade) {
  Switcher switcher({Share(Layouts::Full("One", 0)), Share(Layouts::Full("Two", 1))}, Rational{30, 1});
  EXPECT_TRUE(MixJson(switcher).is_null());
  // An empty optional means the switcher accepted the take.
  ASSERT_EQ(switcher.Take(TransitionSpec::FadeSpec(), 1000), std::nullopt);
  for (int i = 0; i < 4; ++i) switcher.Advance();
  const json::value mix = MixJson(switcher);
  ASSERT_TRUE(mix.is_object());
  EXPECT_EQ(KeysOf(mix.as_object()), (Strings{"from", "to", "pos", "style"}));
  EXPECT_EQ(mix.at("from"), "One");
  EXPECT_EQ(mix.at("to"), "Two");
  EXPECT_EQ(mix.at("style"), "fade");
  const double pos = mix.at("pos").as_double();
  EXPECT_GT(pos, 0);
  EXPECT_LT(pos, 1);
  EXPECT_EQ(pos, Round(pos, 3));
}

// The adapter name is passed through as given. The other sections are fixed constants whose key
// order and contents are pinned here.
TEST(CapsDocumentTest, KeysAndConstants) {
  const json::object caps = CapsJson("WARP (software)");
  EXPECT_EQ(KeysOf(caps), (Strings{"transitions", "tbar", "maxInputs", "pixelFormats", "profiles", "audio", "adapter",
                                 "previewFeed", "vcam"}));
  ASSERT_EQ(caps.at("transitions").as_array().size(), 19u);
  EXPECT_EQ(caps.at("transitions").as_array().front(), "cut");
  EXPECT_EQ(caps.at("transitions").as_array().back(), "sweep");
  EXPECT_EQ(platform::ToJson(caps.at("profiles")),
            R"([{"name":"Economy","canvas":"1280x720@30","inputs":2},{"name":"Balanced","canvas":"1920x1080@30","inputs":4},)"
            R"({"name":"High","canvas":"1920x1080@60","inputs":4},{"name":"Ultra","canvas":"1920x1080@60","inputs":8}])");
  EXPECT_EQ(platform::ToJson(caps.at("audio")), R"({"rate":48000,"syncMs":[0,5000]})");
  EXPECT_EQ(caps.at("adapter"), "WARP (software)");
  EXPECT_EQ(platform::ToJson(caps.at("previewFeed")),
            R"({"streams":["pgm","pvw"],"wire":"QPNX/1","codec":"h264-annexb"})");
  EXPECT_EQ(platform::ToJson(caps.at("vcam")),
            R"({"name":"Brenic Live Camera","sizes":["1920x1080","1280x720","960x540","640x360"],"fps":30})");
  EXPECT_EQ(platform::ToJson(caps.at("pixelFormats")), R"x(["NV12","YUY2","UYVY","BGRA","MJPEG(decoded)"])x");
}

}  // namespace
}  // namespace brenic::engine::host
