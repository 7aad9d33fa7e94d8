// Test helpers: a headless share group on the software device, whatever DISPLAY holds; running a
// body on another thread holding a new context of a group; waiting for a readback.
#pragma once

#include <exception>
#include <memory>
#include <thread>

#include "platform/gl/egl_display.h"
#include "platform/gl/share_group.h"
#include "platform/gl/staging_buffer.h"

namespace brenic::platform::gl::testing {

inline std::shared_ptr<EglDisplay> HeadlessDisplay() {
  for (const auto& device : QueryEglDevices()) {
    if (device.Software) return EglDisplay::OpenDevice(device.Device);
  }
  return EglDisplay::OpenSurfaceless();
}

// Runs body on a new thread holding a new context of group; rethrows its failure here.
template <typename F>
void OnNewContext(ShareGroup& group, F body) {
  auto context = group.CreateContext("test-thread");
  std::exception_ptr failure;
  std::thread([&] {
    try {
      context->MakeCurrent();
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// TryRead until the copy has completed, however slow the shared machine is (a hang is left to
// the test's timeout); returns Ok, or Empty when nothing was ever copied.
inline StagingBuffer::ReadResult ReadWhenDone(StagingBuffer& staging, void* dst, size_t row_bytes, size_t rows) {
  StagingBuffer::ReadResult result;
  while ((result = staging.TryRead(dst, row_bytes, rows, 10'000'000)) == StagingBuffer::ReadResult::Busy) {
  }
  return result;
}

}  // namespace brenic::platform::gl::testing
