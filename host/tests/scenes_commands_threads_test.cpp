// Scene-list changes from several clients at once: each layoutAdd and sceneRemove copies the
// list, checks and replaces it; two at once must never lose the other's scene. Runs the real
// switcher under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "core/layouts.h"
#include "core/switcher.h"
#include "host/commands/scenes_commands.h"
#include "host/tests/fake_scenes_target.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;

// The scene list lives in a real switcher; everything else the two commands touch is locked here.
class SwitcherBackedTarget final : public test::FakeTarget {
 public:
  explicit SwitcherBackedTarget(Switcher& switcher) : switcher_(switcher) {}
  std::shared_ptr<const SceneList> Scenes() const override { return switcher_.Scenes(); }
  std::string ProgramName() const override { return switcher_.ProgramName(); }
  std::string PreviewName() const override { return switcher_.PreviewName(); }
  bool InTransition() const override { return switcher_.InTransition(); }
  void ReplaceScenes(SceneList list) override { switcher_.ReplaceScenes(std::move(list)); }
  void PipChanged() override { pip_changes.fetch_add(1); }
  void Raise(const std::vector<std::string>&) override { raises.fetch_add(1); }

  std::atomic<int> pip_changes{0};
  std::atomic<int> raises{0};

 private:
  Switcher& switcher_;
};

TEST(ScenesCommandsThreadsTest, ConcurrentLayoutAddAndSceneRemoveKeepEveryScene) {
  Switcher switcher(Layouts::Defaults({"Camera 1", "Camera 2"}), Rational{30, 1});
  auto owned = std::make_unique<SwitcherBackedTarget>(switcher);
  SwitcherBackedTarget* target = owned.get();
  target->inputs = {"Camera 1", "Camera 2"};
  ScenesCommands commands(std::move(owned));
  constexpr int kRounds = 50;

  std::atomic<int> failures{0};
  auto client = [&](const std::string& who) {
    for (int i = 0; i < kRounds; ++i) {
      for (const std::string& name : {who + "-" + std::to_string(i), who + "-tmp-" + std::to_string(i)}) {
        const json::value add = json::object{{"name", name}, {"preset", "split2"}, {"scenes", {"Camera 1", "Camera 2"}}};
        if (!commands.Handle("layoutAdd", &add).Ok) failures.fetch_add(1);
      }
      const json::value remove = json::object{{"scene", who + "-tmp-" + std::to_string(i)}};
      if (!commands.Handle("sceneRemove", &remove).Ok) failures.fetch_add(1);
    }
  };
  std::thread a(client, "a");
  std::thread b(client, "b");
  a.join();
  b.join();

  EXPECT_EQ(failures.load(), 0);
  const auto scenes = switcher.Scenes();
  std::vector<std::string> names;
  for (const auto& scene : *scenes) names.push_back(scene->Name);
  ASSERT_EQ(names.size(), 4u + 2u * kRounds);
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string kept = std::string(who) + "-" + std::to_string(i);
      EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
    }
  }
  EXPECT_EQ(target->pip_changes.load(), 2 * kRounds);
}

// Camera slots whose devices change under a lock of their own, as the real slots do.
class SlotsTarget final : public test::FakeTarget {
 public:
  std::vector<SlotUse> Slots() const override {
    std::lock_guard lock(slots_mu_);
    return slots;
  }
  void AssignSlot(int32_t input, const SlotChoice& choice) override {
    std::lock_guard lock(slots_mu_);
    for (auto& s : slots)
      if (s.Input == input) s.Device = choice.Device;
  }
  void Raise(const std::vector<std::string>&) override {}
  void Reset() {
    std::lock_guard lock(slots_mu_);
    for (auto& s : slots) s.Device.reset();
  }

 private:
  mutable std::mutex slots_mu_;
};

TEST(ScenesCommandsThreadsTest, TwoSlotsNeverTakeOneDevice) {
  auto owned = std::make_unique<SlotsTarget>();
  SlotsTarget* target = owned.get();
  ScenesCommands commands(std::move(owned));
  for (int round = 0; round < 50; ++round) {
    target->Reset();
    std::atomic<int> taken{0};
    std::atomic<int> in_use{0};
    auto client = [&](const char* slot, const char* device) {
      const json::value args = json::object{{"input", slot}, {"device", device}};
      const auto r = commands.Handle("cameraSet", &args);
      if (r.Ok) taken.fetch_add(1);
      if (r.Code == "device_in_use") in_use.fetch_add(1);
    };
    // The same camera (its link in another case) and the same stream, each asked for by two slots.
    std::thread a(client, "Camera 1", "usb#cam-a");
    std::thread b(client, "Camera 3", "USB#CAM-A");
    std::thread c(client, "Camera 2", "srt://127.0.0.1:9000");
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(taken.load(), 2) << "round " << round;
    ASSERT_EQ(in_use.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace brenic::engine::host
