// Stateless descriptions of the machine: processor and memory, power source
// and battery. Every missing value falls back to a fixed answer; nothing
// reports an error.
#pragma once

#include <filesystem>
#include <string>

namespace rovuvirod::connector {

// "16 GB", "1.5 GB", "2 KB", "Zero KB" for 0 and below.
std::string memory_text(double bytes);

// The JSON answers of get_hardware_info and get_power_state (null when memory
// runs out), read under `root`.
char* hardware_info_json(const std::filesystem::path& root);
char* power_state_json(const std::filesystem::path& root);

}  // namespace rovuvirod::connector
