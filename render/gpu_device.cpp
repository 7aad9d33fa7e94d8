/*
 * Builds the process's GPU adapter list once and creates a GpuDevice on it. Entries enumerates the
 * EGL devices, probes each on a short-lived thread for its renderer name and NVIDIA memory, and
 * reads vendor and memory figures from sysfs through the device's render node; Adapters exposes
 * only the GpuAdapterInfo half. CreateDefault applies the environment through ChooseAdapter. The
 * constructor then picks an EGL display (X11, device or surfaceless), asks for a context priority,
 * creates the share group and records what the main context reports. MemoryInfo, RunWithContext
 * and Dispose all work through that share group.
 */
#include "render/gpu_device.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/gl/gpu_error.h"

namespace brenic::engine::render {

using platform::gl::DisplayKind;
using platform::gl::EglDeviceInfo;
using platform::gl::EglDisplay;
using platform::gl::GpuContext;
using platform::gl::GpuError;

namespace {

// GL_NVX_gpu_memory_info query enums; each figure comes back in KiB.
constexpr GLenum kNvxDedicatedKb = 0x9047;
constexpr GLenum kNvxTotalAvailableKb = 0x9048;
constexpr GLenum kNvxCurrentAvailableKb = 0x9049;

std::string Trim(std::string_view text) { return std::string(platform::TrimAscii(text)); }

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Whole text as an integer, allowing surrounding white space and one leading sign.
std::optional<int64_t> ParseInteger(const std::string& raw) {
  std::string text = Trim(raw);
  // A leading '+' is stripped by hand because from_chars accepts only '-'. The next check rejects
  // "++5" and "+-5", while "-5" goes on to from_chars. " 42 " gives 42; "4x" gives nullopt because
  // end stops short of the text's end.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.erase(0, 1);
  if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
  using platform::AsciiLower;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
  return it != haystack.end();
}

// A number from a sysfs file ("0x1002" or decimal bytes); nullopt when unreadable.
std::optional<int64_t> ReadSysfsNumber(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  text = Trim(text);
  int base = 10;
  // The "0x" prefix is removed and the base switched to 16, because from_chars does not accept the
  // prefix itself. "0x1002" reads as 4098, and "8589934592" reads as decimal bytes.
  if (text.rfind("0x", 0) == 0) {
    text.erase(0, 2);
    base = 16;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string SysfsDeviceDir(const std::string& render_node) {
  const auto slash = render_node.rfind('/');
  // Only the last path component is used, so "/dev/dri/renderD128" gives
  // "/sys/class/drm/renderD128/device/". A node name without a slash is used whole.
  return "/sys/class/drm/" + render_node.substr(slash == std::string::npos ? 0 : slash + 1) + "/device/";
}

bool HasGlExtension(const char* name) {
  GLint count = 0;
  // Walks the indexed extension list of the context current on the calling thread; both callers
  // have one current when they call this.
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    const auto* ext = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (ext && std::string_view(ext) == name) return true;
  }
  return false;
}

struct AdapterEntry {
  GpuAdapterInfo Info;
  EglDeviceInfo Device;
};

// Renderer name and NVIDIA dedicated memory from a probe context on a short-lived thread, so
// the caller's binding stays alone. The display is shared with any live group on that device
// and terminated only by its last owner.
void Probe(const EglDeviceInfo& device, std::string& name, int64_t& dedicated_mb) {
  // The lambda captures the caller's references. join waits for the thread, so its writes to name
  // and dedicated_mb are finished before the caller reads them.
  std::thread([&] {
    try {
      auto display = EglDisplay::OpenDevice(device.Device);
      auto context = GpuContext::Create(display, nullptr, "adapter-probe", 0, 0, false);
      context->MakeCurrent();
      if (const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = renderer;
      if (HasGlExtension("GL_NVX_gpu_memory_info")) {
        GLint kb = 0;
        glGetIntegerv(kNvxDedicatedKb, &kb);
        // Shifting by 10 turns KiB into MiB: 8388608 KiB gives 8192.
        dedicated_mb = kb >> 10;
      }
      context->Release();
    } catch (const std::exception&) {
      // An adapter that cannot be probed keeps what the EGL device told.
    }
  }).join();
}

const std::vector<AdapterEntry>& Entries() {
  static std::once_flag once;
  // The list is heap-allocated and never deleted, so returned references stay valid through static
  // destruction. call_once makes concurrent first callers wait for a single build.
  static std::vector<AdapterEntry>* entries = nullptr;
  std::call_once(once, [] {
    entries = new std::vector<AdapterEntry>();
    for (const auto& device : platform::gl::QueryEglDevices()) {
      AdapterEntry entry;
      entry.Device = device;
      entry.Info.Index = device.Index;
      entry.Info.Software = device.Software;
      // The EGL device's own renderer text wins; the probed name is used only when that text is
      // empty. The probe still runs for every device, because its NVX figure is the only
      // dedicated-memory source when sysfs has none.
      std::string name = device.Renderer;
      int64_t dedicated = 0;
      std::string probed;
      Probe(device, probed, dedicated);
      if (name.empty()) name = probed;
      entry.Info.Name = Trim(name);
      // Sysfs figures need a render node. A readable vram_total replaces the probed figure, and
      // shifting by 20 turns bytes into MiB (8589934592 gives 8192). Without a readable vendor
      // file, VendorId stays 0.
      if (!device.RenderNode.empty()) {
        const std::string dir = SysfsDeviceDir(device.RenderNode);
        entry.Info.VendorId = static_cast<uint32_t>(ReadSysfsNumber(dir + "vendor").value_or(0));
        if (auto vram = ReadSysfsNumber(dir + "mem_info_vram_total")) dedicated = *vram >> 20;
        if (auto gtt = ReadSysfsNumber(dir + "mem_info_gtt_total")) entry.Info.SharedMB = *gtt >> 20;
      }
      entry.Info.DedicatedMB = dedicated;
      entry.Info.Vendor = VendorName(entry.Info.VendorId);
      entries->push_back(std::move(entry));
    }
  });
  return *entries;
}

}  // namespace

const GpuEnvironment& GpuEnvironment::Process() {
  // As a function-local static, the three getenv calls run once, thread-safely, on first use;
  // later changes to the environment are not seen.
  static const GpuEnvironment env{Env("BRENIC_WARP"), Env("BRENIC_ADAPTER"), Env("BRENIC_GPU_PRIORITY")};
  return env;
}

GpuDeviceOptions GpuDeviceOptions::FromEnvironment(const GpuEnvironment& env) {
  GpuDeviceOptions options;
  options.Priority = env.Priority;
  return options;
}

std::string GpuMemoryInfo::ToString() const {
  return "(" + std::to_string(LocalUsage) + ", " + std::to_string(LocalBudget) + ", " + std::to_string(NonLocalUsage) +
         ", " + std::to_string(NonLocalBudget) + ")";
}

const std::vector<GpuAdapterInfo>& GpuDevice::Adapters() {
  static std::once_flag once;
  static std::vector<GpuAdapterInfo>* list = nullptr;
  // Holds only the Info half of Entries and is built once; it is never deleted either, so the
  // reference stays valid for the whole process.
  std::call_once(once, [] {
    list = new std::vector<GpuAdapterInfo>();
    for (const auto& entry : Entries()) list->push_back(entry.Info);
  });
  return *list;
}

int GpuDevice::ParsePriority(const std::string& text) {
  auto value = ParseInteger(text);
  if (!value) throw std::invalid_argument("the input string '" + text + "' was not in a correct format");
  // from_chars has already rejected values beyond int64; this check narrows to int range.
  // "2147483648" throws as out of range, while "-7" returns -7.
  if (*value < INT32_MIN || *value > INT32_MAX) throw std::invalid_argument("the value '" + text + "' is out of range");
  return static_cast<int>(*value);
}

std::string GpuDevice::DisplayName(bool warp_asked, bool software_made, const GpuAdapterInfo* adapter,
                                   const std::string& renderer) {
  // The software name needs both the request and the result. A WARP request that still got a
  // hardware renderer on X11 keeps the adapter name or the renderer name.
  if (warp_asked && software_made) return "WARP (software)";
  if (adapter) return AdapterDisplayName(*adapter);
  return renderer;
}

bool GpuDevice::IsSoftwareRenderer(const std::string& renderer) {
  // Case-sensitive prefix match: "llvmpipe (LLVM ...)" counts as software, "Mesa llvmpipe" does
  // not.
  for (const char* prefix : {"llvmpipe", "softpipe", "swrast"}) {
    if (renderer.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::optional<int32_t> GpuDevice::ChooseAdapter(const std::vector<GpuAdapterInfo>& adapters,
                                                const GpuEnvironment& env, int32_t adapter_index) {
  // BRENIC_WARP takes precedence over BRENIC_ADAPTER. An unset or blank adapter text keeps the
  // caller's index.
  if (env.WarpAsked()) return std::nullopt;
  if (!env.Adapter) return adapter_index;
  const std::string wanted = Trim(*env.Adapter);
  if (wanted.empty()) return adapter_index;
  // A number picks the adapter with that Index, software ones included. A number with no such
  // Index falls back to adapter_index rather than trying a name match.
  if (auto number = ParseInteger(wanted)) {
    for (const auto& a : adapters) {
      if (a.Index == *number) return a.Index;
    }
    return adapter_index;
  }
  // Any other text picks the first non-software adapter whose name contains it, ignoring ASCII
  // case. With "Intel UHD" and "NVIDIA RTX" listed, " nvidia " returns the second one's Index; no
  // match returns adapter_index.
  for (const auto& a : adapters) {
    if (!a.Software && ContainsIgnoringCase(a.Name, wanted)) return a.Index;
  }
  return adapter_index;
}

std::unique_ptr<GpuDevice> GpuDevice::CreateDefault(int32_t adapter_index) {
  return CreateDefault(adapter_index, GpuEnvironment::Process(), GpuDeviceOptions::FromEnvironment());
}

std::unique_ptr<GpuDevice> GpuDevice::CreateDefault(int32_t adapter_index, const GpuEnvironment& env,
                                                    const GpuDeviceOptions& options) {
  const auto choice = ChooseAdapter(Adapters(), env, adapter_index);
  // nullopt means WARP; the constructor skips index validation for warp, so 0 is only a
  // placeholder.
  if (!choice) return std::make_unique<GpuDevice>(0, true, options);
  try {
    return std::make_unique<GpuDevice>(*choice, false, options);
  } catch (const std::exception& e) {
    // Stdout and Name stay as designed; one line here makes a broken driver visible.
    std::fprintf(stderr, "gpu: %s; using the software device\n", e.what());
    return std::make_unique<GpuDevice>(0, true, options);
  }
}

GpuDevice::GpuDevice(int32_t adapter_index, bool warp)
    : GpuDevice(adapter_index, warp, GpuDeviceOptions::FromEnvironment()) {}

GpuDevice::GpuDevice(int32_t adapter_index, bool warp, const GpuDeviceOptions& options) {
  const auto& entries = Entries();
  // The index is checked only for a hardware request. A warp device accepts any index and stores
  // 0.
  if (!warp && (adapter_index < 0 || static_cast<size_t>(adapter_index) >= entries.size())) {
    throw GpuError("no GPU adapter #" + std::to_string(adapter_index));
  }
  const char* x_display = std::getenv("DISPLAY");
  // Auto chooses X11 only when DISPLAY is set and non-empty. DisplayKind::X11 forces it, and a
  // failure is then rethrown instead of falling back.
  const bool want_x11 = options.Display == DisplayKind::X11 ||
                        (options.Display == DisplayKind::Auto && x_display && *x_display);
  std::shared_ptr<EglDisplay> display;
  if (want_x11) {
    try {
      display = EglDisplay::OpenX11();
    } catch (const GpuError& e) {
      if (options.Display == DisplayKind::X11) throw;
      std::fprintf(stderr, "gpu: %s; using the software device\n", e.what());
      // The fallback turns the request into a software one. display stays null, so the device
      // branch below opens the software device.
      warp = true;
    }
  }
  const AdapterEntry* entry = nullptr;
  if (!display) {
    if (warp) {
      // The first software entry in enumeration order is used. Without one, a surfaceless display
      // is opened with no entry, so render_node_ stays empty and the name comes from the renderer.
      auto software = std::find_if(entries.begin(), entries.end(), [](const AdapterEntry& e) { return e.Info.Software; });
      if (software != entries.end()) {
        entry = &*software;
        display = EglDisplay::OpenDevice(software->Device.Device);
      } else {
        display = EglDisplay::OpenSurfaceless();
      }
    } else {
      entry = &entries[static_cast<size_t>(adapter_index)];
      display = EglDisplay::OpenDevice(entry->Device.Device);
    }
  } else if (EGLDeviceEXT device = display->Device(); device != EGL_NO_DEVICE_EXT) {
    for (const auto& e : entries) {
      if (e.Device.Device == device) entry = &e;
    }
  }

  // Priority: ask on every context; the step never fails the device.
  int level = 0;
  try {
    // Unset means 7. "3" gives HIGH, "0" MEDIUM and "-2" LOW. "9" is refused with level 0, and
    // "abc" stores the parse message with level 0. Level 0 asks the group for no priority.
    const int value = options.Priority ? ParsePriority(*options.Priority) : 7;
    if (value < -7 || value > 7) {
      priority_status_ = "gpu priority refused";
    } else {
      level = value > 0 ? EGL_CONTEXT_PRIORITY_HIGH_IMG
                        : value == 0 ? EGL_CONTEXT_PRIORITY_MEDIUM_IMG : EGL_CONTEXT_PRIORITY_LOW_IMG;
    }
  } catch (const std::exception& e) {
    priority_status_ = std::string("gpu priority error: ") + e.what();
  }
  platform::gl::ShareGroupOptions group_options;
  group_options.PriorityLevel = level;
#ifndef NDEBUG
  group_options.Debug = true;
#endif
  group_ = platform::gl::ShareGroup::Create(display, group_options);
  // For a valid value, the status reports what the group was granted. A refused or unparsable text
  // keeps its earlier message, because its level is 0.
  if (level != 0) priority_status_ = group_->PriorityGranted() ? "gpu priority set" : "gpu priority refused";

  // warp may have been set by the X11 fallback, so that path also reports index 0.
  adapter_index_ = warp ? 0 : adapter_index;
  windows_ = display->IsX11();
  // Read from the main context, which is current on the constructing thread once the group exists.
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  renderer_ = Trim(renderer ? renderer : "");
  // What was made, not what was asked: an X11 display gives the X server's GPU unless the process
  // forced the software rasteriser before its first GL call.
  warp_ = display->IsSoftware() || (entry && entry->Info.Software) || IsSoftwareRenderer(renderer_);
  name_ = DisplayName(warp, warp_, entry ? &entry->Info : nullptr, renderer_);
  if (entry) render_node_ = entry->Device.RenderNode;
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Major 4 and minor 5 give "4.5".
  feature_level_ = std::to_string(major) + "." + std::to_string(minor);
  // Cached so that MemoryInfo, which may run on a thread without a context, knows whether to ask
  // the loader.
  nvx_memory_ = HasGlExtension("GL_NVX_gpu_memory_info");
}

GpuDevice::~GpuDevice() { Dispose(); }

bool GpuDevice::WindowsAvailable() const { return windows_; }

GpuMemoryInfo GpuDevice::MemoryInfo() const {
  GpuMemoryInfo info;
  // Sysfs figures are used only when all four files read. A partial set falls through to NVX or to
  // -1. Shifting by 20 turns bytes into MiB.
  if (!render_node_.empty()) {
    const std::string dir = SysfsDeviceDir(render_node_);
    auto vram_used = ReadSysfsNumber(dir + "mem_info_vram_used");
    auto vram_total = ReadSysfsNumber(dir + "mem_info_vram_total");
    auto gtt_used = ReadSysfsNumber(dir + "mem_info_gtt_used");
    auto gtt_total = ReadSysfsNumber(dir + "mem_info_gtt_total");
    if (vram_used && vram_total && gtt_used && gtt_total) {
      return {*vram_used >> 20, *vram_total >> 20, *gtt_used >> 20, *gtt_total >> 20};
    }
  }
  if (nvx_memory_) {
    try {
      // The caller (the health thread) has no context: ask the loader.
      auto figures = group_->Loader().Run([] {
        GLint total = 0, available = 0;
        glGetIntegerv(kNvxTotalAvailableKb, &total);
        glGetIntegerv(kNvxCurrentAvailableKb, &available);
        return std::pair<int64_t, int64_t>(total, available);
      }).get();
      // NVX gives no non-local figures, so those stay -1. A total of 8388608 KiB with 6291456 KiB
      // available gives usage 2048 MiB and budget 8192 MiB.
      info.LocalUsage = (figures.first - figures.second) >> 10;
      info.LocalBudget = figures.first >> 10;
    } catch (const std::exception&) {
      // A loader failure reports every figure as unknown rather than a half-filled record.
      return {};
    }
  }
  return info;
}

void GpuDevice::RunWithContext(const std::function<void()>& job) {
  GpuContext* current = GpuContext::Current();
  // The job runs inline only when the current context belongs to this device's group; a context of
  // another device sends it to the loader.
  if (current && current->Group() == group_->Id()) {
    job();
    glFinish();  // complete before another context uses what the job made
    return;
  }
  // Blocks until the loader has run the job.
  group_->Loader().Run(job).get();
}

void GpuDevice::Dispose() {
  // The flag makes the destructor's call after an explicit Dispose do nothing.
  if (disposed_) return;
  disposed_ = true;
  try {
    // The main context is made current so the program cache's GL objects are released on a context
    // of the group. A failure is logged, and teardown continues anyway.
    Context()->MakeCurrent();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gpu: dispose: %s\n", e.what());
  }
  // The programs are cleared before the group is disposed, while its contexts still exist.
  programs_.Clear();
  group_->Dispose();
}

}  // namespace brenic::engine::render
