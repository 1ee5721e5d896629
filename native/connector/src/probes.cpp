// The machine probes of the connector, read from the live /proc and /sys.
#include <unistd.h>

#include <chrono>

#include "cpu_load.h"
#include "gpu_inventory.h"
#include "gpu_load.h"
#include "machine_info.h"
#include "rovuvirod_connector.h"

using namespace rovuvirod::connector;

extern "C" char* get_cpu_pcore_load(void) {
  static CpuLoadProbe probe("/");
  return cpu_load_json(probe.sample());
}

extern "C" char* get_gpu_inventory(void) {
  return gpu_inventory_json("/");
}

extern "C" char* get_hardware_info(void) {
  return hardware_info_json("/");
}

extern "C" char* get_power_state(void) {
  return power_state_json("/");
}

extern "C" char* get_gpu_load(void) {
  // Never destroyed: the sampler thread runs until the process ends (the
  // library is never unmapped, see its link options).
  static auto* monitor = new GpuLoadMonitor("/", static_cast<int>(::getpid()), [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  });
  return gpu_load_json(monitor->poll());
}
