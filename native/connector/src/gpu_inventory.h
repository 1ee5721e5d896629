// The graphics and compute adapters of the machine, from the kernel's DRM and
// accel device classes: GPUs, NPUs and other accelerators, and a hint when
// only a firmware framebuffer is present (the GPU driver is missing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace rovuvirod::connector {

// The vendor name of a PCI vendor id ("amd", "intel", ..., "other").
std::string_view gpu_vendor_name(uint32_t vendor_id);

// The JSON answer of get_gpu_inventory read under `root`; null when memory runs out.
char* gpu_inventory_json(const std::filesystem::path& root);

}  // namespace rovuvirod::connector
