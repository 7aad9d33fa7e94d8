/*
 * Tests adapter and device selection. It covers the pure helpers (vendor names, display names,
 * adapter choice from the environment, software-renderer detection) and then builds real devices:
 * WARP, priority, headless, X11 and `DISPLAY` fallback. Devices that test asserts on are disposed
 * or destroyed in the same test.
 */
#include "render/gpu_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gl/gpu_error.h"
#include "platform/gl/gl_texture.h"
#include "render/tests/gpu_test_util.h"

namespace brenic::engine::render {
namespace {

// Unknown vendor ids print as 0x plus at least four uppercase hex digits: 0x1 gives "0x0001" and
// 0xABCDE gives "0xABCDE".
TEST(GpuAdapterInfoTest, VendorNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x1002, "AMD"}, {0x1022, "AMD"}, {0x10DE, "NVIDIA"}, {0x1414, "Microsoft (software)"},
      {0x5143, "Qualcomm"}, {0x8086, "Intel"}, {0x1, "0x0001"}, {0x0, "0x0000"}, {0xABCDE, "0xABCDE"},
  };
  for (auto [id, name] : cases) EXPECT_EQ(VendorName(id), name) << id;
}

TEST(GpuAdapterInfoTest, DisplayNameTextFormAndEquality) {
  // Fields in order are index, name, vendor id, vendor, dedicated MB, shared MB and software. 4318
  // in `ToString` is 0x10DE in decimal.
  GpuAdapterInfo a{1, "GeForce RTX", 0x10DE, "NVIDIA", 8192, 16000, false};
  EXPECT_EQ(AdapterDisplayName(a), "GeForce RTX (NVIDIA, 8192 MB)");
  EXPECT_EQ(a.ToString(),
            "GpuAdapterInfo { Index = 1, Name = GeForce RTX, VendorId = 4318, Vendor = NVIDIA, DedicatedMB = 8192, "
            "SharedMB = 16000, Software = False }");
  GpuAdapterInfo b = a;
  EXPECT_EQ(a, b);
  b.Software = true;
  EXPECT_NE(a, b);
  EXPECT_NE(b.ToString().find("Software = True"), std::string::npos);
}

TEST(GpuDeviceChoiceTest, AdapterFromEnvironment) {
  const std::vector<GpuAdapterInfo> adapters = {
      {0, "llvmpipe NVIDIA-like software", 0, "0x0000", 0, 0, true},
      {1, "NVIDIA GeForce", 0x10DE, "NVIDIA", 8192, 0, false},
  };
  // `warp` and `adapter` are the environment texts, `configured` is the fallback index, and
  // `expected` is `nullopt` when WARP is chosen instead of an adapter.
  struct Case { std::optional<std::string> warp, adapter; int32_t configured; std::optional<int32_t> expected; };
  const Case cases[] = {
      {{}, {}, 0, 0},
      {{}, "1", 0, 1},
      {{}, " 1 ", 0, 1},
      {{}, "+1", 0, 1},
      {{}, "nvidia", 0, 1},  // skips the software adapter whose name contains "nvidia"
      {{}, "9", 0, 0},       // no such index: the configured one stays
      {{}, "radeon", 1, 1},
      {{}, "", 1, 1},
      {{}, "  ", 1, 1},
      {"1", "1", 0, std::nullopt},
      {"true", {}, 0, 0},  // only "1" means WARP
  };
  for (const auto& c : cases) {
    // The third environment field stays empty in every case.
    GpuEnvironment env{c.warp, c.adapter, {}};
    EXPECT_EQ(GpuDevice::ChooseAdapter(adapters, env, c.configured), c.expected)
        << c.warp.value_or("-") << " / " << c.adapter.value_or("-");
  }
}

TEST(GpuDeviceChoiceTest, NameFollowsTheRendererThatWasMade) {
  const GpuAdapterInfo gpu{1, "GeForce RTX", 0x10DE, "NVIDIA", 8192, 0, false};
  const GpuAdapterInfo cpu{0, "llvmpipe (LLVM 15.0.6, 256 bits)", 0, "0x0000", 0, 0, true};
  struct Case { bool asked, software; const GpuAdapterInfo* adapter; std::string renderer, name; };
  // Fields are whether WARP was asked for, whether the renderer made is software, the adapter
  // found (or null), the GL renderer string, and the expected name.
  const Case cases[] = {
      {true, true, &cpu, cpu.Name, "WARP (software)"},
      {true, true, nullptr, cpu.Name, "WARP (software)"},
      // Asked for, but an X11 display gave the X server's GPU: the name says which.
      {true, false, &gpu, "NVIDIA GeForce RTX/PCIe/SSE2", "GeForce RTX (NVIDIA, 8192 MB)"},
      {true, false, nullptr, "NVIDIA GeForce RTX/PCIe/SSE2", "NVIDIA GeForce RTX/PCIe/SSE2"},
      {false, true, &cpu, cpu.Name, AdapterDisplayName(cpu)},
      {false, false, nullptr, "AMD Radeon RX 7600", "AMD Radeon RX 7600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GpuDevice::DisplayName(c.asked, c.software, c.adapter, c.renderer), c.name)
        << c.asked << " " << c.renderer;
  }
  for (const char* software : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "swrast"}) {
    EXPECT_TRUE(GpuDevice::IsSoftwareRenderer(software)) << software;
  }
  for (const char* hardware : {"NVIDIA GeForce RTX/PCIe/SSE2", "AMD Radeon (radeonsi, navi33)", ""}) {
    EXPECT_FALSE(GpuDevice::IsSoftwareRenderer(hardware)) << hardware;
  }
}

// BRENIC_WARP=1 on the display this run has (the test X server when DISPLAY is set).
TEST(GpuDeviceTest, WarpFromTheEnvironmentIsTheSoftwareRasteriser) {
  // WARP "1" from the environment must yield llvmpipe at adapter 0, whatever the configured index.
  auto device = GpuDevice::CreateDefault(0, GpuEnvironment{"1", {}, {}}, GpuDeviceOptions{});
  EXPECT_EQ(device->Renderer().rfind("llvmpipe", 0), 0u) << device->Renderer();
  EXPECT_EQ(device->Name(), "WARP (software)");
  EXPECT_TRUE(device->Warp());
  EXPECT_EQ(device->AdapterIndex(), 0);
  device->Dispose();
}

// Every case builds its own device and then a texture, so neither a refused nor an unparsable
// priority may leave the device unusable.
TEST(GpuDeviceTest, PriorityStatusAndDeviceStaysUsable) {
  struct Case { std::optional<std::string> text; std::string expected_prefix; };
  // llvmpipe offers no context priority: every valid value is refused.
  const Case cases[] = {
      {{}, "gpu priority refused"},     {"7", "gpu priority refused"},  {" -3 ", "gpu priority refused"},
      {"0", "gpu priority refused"},    {"99", "gpu priority refused"}, {"abc", "gpu priority error: "},
      {"7.5", "gpu priority error: "},  {"+5", "gpu priority refused"},  {"+-5", "gpu priority error: "},
      {"++5", "gpu priority error: "},
  };
  for (const auto& c : cases) {
    GpuDeviceOptions options = testing::Headless();
    options.Priority = c.text;
    GpuDevice device(0, true, options);
    EXPECT_EQ(device.PriorityStatus().rfind(c.expected_prefix, 0), 0u)
        << c.text.value_or("unset") << ": " << device.PriorityStatus();
    platform::gl::GlTexture texture(GL_RGBA8, 2, 2);
    EXPECT_TRUE(texture);
  }
}

TEST(GpuDeviceTest, SoftwareDeviceOnTheHeadlessPath) {
  const auto& adapters = GpuDevice::Adapters();
  ASSERT_FALSE(adapters.empty());
  EXPECT_TRUE(std::any_of(adapters.begin(), adapters.end(), [](const GpuAdapterInfo& a) {
    return a.Software && !a.Name.empty() && a.VendorId == 0 && a.Vendor == "0x0000";
  }));

  // Index 5 is past the adapter list, and the device falls back to the software one.
  auto device = GpuDevice::CreateDefault(5, GpuEnvironment{}, testing::Headless());  // beyond the list
  EXPECT_EQ(device->Name(), "WARP (software)");
  EXPECT_TRUE(device->Warp());
  EXPECT_EQ(device->AdapterIndex(), 0);
  EXPECT_EQ(device->FeatureLevel(), "4.5");
  EXPECT_FALSE(device->WindowsAvailable());
  // Memory info reports -1 for each of its four values on this path.
  EXPECT_EQ(device->MemoryInfo().ToString(), "(-1, -1, -1, -1)");

  try {
    // `adapters.size()` is one past the last index, so construction throws with that number in the
    // message.
    GpuDevice bad(static_cast<int32_t>(adapters.size()), false, testing::Headless());
    ADD_FAILURE() << "no throw";
  } catch (const platform::gl::GpuError& e) {
    EXPECT_EQ(std::string(e.what()), "no GPU adapter #" + std::to_string(adapters.size()));
  }

  GpuDevice by_index(0, false, testing::Headless());
  EXPECT_EQ(by_index.Name(), AdapterDisplayName(adapters[0]));
  device->Dispose();
  // A second `Dispose` must not throw.
  device->Dispose();
}

TEST(GpuDeviceTest, AdapterProbesNeverTerminateALiveGroup) {
  auto device = testing::HeadlessDevice();
  // Repeated probes run while a device is alive.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(GpuDevice::Adapters().empty());
  // A probe that terminated the shared display would make this context fail.
  std::vector<uint8_t> pixels;
  testing::OnNewContext(*device, [&] {
    platform::gl::GlTexture target(GL_RGBA8, 2, 2);
    platform::gl::GlFramebuffer fbo(target);
    fbo.Bind();
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    pixels = testing::ReadBack(target, GL_RGBA);
  });
  ASSERT_EQ(pixels.size(), 16u);
  // Byte 0 is red in the `GL_RGBA` readback and must be 255 from the clear.
  EXPECT_EQ(pixels[0], 255);
}

TEST(GpuDeviceTest, X11DisplayWhenDisplayIsSet) {
  const char* display = std::getenv("DISPLAY");
  // The test needs a running X server, so it skips without `DISPLAY`.
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
  GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::X11;
  GpuDevice device(0, true, options);
  EXPECT_TRUE(device.WindowsAvailable());
  EXPECT_EQ(device.Name(), "WARP (software)");
  platform::gl::GlTexture texture(GL_RGBA8, 2, 2);
  EXPECT_TRUE(texture);
}

TEST(GpuDeviceDisplayTest, AutoChoiceFollowsDisplayAndFallsBackHeadless) {
  // The original `DISPLAY` is copied now and restored at the end, because each case overwrites it.
  const char* saved = std::getenv("DISPLAY");
  const std::string original = saved ? saved : "";
  struct Case { const char* display; bool windows; std::string name; };
  std::vector<Case> cases = {
      {nullptr, false, AdapterDisplayName(GpuDevice::Adapters()[0])},  // headless, adapter 0
      {":9999", false, "WARP (software)"},  // no such server: the headless software device
  };
  // With a real display only windows are checked; the empty name skips the name check.
  if (!original.empty()) cases.push_back({original.c_str(), true, ""});
  for (const auto& c : cases) {
    // `nullptr` unsets `DISPLAY` so the device takes the headless path.
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    GpuDevice device(0, false, GpuDeviceOptions{});
    EXPECT_EQ(device.WindowsAvailable(), c.windows) << (c.display ? c.display : "unset");
    if (!c.name.empty()) {
      EXPECT_EQ(device.Name(), c.name) << (c.display ? c.display : "unset");
    }
  }
  original.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", original.c_str(), 1);
}

}  // namespace
}  // namespace brenic::engine::render
