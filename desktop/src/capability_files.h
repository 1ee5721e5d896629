// The capability files embedded at build time from desktop/config/capabilities
// (the generated capability_files.cpp defines the table).
#pragma once

#include <span>
#include <string_view>

namespace rovuvirod::desktop {

struct CapabilityFile {
  std::string_view name;
  std::string_view text;
};

// In the configuration's order: "default", "login", "about".
std::span<const CapabilityFile> embedded_capability_files();

}  // namespace rovuvirod::desktop
