// Input upload and YCbCr conversion on llvmpipe, per frame (1080p NV12, YUY2, UYVY and BGRA; 2160p
// NV12): GpuInput::Upload (the compositor's path) and UploadInto (the upload thread's path) in
// update and map mode, beside the floor: one plain glTextureSubImage2D per plane of the same bytes
// into textures of the same shapes (BGRA as GL_RGBA into a swizzled texture), no conversion. Times
// run up to glFinish. After a format's first frame, heap allocations and GL objects per call must
// be 0.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/gpu_bench_util.h"
#include "platform/base/alloc_counter.h"
#include "platform/gl/gl_framebuffer.h"
#include "platform/gl/gl_texture.h"
#include "render/gpu_input.h"
#include "render/shaders.h"

namespace {

using brenic::bench::Device;
using brenic::bench::Samples;
using brenic::engine::FrameView;
using brenic::engine::PixelFormat;
using brenic::engine::VideoFormat;
using brenic::platform::MonoNowNs;
using namespace brenic::platform::gl;
using namespace brenic::engine::render;

enum Path { kFloor, kUpload, kUploadInto };

// The same planes GpuInput fills, uploaded as they are.
struct Floor {
  std::vector<GlTexture> planes;
  std::vector<GLenum> formats;
  std::vector<size_t> offsets;
  Floor(const VideoFormat& f) {
    const int w = f.Width, h = f.Height;
    switch (f.Pixel) {
      case PixelFormat::Nv12:
        Add(GL_R8, GL_RED, w, h, 0);
        Add(GL_RG8, GL_RG, w / 2, h / 2, static_cast<size_t>(w) * h);
        break;
      case PixelFormat::Yuy2:
      case PixelFormat::Uyvy: Add(GL_RGBA8, GL_RGBA, w / 2, h, 0); break;
      default:
        Add(GL_RGBA8, GL_RGBA, w, h, 0);
        glTextureParameteri(planes[0].Name(), GL_TEXTURE_SWIZZLE_R, GL_BLUE);
        glTextureParameteri(planes[0].Name(), GL_TEXTURE_SWIZZLE_B, GL_RED);
    }
  }
  void Add(GLenum internal, GLenum format, int w, int h, size_t offset) {
    planes.emplace_back(internal, w, h);
    formats.push_back(format);
    offsets.push_back(offset);
  }
  void Upload(const uint8_t* frame) {
    for (size_t i = 0; i < planes.size(); ++i) planes[i].Upload(formats[i], frame + offsets[i]);
  }
};

const char* FormatName(PixelFormat pixel) {
  switch (pixel) {
    case PixelFormat::Nv12: return "NV12";
    case PixelFormat::Yuy2: return "YUY2";
    case PixelFormat::Uyvy: return "UYVY";
    default: return "BGRA";
  }
}

// Args: pixel format, width, height, path, map mode.
void BM_GpuUpload(benchmark::State& state) {
  Device().Context()->MakeCurrent();
  static Shaders* shaders = new Shaders(Device());
  VideoFormat format;
  format.Pixel = static_cast<PixelFormat>(state.range(0));
  format.Width = static_cast<int32_t>(state.range(1));
  format.Height = static_cast<int32_t>(state.range(2));
  format.Fps = {30, 1};
  const auto path = static_cast<Path>(state.range(3));
  const UploadMode mode = state.range(4) ? UploadMode::Map : UploadMode::Update;
  std::vector<uint8_t> bytes(static_cast<size_t>(format.BufferSize()));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  FrameView frame;
  frame.Data = bytes.data();
  frame.Format = format;

  GpuInput input(Device(), mode);
  Floor floor(format);
  GlTexture slot(GL_RGBA8, format.Width, format.Height);
  GlFramebuffer slot_fbo(slot);
  const UploadTarget target{&slot_fbo, slot.Name(), format.Width, format.Height};
  DrawCB scratch;
  auto once = [&] {
    switch (path) {
      case kFloor: floor.Upload(bytes.data()); break;
      case kUpload: input.Upload(frame, *shaders, scratch); break;
      case kUploadInto: input.UploadInto(frame, *shaders, scratch, target); break;
    }
    glFinish();
  };
  once();  // the format's first frame builds the textures
  Samples samples;
  for (auto _ : state) {
    const int64_t start = MonoNowNs();
    once();
    samples.Add(MonoNowNs() - start);
  }
  samples.Report(state);
  // Counted apart from the timed loop, whose sample list grows.
  constexpr int kCounted = 10;
  const uint64_t allocs = brenic::platform::ThreadAllocationCount(), objects = GlObjectsCreated();
  for (int i = 0; i < kCounted; ++i) once();
  state.counters["allocs_per_call"] = static_cast<double>(brenic::platform::ThreadAllocationCount() - allocs) / kCounted;
  state.counters["gl_objects_per_call"] = static_cast<double>(GlObjectsCreated() - objects) / kCounted;
  static const char* kPaths[] = {"floor glTextureSubImage2D", "Upload", "UploadInto"};
  state.SetLabel(std::string(FormatName(format.Pixel)) + " " + std::to_string(format.Width) + "x" +
                 std::to_string(format.Height) + " " + kPaths[path] + (path == kFloor ? "" : mode == UploadMode::Map ? " map" : " update"));
}

void Cases(benchmark::internal::Benchmark* b) {
  const int64_t nv12 = static_cast<int64_t>(PixelFormat::Nv12), yuy2 = static_cast<int64_t>(PixelFormat::Yuy2),
                uyvy = static_cast<int64_t>(PixelFormat::Uyvy), bgra = static_cast<int64_t>(PixelFormat::Bgra);
  const int64_t sizes[][3] = {{nv12, 1920, 1080}, {yuy2, 1920, 1080}, {uyvy, 1920, 1080}, {bgra, 1920, 1080}, {nv12, 3840, 2160}};
  for (const auto& s : sizes) {
    b->Args({s[0], s[1], s[2], kFloor, 0});
    for (int64_t path : {kUpload, kUploadInto}) {
      for (int64_t map : {0, 1}) b->Args({s[0], s[1], s[2], path, map});
    }
  }
}
BENCHMARK(BM_GpuUpload)->Apply(Cases)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
