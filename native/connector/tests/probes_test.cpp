#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cpu_load.h"
#include "fixture_tree.h"
#include "gpu_inventory.h"
#include "machine_info.h"
#include "probe_files.h"

namespace rovuvirod::connector {
namespace {

using test::FixtureTree;

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

// A /proc/stat line: user nice system idle iowait irq softirq steal.
std::string stat_line(int cpu, uint64_t busy, uint64_t idle) {
  return "cpu" + std::to_string(cpu) + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\n";
}

TEST(Probes, CpuLists) {
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parse_cpu_list("5"), (std::vector<int>{5}));
  EXPECT_EQ(parse_cpu_list(""), (std::vector<int>{}));
  for (const char* bad : {"3-1", "a", "1,,2", "-1", "0-99999999"})
    EXPECT_EQ(parse_cpu_list(bad), std::nullopt) << bad;
}

TEST(Probes, PerformanceCores) {
  FixtureTree hybrid;  // 8 P-core threads and 16 E-cores
  hybrid.put("sys/devices/system/cpu/online", "0-23\n");
  hybrid.put("sys/devices/cpu_core/cpus", "0-7\n");
  hybrid.put("sys/devices/cpu_atom/cpus", "8-23\n");
  EXPECT_EQ(performance_cpus(hybrid.root()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  FixtureTree big_little;  // capacities win over everything else
  big_little.put("sys/devices/system/cpu/online", "0-5\n");
  for (int cpu = 0; cpu < 6; ++cpu)
    big_little.put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity",
                   cpu % 3 ? "1024\n" : "446\n");
  EXPECT_EQ(performance_cpus(big_little.root()), (std::vector<int>{1, 2, 4, 5}));

  FixtureTree uniform;
  uniform.put("sys/devices/system/cpu/online", "0-1,3\n");
  EXPECT_EQ(performance_cpus(uniform.root()), (std::vector<int>{0, 1, 3}));

  FixtureTree empty;
  EXPECT_TRUE(performance_cpus(empty.root()).empty());
  EXPECT_EQ(take(cpu_load_json(CpuLoadProbe(empty.root()).sample())),
            R"({"used":0,"count":0,"valid":false})");
}

TEST(Probes, CpuLoadSumsBusyFractionsBetweenCalls) {
  FixtureTree t;
  t.put("sys/devices/system/cpu/online", "0-3\n");
  t.put("sys/devices/cpu_core/cpus", "0-1\n");
  t.put("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n" + stat_line(0, 100, 100) + stat_line(1, 50, 150) +
                         stat_line(2, 0, 0) + stat_line(3, 0, 0) + "intr 1 2 3\n");
  CpuLoadProbe probe(t.root());
  EXPECT_EQ(take(cpu_load_json(probe.sample())), R"({"used":0,"count":2,"valid":false})");
  // cpu0: 150 of 200 busy; cpu1: 25 of 100 busy.
  t.put("proc/stat",
        stat_line(0, 250, 150) + stat_line(1, 75, 225) + stat_line(2, 9, 9) + stat_line(3, 9, 9));
  EXPECT_EQ(take(cpu_load_json(probe.sample())), R"({"used":1,"count":2,"valid":true})");
  // An idle interval, and a processor whose counters did not move, add nothing.
  t.put("proc/stat", stat_line(0, 250, 150) + stat_line(1, 75, 325));
  EXPECT_EQ(take(cpu_load_json(probe.sample())), R"({"used":0,"count":2,"valid":true})");
  // A performance core missing from the counters ends the call; the sample stays.
  t.put("proc/stat", stat_line(1, 175, 325));
  EXPECT_EQ(take(cpu_load_json(probe.sample())), R"({"used":0,"count":2,"valid":false})");
  t.put("proc/stat", stat_line(0, 260, 240) + stat_line(1, 175, 325));
  EXPECT_EQ(take(cpu_load_json(probe.sample())), R"({"used":1.1000000000000001,"count":2,"valid":true})");
}

TEST(Probes, MemoryText) {
  struct Case {
    double bytes;
    const char* text;
  };
  const Case cases[] = {
      {17179869184.0, "16 GB"},
      {1536, "2 KB"},
      {1610612736.0, "1.5 GB"},
      {0, "Zero KB"},
      {-5, "Zero KB"},
      {1023, "1023 bytes"},
      {1048576.0 * 1.25, "1.2 MB"},
      {3 * 1125899906842624.0, "3 PB"},
      {2048 * 1125899906842624.0, "2048 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_text(c.bytes), c.text) << c.bytes;
}

TEST(Probes, HardwareInfo) {
  FixtureTree t;
  t.put("proc/cpuinfo",
        "processor\t: 0\nmodel name\t:   Rovu Chip 9000  \nprocessor\t: 1\nmodel name\t: other\n");
  t.put("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1 kB\n");
  t.put("sys/devices/system/cpu/online", "0-5\n");
  t.put("sys/devices/system/cpu/present", "0-7\n");
  EXPECT_EQ(take(hardware_info_json(t.root())),
            R"({"chip":"Rovu Chip 9000","cores":"6/8","mem":"16 GB","memory_bytes":17179869184})");

  FixtureTree bare;
  bare.put("proc/cpuinfo", "model name\t:    \n");
  EXPECT_EQ(take(hardware_info_json(bare.root())),
            R"({"chip":"UnknownChip","cores":"0/0","mem":"Zero KB","memory_bytes":0})");
}

TEST(Probes, PowerState) {
  FixtureTree desktop;
  EXPECT_EQ(
      take(power_state_json(desktop.root())),
      R"({"thermalState":"nominal","isLowPowerModeEnabled":false,"powerSource":"ac","batteryPercent":-1,)"
      R"("isCharging":false})");

  FixtureTree laptop;  // on battery, with a mouse whose battery does not count
  laptop.put("sys/class/power_supply/AC/type", "Mains\n");
  laptop.put("sys/class/power_supply/AC/online", "0\n");
  laptop.put("sys/class/power_supply/BAT0/type", "Battery\n");
  laptop.put("sys/class/power_supply/BAT0/capacity", "57\n");
  laptop.put("sys/class/power_supply/BAT0/status", "Discharging\n");
  laptop.put("sys/class/power_supply/hid-mouse-battery/type", "Battery\n");
  laptop.put("sys/class/power_supply/hid-mouse-battery/scope", "Device\n");
  laptop.put("sys/class/power_supply/hid-mouse-battery/capacity", "10\n");
  laptop.put("sys/firmware/acpi/platform_profile", "low-power\n");
  EXPECT_EQ(
      take(power_state_json(laptop.root())),
      R"({"thermalState":"nominal","isLowPowerModeEnabled":true,"powerSource":"battery","batteryPercent":57,)"
      R"("isCharging":false})");

  laptop.put("sys/class/power_supply/AC/online", "1\n");
  laptop.put("sys/class/power_supply/BAT0/status", "Charging\n");
  laptop.put("sys/firmware/acpi/platform_profile", "balanced\n");
  EXPECT_EQ(
      take(power_state_json(laptop.root())),
      R"({"thermalState":"nominal","isLowPowerModeEnabled":false,"powerSource":"ac","batteryPercent":57,)"
      R"("isCharging":true})");
}

// A PCI display device with its DRM node.
void pci_gpu(const FixtureTree& t, const std::string& card, const std::string& slot,
             const std::string& vendor, const std::string& driver) {
  std::string device = "sys/devices/pci0000:00/" + slot;
  t.put(device + "/vendor", vendor + "\n");
  t.link(device + "/driver", "../../../bus/pci/drivers/" + driver);
  t.link("sys/class/drm/" + card + "/device", (t.root() / device).string());
}

TEST(Probes, GpuInventoryWithoutDriver) {
  FixtureTree t;  // only the firmware framebuffer
  t.put("sys/devices/platform/simple-framebuffer.0/modalias", "platform:simple-framebuffer\n");
  t.link("sys/devices/platform/simple-framebuffer.0/driver", "../../../bus/platform/drivers/simpledrm");
  t.link("sys/class/drm/card0/device", (t.root() / "sys/devices/platform/simple-framebuffer.0").string());
  EXPECT_EQ(take(gpu_inventory_json(t.root())), R"({"gpus":[],"accelerators":[],"state":"driver_missing"})");

  FixtureTree none;
  EXPECT_EQ(take(gpu_inventory_json(none.root())), R"({"gpus":[],"accelerators":[],"state":"read"})");
}

TEST(Probes, GpuInventoryOfAHybridLaptop) {
  FixtureTree t;
  pci_gpu(t, "card0", "0000:00:02.0", "0x8086", "i915");
  pci_gpu(t, "card1", "0000:01:00.0", "0x1002", "amdgpu");
  t.put("sys/devices/pci0000:00/0000:01:00.0/mem_info_vram_total", "8589934592\n");
  t.put("sys/devices/pci0000:00/0000:01:00.0/mem_info_gtt_total", "16777216\n");
  t.put("sys/module/amdgpu/version", "6.1.0\n");
  // Nodes that are no adapters, and a second node of the same device.
  t.put("sys/class/drm/card1-eDP-1/status", "connected\n");
  t.put("sys/class/drm/renderD128/dev", "226:128\n");
  t.link("sys/class/drm/card2/device", (t.root() / "sys/devices/pci0000:00/0000:00:02.0").string());
  // An NPU and another accelerator.
  t.put("sys/devices/pci0000:00/0000:00:0b.0/vendor", "0x8086\n");
  t.link("sys/devices/pci0000:00/0000:00:0b.0/driver", "../../../bus/pci/drivers/intel_vpu");
  t.link("sys/class/accel/accel0/device", (t.root() / "sys/devices/pci0000:00/0000:00:0b.0").string());
  t.put("sys/devices/pci0000:00/0000:02:00.0/vendor", "0x1da3\n");
  t.link("sys/devices/pci0000:00/0000:02:00.0/driver", "../../../bus/pci/drivers/habanalabs");
  t.link("sys/class/accel/accel1/device", (t.root() / "sys/devices/pci0000:00/0000:02:00.0").string());
  EXPECT_EQ(
      take(gpu_inventory_json(t.root())),
      R"({"gpus":[)"
      R"({"name":"i915","vendor":"intel","kind":"integrated","dedicated_bytes":null,"shared_bytes":null,"driver":null},)"
      R"({"name":"amdgpu","vendor":"amd","kind":"discrete","dedicated_bytes":8589934592,"shared_bytes":16777216,)"
      R"("driver":"6.1.0"}],"accelerators":[)"
      R"({"name":"intel_vpu","vendor":"intel","kind":"npu","dedicated_bytes":null,"shared_bytes":null,"driver":null},)"
      R"({"name":"habanalabs","vendor":"other","kind":"accelerator","dedicated_bytes":null,"shared_bytes":null,)"
      R"("driver":null}],"state":"read"})");
}

TEST(Probes, VendorTable) {
  struct Case {
    uint32_t id;
    const char* name;
  };
  for (Case c : {Case{0x1002, "amd"},
                 {0x1022, "amd"},
                 {0x106B, "apple"},
                 {0x10DE, "nvidia"},
                 {0x1414, "microsoft"},
                 {0x17CB, "qualcomm"},
                 {0x5143, "qualcomm"},
                 {0x4D4F4351, "qualcomm"},
                 {0x1AF4, "virtio"},
                 {0x8086, "intel"},
                 {0x1234, "other"}})
    EXPECT_EQ(gpu_vendor_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace rovuvirod::connector
