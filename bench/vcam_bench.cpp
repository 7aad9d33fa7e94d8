// Virtual camera memory: one 1080p NV12 frame written into the shared memory (from planes with a
// GPU-like row pitch, through the slot's seqlock) and read back as the camera module does, against
// two plain memcpys of the same 3,110,400 bytes (the floor of any copy in and out).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/vcam/vcam_reader.h"
#include "output/vcam/vcam_section.h"
#include "output/vcam/vcam_writer.h"

namespace {

using namespace brenic::vcam;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

void BM_VcamWriteAndRead1080p(benchmark::State& state) {
  const std::string name = "/BrenicLiveVCam-bench-" + std::to_string(::getpid());
  auto created = VcamSection::Create(name);
  VcamSection::Remove(name);  // the mapping stays; nothing is left behind
  if (created.Status != VcamOpenStatus::Opened) {
    state.SkipWithError(created.Message.c_str());
    return;
  }
  VcamSection& section = created.Section;
  constexpr std::size_t pitch = 2048;
  std::vector<uint8_t> luma(pitch * kHeight, 16), chroma(pitch * kHeight / 2, 128), out(kSlotBytes);
  int64_t placeholders = 0;
  for (auto _ : state) {
    VcamWriter::Write(section, luma.data(), pitch, chroma.data(), pitch, kWidth, kHeight);
    if (VcamReader::Read(section, kWidth, kHeight, out.data()) != VcamReadStatus::Frame) ++placeholders;
    benchmark::DoNotOptimize(out.data());
  }
  if (placeholders > 0) state.SkipWithError("a read gave the placeholder");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSlotBytes);
}
BENCHMARK(BM_VcamWriteAndRead1080p)->Unit(benchmark::kMicrosecond);

void BM_TwoMemcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> source(kSlotBytes, 16), middle(kSlotBytes), out(kSlotBytes);
  for (auto _ : state) {
    std::memcpy(middle.data(), source.data(), kSlotBytes);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), middle.data(), kSlotBytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSlotBytes);
}
BENCHMARK(BM_TwoMemcpy1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
