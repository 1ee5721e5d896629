// The inbound firewall rule that lets the team's other devices reach the
// blob service (src/peer_firewall.h has how it is changed): the page's
// command that asks for it, the uninstall's step that removes it, and the
// one-shot switches the elevated copy of the program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/firewall.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop {

namespace peer_firewall {

// What the rule work runs through; the system's by default.
struct Firewall {
  std::shared_ptr<platform::firewall::Firewall> rules;
  std::shared_ptr<platform::process::Elevation> elevation;
  std::function<common::Result<std::filesystem::path>()> current_exe;
};
Firewall system_firewall();

// The switch handlers of the elevated copy: 0 done, 3 no program path, 4 the
// firewall could not be reached, 5 it refused.
int firewall_allow(const Firewall& fw);
int firewall_remove(const Firewall& fw);

}  // namespace peer_firewall

// How asking for the elevated firewall rule ended.
struct FirewallOutcome {
  enum class State : uint8_t { allowed, declined, failed };
  State state = State::failed;
  std::string detail;  // failed
};

class PeerFirewall {
 public:
  virtual ~PeerFirewall() = default;
  // The command's work for the page in `window`: nothing to ask where no
  // firewall filters inbound traffic, else the elevated copy; blocks up to
  // two minutes for the user.
  virtual FirewallOutcome allow_peers(std::string_view window) = 0;
  // The uninstall's step: removes the rule when there is one; reports only
  // through its log lines.
  virtual void remove_rule_for_uninstall() = 0;
};

std::unique_ptr<PeerFirewall> make_peer_firewall(peer_firewall::Firewall system);

}  // namespace rovuvirod::desktop
