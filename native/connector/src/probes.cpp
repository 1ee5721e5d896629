// The machine probes of the connector, read from the live /proc and /sys.
#include "cpu_load.h"
#include "gpu_inventory.h"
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
