// The inbound rule that lets a team's other devices reach the blob service.
//
// Windows Firewall filters by program: there the rule is named and tied to
// the blob service's executable, and netsh changes it. Linux firewalls filter
// by port: there the rule opens the blob service's peer port, through
// firewalld when it runs (its D-Bus interface on the system bus, in the
// default zone, at run time and in the permanent configuration), else
// through ufw when it is enabled. With neither, nothing this program knows
// of filters inbound traffic and the rule needs nothing; rules written by
// hand into nftables are the administrator's.
//
// Probing (which firewall, whether the rule is there) needs no rights;
// changing a rule needs root (firewalld asks polkit, ufw wants root). The
// firewall's programs are taken from fixed system paths, never from the
// environment, which an elevated process must not trust. firewalld is never
// started for us: a firewall the user left off stays off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::platform::firewall {

struct PeerRule {
  std::string name;               // the rule's name (netsh)
  std::filesystem::path program;  // the program it lets through (netsh)
  uint16_t port = 0;              // the port it opens (firewalld, ufw)
  std::string protocol = "tcp";   // of the port
};

enum class Which : uint8_t { none, netsh, firewalld, ufw };

// What a change of the rule came to.
struct Change {
  enum class Kind : uint8_t {
    done,     // the rule is as asked (also when it already was)
    not_run,  // the firewall could not be reached
    failed,   // it refused; `detail` says how
  };
  Kind kind = Kind::failed;
  std::string detail;
};

enum class Presence : uint8_t {
  absent,
  present,
  unknown,  // only root may look (ufw)
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // The firewall that filters inbound traffic here; none when nothing does.
  virtual Which active() = 0;
  // Whether the rule is there; an error when the firewall cannot be asked.
  virtual common::Result<Presence> presence(const PeerRule& rule) = 0;
  // Adds the rule, once: a rule that is there already stays the only one.
  virtual Change allow(const PeerRule& rule) = 0;
  // Removes the rule; one that is not there counts as removed.
  virtual Change remove(const PeerRule& rule) = 0;
};

// netsh's three command lines, run through `runner`; the program is the
// system's own (kNetsh), never one the environment names.
inline constexpr std::string_view kNetsh = "C:\\Windows\\System32\\netsh.exe";
std::shared_ptr<Firewall> netsh_firewall(std::shared_ptr<process::Runner> runner,
                                         std::filesystem::path netsh);

struct LinuxOptions {
  // The system bus; empty: the system's own.
  std::string system_bus_address;
  std::filesystem::path ufw = "/usr/sbin/ufw";
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  std::shared_ptr<process::Runner> runner = process::system_runner();
};
std::shared_ptr<Firewall> linux_firewall(LinuxOptions options);

// This system's firewall.
std::shared_ptr<Firewall> system_firewall();

}  // namespace rovuvirod::platform::firewall
