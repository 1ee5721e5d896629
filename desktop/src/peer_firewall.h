// The inbound firewall rule that lets the team's other devices reach the
// blob service over UDP. Changing it needs administrator rights: the program
// starts an elevated copy of itself with a one-shot switch, and that copy
// runs the firewall tool ("netsh advfirewall ...") and exits with a code.
//
// The firewall tool's path is fixed by the system layer and never read from
// the environment, which an elevated process must not trust.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::peer_firewall {

#ifdef _WIN32
inline constexpr std::string_view kBlobsProgram = "rovuvirod-blobs.exe";
#else
inline constexpr std::string_view kBlobsProgram = "rovuvirod-blobs";
#endif
inline constexpr std::string_view kNetsh = "C:\\Windows\\System32\\netsh.exe";
inline constexpr std::chrono::milliseconds kElevationWait{120000};

// What the rule work runs through; the system's by default.
struct Firewall {
  std::shared_ptr<platform::process::Runner> runner;
  std::shared_ptr<platform::process::Elevation> elevation;
  std::function<common::Result<std::filesystem::path>()> current_exe;
  std::filesystem::path netsh{std::string(kNetsh)};
};
Firewall system_firewall();
// The App's firewall (a managed state; tests register their own first).
const Firewall& firewall(App& app);

std::optional<std::filesystem::path> blobs_program_path(const Firewall& fw);
// "Rovuvirod Devices " and 8 hex digits of SHA-256 over the path lowercased
// with "/" made "\".
std::string peer_rule_name(const std::filesystem::path& program);

std::vector<std::string> delete_arguments(const std::filesystem::path& program);
std::vector<std::string> add_arguments(const std::filesystem::path& program, const std::string& name);
std::vector<std::string> show_arguments(const std::string& name);

// The switch handlers of the elevated copy: 0 done, 3 no program path, 4 the
// tool could not be run, 5 the tool failed.
int firewall_allow(const Firewall& fw);
int firewall_remove(const Firewall& fw);

struct ElevationOutcome {
  enum class Kind : uint8_t { done, declined, failed };
  Kind kind = Kind::failed;
  std::string message;  // failed
};
ElevationOutcome run_elevated_self(const Firewall& fw, std::optional<uint64_t> parent,
                                   std::string_view switch_);
// The answer of the command peer_firewall_allow.
std::string outcome_json(const ElevationOutcome& outcome);

// The uninstall's step: removes the rule when there is one; reports only
// through its log lines.
void remove_rule_for_uninstall(const Firewall& fw, std::optional<uint64_t> parent);

}  // namespace rovuvirod::desktop::peer_firewall
