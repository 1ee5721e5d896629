// A stand-in for firewalld on a private system bus: a dbus-daemon of the
// test's own (its own configuration, a socket in a temporary folder) and,
// on it, the objects and methods of firewalld's D-Bus interface that the
// peer firewall rule calls, with firewalld's answers:
//   org.fedoraproject.FirewallD1           getDefaultZone
//   org.fedoraproject.FirewallD1.zone      addPort, removePort, queryPort (run time)
//   org.fedoraproject.FirewallD1.config    getZoneByName
//   org.fedoraproject.FirewallD1.config.zone  addPort, removePort, queryPort (permanent)
// Adding a port that is there fails with "ALREADY_ENABLED: ...", removing
// one that is not with "NOT_ENABLED: ...", as firewalld does. Every call is
// recorded. Ends the bus when destroyed.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_firewalld {

class FirewallD {
 public:
  // Starts the bus; `serve` false leaves firewalld's name unowned (a
  // machine where firewalld does not run).
  static common::Result<std::unique_ptr<FirewallD>> start(bool serve = true);
  ~FirewallD();

  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS or the firewall's options.
  const std::string& address() const;
  // "method(arg, ...)" per call, e.g. "zone.addPort(public, 47810, tcp, 0)".
  std::vector<std::string> calls() const;
  // "port/protocol" entries of the default zone.
  std::set<std::string> runtime_ports() const;
  std::set<std::string> permanent_ports() const;
  // Refuses every later change as polkit refuses a caller without the right.
  void refuse_changes(bool refuse);

  struct State;

 private:
  FirewallD() = default;
  std::unique_ptr<State> state_;
};

}  // namespace rovuvirod::test_firewalld
