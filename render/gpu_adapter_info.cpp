/*
 * Formats GPU adapter records as text: the debug string, the vendor label for a PCI vendor id, and
 * the short name a device carries.
 */
#include "render/gpu_adapter_info.h"

#include <cstdio>

namespace brenic::engine::render {

std::string GpuAdapterInfo::ToString() const {
  return "GpuAdapterInfo { Index = " + std::to_string(Index) + ", Name = " + Name +
         ", VendorId = " + std::to_string(VendorId) + ", Vendor = " + Vendor +
         ", DedicatedMB = " + std::to_string(DedicatedMB) + ", SharedMB = " + std::to_string(SharedMB) +
         ", Software = " + (Software ? "True" : "False") + " }";
}

std::string VendorName(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x10DE: return "NVIDIA";
    case 0x1414: return "Microsoft (software)";
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    // Unknown ids print as "0x" and at least four upper-case hex digits, so 0x1234 gives "0x1234"
    // and 0x12345 gives "0x12345"; 16 bytes hold the longest 32-bit id.
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04X", vendor_id);
      return buf;
    }
  }
}

std::string AdapterDisplayName(const GpuAdapterInfo& info) {
  return info.Name + " (" + info.Vendor + ", " + std::to_string(info.DedicatedMB) + " MB)";
}

}  // namespace brenic::engine::render
