// The inbound firewall rule that lets the team's other devices reach the
// blob service. Changing it needs administrator rights: the program starts
// an elevated copy of itself with a one-shot switch (Windows: the "runas"
// verb; Linux: pkexec, whose polkit agent asks the user), and that copy
// changes the rule through the firewall layer and exits with a code.
//
// Windows ties the rule to the blob service's program. Linux firewalls
// filter by port, so here the rule opens the blob service's peer port
// (kPeerPort, TCP: the peer endpoint runs TLS over TCP on this platform),
// which the desktop hands the controller for the blob service
// (ROVUVIROD_BLOBS_BIND_PORT). Where nothing filters inbound traffic the
// command answers "allowed" without asking for rights.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller_manager/environment.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/platform/firewall.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop::peer_firewall {

#ifdef _WIN32
inline constexpr std::string_view kBlobsProgram = "rovuvirod-blobs.exe";
inline constexpr std::string_view kSystemName = "Windows";
inline constexpr std::string_view kDeclinedWord = "UAC";
#else
inline constexpr std::string_view kBlobsProgram = "rovuvirod-blobs";
inline constexpr std::string_view kSystemName = "Linux";
inline constexpr std::string_view kDeclinedWord = "polkit";
#endif
inline constexpr std::chrono::milliseconds kElevationWait{120000};
// The blob service's peer port, which the rule opens where firewalls filter by port.
inline constexpr uint16_t kPeerPort = controller_manager::kBlobsPeerPort;

std::optional<std::filesystem::path> blobs_program_path(const Firewall& fw);
// "Rovuvirod Devices " and 8 hex digits of SHA-256 over the path lowercased
// with "/" made "\".
std::string peer_rule_name(const std::filesystem::path& program);
// The rule of the blob service at `program`.
platform::firewall::PeerRule peer_rule(const std::filesystem::path& program);

struct ElevationOutcome {
  enum class Kind : uint8_t { done, declined, failed };
  Kind kind = Kind::failed;
  std::string message;  // failed
};
ElevationOutcome run_elevated_self(const Firewall& fw, std::optional<uint64_t> parent,
                                   std::string_view switch_);
// The command's work: nothing to ask where no firewall filters inbound
// traffic, else the elevated copy with "--firewall-allow".
ElevationOutcome allow_peers(const Firewall& fw, std::optional<uint64_t> parent);
// The answer of the command peer_firewall_allow.
std::string outcome_json(const ElevationOutcome& outcome);

// The uninstall's step: removes the rule when there is one; reports only
// through its log lines.
void remove_rule_for_uninstall(const Firewall& fw, std::optional<uint64_t> parent);

}  // namespace rovuvirod::desktop::peer_firewall
