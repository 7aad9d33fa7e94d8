// The read-only queries against a target answering from tables: the documents they wrap, the
// camera list without the engine's own camera and with the slot using each, the sound devices and
// capture targets, and the failures of the device lists.
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/commands/query_commands.h"
#include "platform/base/mono_time.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// Answers every query from fixed tables. fail makes the camera, sound and capture-target lists
// throw, asked_modes records the last argument to Cameras, and outputs_made counts calls to
// OutputsStatus.
class TableQueryTarget final : public QueryTarget {
 public:
  std::vector<capture::CaptureDeviceInfo> cameras;
  std::vector<SlotDevice> slots;
  std::vector<audio::AudioDeviceInfo> sound;
  std::vector<capture::screen::CaptureTarget> targets;
  bool supported = true;
  bool fail = false;
  bool asked_modes = false;
  int outputs_made = 0;

  json::object State() override { return {{"doc", "state"}}; }
  json::object Caps() override { return {{"doc", "caps"}}; }
  json::object Health() override { return {{"doc", "health"}}; }
  json::object Meters() override { return {{"doc", "meters"}}; }
  json::array ScenesJson() override { return {json::object{{"name", "A"}}}; }
  std::string ProgramName() override { return "A"; }
  std::string PreviewName() override { return "B"; }
  json::array InputsJson() override { return {"in"}; }
  json::array AudioJson() override { return {"ch"}; }
  json::array MediaJson() override { return {"pl"}; }
  json::object OutputsStatus() override {
    ++outputs_made;
    return {{"doc", "outputs"}};
  }
  std::vector<capture::CaptureDeviceInfo> Cameras(bool with_modes) override {
    // The failure test expects the message "sysfs: Permission denied" from this error.
    if (fail) throw std::system_error(EACCES, std::generic_category(), "sysfs");
    asked_modes = with_modes;
    return cameras;
  }
  std::vector<SlotDevice> CameraSlots() override { return slots; }
  std::vector<audio::AudioDeviceInfo> SoundDevices() override {
    if (fail) throw std::runtime_error("audio device list failed (Connection refused)");
    return sound;
  }
  bool ScreenCaptureSupported() override { return supported; }
  std::vector<capture::screen::CaptureTarget> CaptureTargets() override {
    if (fail) throw std::runtime_error("X connection lost");
    return targets;
  }
};

class QueryCommandsTest : public ::testing::Test {
 protected:
  // Empty data is passed as a null pointer, not as an empty object; any non-empty text must be
  // valid JSON, or parse throws.
  control::ApiResult Run(std::string_view type, std::string_view data = "") {
    if (data.empty()) return commands_.Handle(type, nullptr);
    const json::value value = json::parse(data);
    return commands_.Handle(type, &value);
  }
  // A failed command is recorded by EXPECT and yields JSON null, so the caller's own comparison
  // fails as well.
  json::value Data(std::string_view type, std::string_view data = "") {
    auto result = Run(type, data);
    EXPECT_TRUE(result.Ok) << type << ": " << result.Code.value_or("") << " " << result.Message.value_or("");
    return result.Data.value_or(nullptr);
  }

  // target_ is declared before commands_, so it already exists when the commands receive it.
  std::shared_ptr<TableQueryTarget> target_ = std::make_shared<TableQueryTarget>();
  QueryCommands commands_{target_};
};

TEST_F(QueryCommandsTest, DocumentsAreAnsweredInTheirEnvelopes) {
  EXPECT_EQ(Data("state"), json::parse(R"({"doc":"state"})"));
  EXPECT_EQ(Data("caps"), json::parse(R"({"doc":"caps"})"));
  // "stats" is answered with the Health document.
  EXPECT_EQ(Data("stats"), json::parse(R"({"doc":"health"})"));
  EXPECT_EQ(Data("meters"), json::parse(R"({"doc":"meters"})"));
  // The scene list is combined with the program and preview names under "pgm" and "pvw".
  EXPECT_EQ(Data("scenes"), json::parse(R"({"scenes":[{"name":"A"}],"pgm":"A","pvw":"B"})"));
  EXPECT_EQ(Data("inputs"), json::parse(R"({"inputs":["in"]})"));
  EXPECT_EQ(Data("audio"), json::parse(R"({"audio":["ch"]})"));
  EXPECT_EQ(Data("media"), json::parse(R"({"players":["pl"]})"));
  EXPECT_EQ(Data("outputs"), json::parse(R"({"doc":"outputs"})"));
  // The outputs query calls OutputsStatus exactly once.
  EXPECT_EQ(target_->outputs_made, 1);
}

TEST_F(QueryCommandsTest, PingAnswersTheMonotonicClockInMilliseconds) {
  // Nanoseconds become milliseconds, and the clock is read before and after so the answer can be
  // bracketed.
  const double before = static_cast<double>(platform::MonoNowNs()) / 1e6;
  const json::value data = Data("ping", R"({"ignored":1})");
  const double after = static_cast<double>(platform::MonoNowNs()) / 1e6;
  ASSERT_TRUE(data.is_object());
  // The answer holds only "t"; the data sent with ping is not echoed.
  ASSERT_EQ(data.as_object().size(), 1u);
  const double t = data.at("t").as_double();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(QueryCommandsTest, DevicesLeaveOutTheOwnCameraAndNameTheSlotUsingEach) {
  // Both entries whose names start with the engine camera's name, ignoring case, drop out,
  // including the one with " 2" appended; a name with a prefix before it stays.
  target_->cameras = {
      {0, "HD Webcam", "USB 046D:085E", {"NV12 1280x720@30"}, std::nullopt, "usb#vid_046d&pid_085e&mi_00#5&1#video-index0"},
      {1, "Brenic Live Camera", "", {}, std::nullopt, "v4l2#virtual/video9#video-index0"},
      {2, "brenic live camera 2", "", {}, std::nullopt, "v4l2#virtual/video10#video-index0"},
      {3, "Capture card", "", {}, std::string("Permission denied"), "v4l2#pci0000:00/video2#video-index0"},
      // A name that merely contains the engine's camera name is someone else's device.
      {4, "My Brenic Live Camera", "", {}, std::nullopt, "v4l2#virtual/video11#video-index0"},
  };
  // The upper-case slot id still matches "Capture card", so ids are compared ignoring case; Camera
  // 2's id matches no device, so no device shows it.
  target_->slots = {{"Camera 1", "V4L2#PCI0000:00/VIDEO2#VIDEO-INDEX0"}, {"Camera 2", "v4l2#elsewhere"}};
  const json::value data = Data("devices");
  // Without data, the devices query asks for no modes.
  EXPECT_FALSE(target_->asked_modes);
  EXPECT_EQ(data, json::parse(R"({"devices":[
    {"name":"HD Webcam","id":"usb#vid_046d&pid_085e&mi_00#5&1#video-index0","usb":"USB 046D:085E","error":null,
     "modes":["NV12 1280x720@30"],"usedBy":null},
    {"name":"Capture card","id":"v4l2#pci0000:00/video2#video-index0","usb":null,"error":"Permission denied",
     "modes":[],"usedBy":"Camera 1"},
    {"name":"My Brenic Live Camera","id":"v4l2#virtual/video11#video-index0","usb":null,"error":null,
     "modes":[],"usedBy":null}]})"));
  Data("devices", R"({"modes":true})");
  EXPECT_TRUE(target_->asked_modes);
  // Only a JSON boolean asks for the modes.
  Data("devices", R"({"modes":"true"})");
  EXPECT_FALSE(target_->asked_modes);
}

TEST_F(QueryCommandsTest, SoundDevicesAndCaptureTargetsKeepTheirShapes) {
  // The fields are id, name, output and default, in that order.
  target_->sound = {{"alsa_input.mic", "Microphone", false, true}, {"null_sink_a", "", true, false}};
  EXPECT_EQ(Data("audioDevices"), json::parse(R"({"devices":[
    {"id":"alsa_input.mic","name":"Microphone","output":false,"default":true},
    {"id":"null_sink_a","name":"","output":true,"default":false}]})"));

  // Screens and windows are split by kind, each keeping its order, and the window id 0x400007 is
  // printed in decimal as 4194311.
  target_->targets = {{"screen", 0, "Screen 1", "", 1920, 1080}, {"window", 0x400007, "Editor", "gedit", 800, 600},
                      {"screen", 1, "Screen 2", "", 1280, 1024}};
  EXPECT_EQ(Data("captureTargets"), json::parse(R"({"supported":true,
    "screens":[{"device":"screen://0","name":"Screen 1","app":"","w":1920,"h":1080},
               {"device":"screen://1","name":"Screen 2","app":"","w":1280,"h":1024}],
    "windows":[{"device":"window://4194311","name":"Editor","app":"gedit","w":800,"h":600}]})"));
  target_->supported = false;
  target_->targets.clear();
  // Without support, the answer still carries both lists, empty.
  EXPECT_EQ(Data("captureTargets"), json::parse(R"({"supported":false,"screens":[],"windows":[]})"));
}

TEST_F(QueryCommandsTest, DeviceListFailuresAnswerTheirCodeWithTheText) {
  target_->fail = true;
  struct Row {
    std::string_view Type;
    std::string Code;
    std::string Message;
  };
  // Each list's exception text becomes the message. Cameras and sound devices fail as
  // devices_failed, and capture targets as capture_failed.
  const std::vector<Row> rows{
      {"devices", "devices_failed", "sysfs: Permission denied"},
      {"audioDevices", "devices_failed", "audio device list failed (Connection refused)"},
      {"captureTargets", "capture_failed", "X connection lost"},
  };
  for (const auto& row : rows) {
    const auto result = Run(row.Type);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Code, row.Code) << row.Type;
    EXPECT_EQ(result.Message, row.Message) << row.Type;
  }
}

}  // namespace
}  // namespace brenic::engine::host
