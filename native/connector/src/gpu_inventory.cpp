/*
 * Lists display and accelerator adapters by walking the DRM and accel class directories under a
 * given root. Each node is resolved to its device, described from sysfs and sorted into one of two
 * lists, while software adapters are only counted. That count decides the state field at the end,
 * and the two lists are rendered first so that they can be embedded in the answer.
 */
#include "gpu_inventory.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "json_text.h"
#include "probe_files.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;

// Applies to each list separately; adapters beyond it are dropped without a mark in the answer.
constexpr size_t kMaxListed = 16;

// Display drivers that only drive the firmware's framebuffer or emulate a
// device in software: what a machine without its GPU driver shows.
constexpr std::string_view kSoftwareDrivers[] = {
    "simpledrm", "simple-framebuffer", "efifb", "vesafb", "vkms", "vgem", "ofdrm"};
// Accel drivers of neural processing units; other accel devices are accelerators.
constexpr std::string_view kNpuDrivers[] = {"intel_vpu", "amdxdna", "qaic"};

// An empty string, an empty vendor or a size of -1 means unknown and becomes null in the JSON. The
// views refer to string literals, so copying or moving an adapter is fine.
struct Adapter {
  std::string name;
  std::optional<std::string_view> vendor;
  std::string_view kind;
  int64_t dedicated = -1, shared = -1;
  std::string driver;
};

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The nodes of a device class whose names are `prefix` and a number.
std::vector<fs::path> class_nodes(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing directory sets ec and gives an empty range, so a machine without this class has no
  // nodes.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // The digits-only tail leaves out connector entries such as card0-DP-1.
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(entry.path());
  }
  // Numeric order: card2 before card10.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    // The names share a prefix, so a shorter name has fewer digits and a smaller number.
    std::string x = a.filename().string(), y = b.filename().string();
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return out;
}

Adapter describe(const fs::path& root, const fs::path& device, bool accel) {
  Adapter a;
  std::error_code ec;
  // The driver's name is the last component of the link target; without a link it is empty.
  std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
  a.name = driver;
  if (!driver.empty()) a.driver = read_line(root / "sys/module" / driver / "version").value_or("");
  auto vendor = read_integer(device / "vendor");
  // An unreadable id leaves the vendor unset, which differs from "other" for an id that is not in
  // the table.
  if (vendor) a.vendor = gpu_vendor_name(static_cast<uint32_t>(*vendor));
  if (auto vram = read_integer(device / "mem_info_vram_total"); vram && *vram >= 0) a.dedicated = *vram;
  if (auto gtt = read_integer(device / "mem_info_gtt_total"); gtt && *gtt >= 0) a.shared = *gtt;
  // This test comes first, so an accel device is not classed as software even when it has no
  // driver.
  if (accel)
    a.kind = contains(kNpuDrivers, driver) ? "npu" : "accelerator";
  else if (driver.empty() || contains(kSoftwareDrivers, driver))
    a.kind = "software";
  // The kernel has no integrated flag: an adapter without its own memory is integrated.
  else
    a.kind = a.dedicated > 0 ? "discrete" : "integrated";
  return a;
}

char* adapter_json(const Adapter& a) {
  JsonText j;
  if (a.name.empty())
    j.put_raw("name", "null");
  else
    j.put_string("name", a.name);
  if (a.vendor)
    j.put_string("vendor", *a.vendor);
  else
    j.put_raw("vendor", "null");
  j.put_string("kind", a.kind);
  if (a.dedicated >= 0)
    j.put_int("dedicated_bytes", a.dedicated);
  else
    j.put_raw("dedicated_bytes", "null");
  if (a.shared >= 0)
    j.put_int("shared_bytes", a.shared);
  else
    j.put_raw("shared_bytes", "null");
  if (a.driver.empty())
    j.put_raw("driver", "null");
  else
    j.put_string("driver", a.driver);
  return j.finish();
}

char* array_json(const std::vector<Adapter>& adapters) {
  std::vector<char*> parts;
  for (const Adapter& a : adapters) parts.push_back(adapter_json(a));
  return join_array(parts.data(), parts.size());
}

}  // namespace

std::string_view gpu_vendor_name(uint32_t id) {
  switch (id) {
    case 0x1002:
    case 0x1022:
      return "amd";
    case 0x106B:
      return "apple";
    case 0x10DE:
      return "nvidia";
    case 0x1414:
      return "microsoft";
    case 0x17CB:
    case 0x5143:
    case 0x4D4F4351:
      return "qualcomm";
    case 0x1AF4:
      return "virtio";
    case 0x8086:
      return "intel";
    default:
      return "other";
  }
}

char* gpu_inventory_json(const fs::path& root) {
  std::vector<Adapter> gpus, accelerators;
  size_t software = 0;
  // Both passes share this set, and DRM nodes are visited first, so a device with a card node and
  // an accel node is handled as a display adapter.
  std::set<fs::path> seen;  // a device with several nodes is listed once
  auto visit = [&](const fs::path& node, bool accel) {
    std::error_code ec;
    fs::path device = fs::canonical(node / "device", ec);
    // Nodes without a device skip the set, because they have no path to compare, and each one is
    // counted.
    if (!ec && !seen.insert(device).second) return;
    Adapter a;
    if (ec)
      a.kind = "software";  // no device behind the node
    else
      a = describe(root, device, accel);
    if (a.kind == "software")
      ++software;
    else if (accel) {
      if (accelerators.size() < kMaxListed) accelerators.push_back(std::move(a));
    } else if (gpus.size() < kMaxListed) {
      gpus.push_back(std::move(a));
    }
  };
  for (const fs::path& node : class_nodes(root / "sys/class/drm", "card")) visit(node, false);
  for (const fs::path& node : class_nodes(root / "sys/class/accel", "accel")) visit(node, true);

  // The arrays are malloc-style strings, released here on every return, including the one where
  // only one of them was built.
  std::unique_ptr<char, decltype(&std::free)> gpu_array(array_json(gpus), &std::free);
  std::unique_ptr<char, decltype(&std::free)> accel_array(array_json(accelerators), &std::free);
  if (!gpu_array || !accel_array) return nullptr;
  JsonText j;
  // Raw insertion keeps the array as nested JSON; put as a string it would be quoted.
  j.put_raw("gpus", gpu_array.get());
  j.put_raw("accelerators", accel_array.get());
  // One simpledrm card alone gives "driver_missing". The same card beside a real GPU, or no nodes
  // at all, gives "read".
  j.put_string("state", software > 0 && gpus.empty() ? "driver_missing" : "read");
  return j.finish();
}

}  // namespace rovuvirod::connector
