// GpuDevice: the engine's one GPU device: an OpenGL 4.5 share group on one EGL display, with
// its main context, its "gpu-loader" thread and the program cache of the group.
// - Display: X11 when DISPLAY is set (the X server's GPU; windows possible), else the EGL device
//   at the adapter index (or the software device for WARP), else surfaceless. An X11 set-up
//   failure falls back to the headless software device, windows unavailable, with one line on
//   standard error.
// - The main context is current on the constructing thread. The owner hands it to the render
//   thread (Context()->Release() here, MakeCurrent() there) and Dispose takes it back.
// - Every other thread that draws or reads back makes its own context (CreateContext).
// Name, PriorityStatus, FeatureLevel, AdapterIndex and Warp are fixed after construction.
// Adapters and MemoryInfo: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gl/gpu_context.h"
#include "platform/gl/share_group.h"
#include "render/gpu_adapter_info.h"
#include "render/program_cache.h"

namespace brenic::engine::render {

// BRENIC_WARP, BRENIC_ADAPTER, BRENIC_GPU_PRIORITY as read once per process (getenv races with
// any setenv); tests pass their own.
struct GpuEnvironment {
  std::optional<std::string> Warp;
  std::optional<std::string> Adapter;
  std::optional<std::string> Priority;
  static const GpuEnvironment& Process();
  // BRENIC_WARP is exactly "1".
  bool WarpAsked() const { return Warp && *Warp == "1"; }
};

struct GpuDeviceOptions {
  platform::gl::DisplayKind Display = platform::gl::DisplayKind::Auto;
  // BRENIC_GPU_PRIORITY text; unset means 7.
  std::optional<std::string> Priority;
  static GpuDeviceOptions FromEnvironment(const GpuEnvironment& env = GpuEnvironment::Process());
};

// (local usage, local budget, non-local usage, non-local budget) in MiB; -1 when unknown.
struct GpuMemoryInfo {
  int64_t LocalUsage = -1;
  int64_t LocalBudget = -1;
  int64_t NonLocalUsage = -1;
  int64_t NonLocalBudget = -1;
  // "(a, b, c, d)"
  std::string ToString() const;
};

class GpuDevice {
 public:
  // Throws GpuError: "no GPU adapter #<index>" for an index beyond the list, else the failing
  // call with its EGL error.
  GpuDevice(int32_t adapter_index, bool warp);
  GpuDevice(int32_t adapter_index, bool warp, const GpuDeviceOptions& options);
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  // Adapter choice by environment; any failure to create gives the software device.
  static std::unique_ptr<GpuDevice> CreateDefault(int32_t adapter_index);
  static std::unique_ptr<GpuDevice> CreateDefault(int32_t adapter_index, const GpuEnvironment& env,
                                                  const GpuDeviceOptions& options);
  // The index CreateDefault uses (BRENIC_ADAPTER applied to the list), or nullopt for WARP.
  static std::optional<int32_t> ChooseAdapter(const std::vector<GpuAdapterInfo>& adapters, const GpuEnvironment& env,
                                              int32_t adapter_index);
  // The EGL devices in enumeration order; built once per process.
  static const std::vector<GpuAdapterInfo>& Adapters();
  // Parses a priority text as the environment gives it; throws std::invalid_argument.
  static int ParsePriority(const std::string& text);
  // Name as the renderer that was really made shows it: "WARP (software)" when the software
  // device was asked for and a software renderer came, else the adapter's display name when the
  // adapter is known, else the renderer string. (An X11 display renders on the X server's GPU
  // unless the process forced Mesa's software rasteriser at its start.)
  static std::string DisplayName(bool warp_asked, bool software_made, const GpuAdapterInfo* adapter,
                                 const std::string& renderer);
  // Mesa's software rasterisers by their renderer strings ("llvmpipe (LLVM ...)", "softpipe").
  static bool IsSoftwareRenderer(const std::string& renderer);

  GpuMemoryInfo MemoryInfo() const;

  platform::gl::ShareGroup& Device() { return *group_; }
  // The main context.
  const std::shared_ptr<platform::gl::GpuContext>& Context() const { return group_->Main(); }
  std::shared_ptr<platform::gl::GpuContext> CreateContext(std::string name) { return group_->CreateContext(std::move(name)); }
  ProgramCache& Programs() { return programs_; }
  // Runs job with a context of this device: inline when the caller holds one, else on the
  // loader (waits for it). For constructors that may run on any thread, never on the render
  // thread's hot path.
  void RunWithContext(const std::function<void()>& job);

  const std::string& Name() const { return name_; }
  // GL_RENDERER of the main context, trimmed.
  const std::string& Renderer() const { return renderer_; }
  const std::string& PriorityStatus() const { return priority_status_; }
  const std::string& FeatureLevel() const { return feature_level_; }
  int32_t AdapterIndex() const { return adapter_index_; }
  // The renderer made is a software rasteriser.
  bool Warp() const { return warp_; }
  // Output windows need the X11 display.
  bool WindowsAvailable() const;

  // Stops the loader, takes the main context back, drains, finishes and releases. Repeatable.
  void Dispose();

 private:
  std::unique_ptr<platform::gl::ShareGroup> group_;
  ProgramCache programs_;
  std::string name_;
  std::string renderer_;
  std::string priority_status_;
  std::string feature_level_;
  std::string render_node_;  // sysfs memory figures
  bool nvx_memory_ = false;  // GL_NVX_gpu_memory_info on the main context
  bool windows_ = false;
  int32_t adapter_index_ = 0;
  bool warp_ = false;
  bool disposed_ = false;
};

}  // namespace brenic::engine::render
