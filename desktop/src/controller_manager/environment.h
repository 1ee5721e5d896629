// The environment the controller is started with: its folders, ports,
// credentials and companion programs, built before every start, and the
// desktop's own variables it inherits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::controller_manager {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// File names of the programs shipped beside the desktop, as this platform
// names them.
inline constexpr std::string_view kConnectorLibrary = "librovuvirod-connector.so";
inline constexpr std::string_view kVectorLibrary = "vec0.so";
inline constexpr std::string_view kBlobsProgram = "rovuvirod-blobs";
inline constexpr std::string_view kPffftLibrary = "librovuvirod-pffft.so";
inline constexpr std::string_view kNativeManifest = "native-package.json";
// The blob service's peer port (ROVUVIROD_BLOBS_BIND_PORT, which the
// controller passes on): Linux firewalls open ports, not programs, so the
// peer firewall rule needs a port known in advance.
inline constexpr uint16_t kBlobsPeerPort = 47810;

struct EnvironmentSettings {
  std::string web_origin;           // ALLOWED_ORIGIN: the product web origin
  std::string build_identifier;     // APP_VERSION: version, commit and target
  std::string analytics_host;       // POSTHOG_HOST: an https URL
  std::string analytics_key;        // POSTHOG_KEY
  std::filesystem::path bin_dir;    // the shipped programs' folder
  std::filesystem::path cache_dir;  // empty: "no application cache directory"
};

struct ControllerEnvironment {
  EnvList vars;         // in the order the controller documents them
  std::string profile;  // the key it runs on
};

// Settles the profile (adoption included), prepares its "renditions" and an
// emptied "tmp", makes or reuses the transport, picks the ports, writes
// transport.json and lists the variables. An error fails this start.
common::Result<ControllerEnvironment> controller_environment(const std::filesystem::path& data_dir,
                                                             const EnvironmentSettings& settings,
                                                             const SessionStatus& status,
                                                             const SessionProfiles& profiles, bool background,
                                                             ipc::TransportCell& transport);

// False for the names the controller must not inherit: those beginning with
// "BUN_" in any case of the letters.
bool keep_inherited_env_var(std::string_view name);

// The child's whole environment: the desktop's own (entries "K=V"), less
// what it must not inherit, with `ours` set over it.
EnvList child_environment(const char* const* inherited, const EnvList& ours);

// The folder of the running program; "." when it cannot be told.
std::filesystem::path own_program_folder();

}  // namespace rovuvirod::desktop::controller_manager
