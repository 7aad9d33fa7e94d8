// GpuAdapterInfo: one GPU as the adapter list shows it (immutable record, equality by value),
// VendorName for PCI vendor ids, and the display name a device made on an adapter carries.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brenic::engine::render {

struct GpuAdapterInfo {
  int32_t Index = 0;        // position in the EGL device list (0-based)
  std::string Name;         // renderer text, trimmed
  uint32_t VendorId = 0;    // PCI vendor id; 0 for the software device
  std::string Vendor;       // VendorName(VendorId)
  int64_t DedicatedMB = 0;  // dedicated video memory, MiB
  int64_t SharedMB = 0;     // shared system memory, MiB
  bool Software = false;    // the software rasteriser

  bool operator==(const GpuAdapterInfo&) const = default;
  // "GpuAdapterInfo { Index = 0, Name = ..., ..., Software = True }"
  std::string ToString() const;
};

// 0x1002/0x1022 "AMD", 0x10DE "NVIDIA", 0x1414 "Microsoft (software)", 0x5143 "Qualcomm",
// 0x8086 "Intel", else "0x" + at least four upper-case hex digits.
std::string VendorName(uint32_t vendor_id);

// "<name> (<vendor>, <dedicated MiB> MB)".
std::string AdapterDisplayName(const GpuAdapterInfo& info);

}  // namespace brenic::engine::render
