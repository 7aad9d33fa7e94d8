// Test helpers: a headless software device, readback of small targets and a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "platform/gl/staging_buffer.h"
#include "platform/gl/tests/gl_test_env.h"
#include "render/gpu_device.h"

namespace brenic::engine::render::testing {

// Waits (generously: the machine is shared) until cond holds; false when the limit passed first.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline GpuDeviceOptions Headless() {
  GpuDeviceOptions options;
  options.Display = platform::gl::DisplayKind::Headless;
  return options;
}

// Mesa unloads its driver when the last display is terminated; what the driver's globals still
// held then looks leaked to LeakSanitizer, under frames it can no longer name, so no suppression
// can match. One display kept for the whole run (an intentionally leaked singleton) keeps the
// driver loaded; the devices under test still terminate their own displays.
inline void KeepDriverLoaded() {
  static auto* keeper = new std::shared_ptr<platform::gl::EglDisplay>(platform::gl::EglDisplay::OpenSurfaceless());
  (void)keeper;
}

inline std::unique_ptr<GpuDevice> HeadlessDevice() {
  KeepDriverLoaded();
  return std::make_unique<GpuDevice>(0, true, Headless());
}

// Runs body on a new thread holding a new context of device; rethrows its failure here.
template <typename F>
void OnNewContext(GpuDevice& device, F body) {
  platform::gl::testing::OnNewContext(device.Device(), std::move(body));
}

// The texture's pixels, tight rows, top row first (format GL_RGBA, GL_RED or GL_RG).
inline std::vector<uint8_t> ReadBack(const platform::gl::GlTexture& texture, GLenum format) {
  const size_t row = static_cast<size_t>(texture.Width() * platform::gl::BytesPerPixel(format));
  platform::gl::StagingBuffer staging(row * static_cast<size_t>(texture.Height()));
  staging.CopyFrom(texture, format, texture.Width(), texture.Height());
  std::vector<uint8_t> out(row * static_cast<size_t>(texture.Height()));
  if (platform::gl::testing::ReadWhenDone(staging, out.data(), row, static_cast<size_t>(texture.Height())) !=
      platform::gl::StagingBuffer::ReadResult::Ok) {
    out.clear();
  }
  return out;
}

// A texture filled from tight rows in upload_format.
inline platform::gl::GlTexture MakeTexture(GLenum internal, GLenum upload_format, int w, int h,
                                           const std::vector<uint8_t>& pixels) {
  platform::gl::GlTexture texture(internal, w, h);
  texture.Upload(upload_format, pixels.data());
  return texture;
}

}  // namespace brenic::engine::render::testing
