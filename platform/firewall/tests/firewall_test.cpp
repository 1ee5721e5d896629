// The peer firewall rule's three firewalls: netsh's command lines (recorded,
// not run), firewalld's D-Bus methods against a firewalld double on a
// private system bus, and ufw's command lines (recorded); and the probe that
// chooses among them.
#include "rovuvirod/platform/firewall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rovuvirod/testing/firewalld.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::firewall {
namespace {

using process::RecordingRunner;
using Kind = Change::Kind;

const PeerRule kRule{"Rovuvirod Devices 1a2b3c4d", "/opt/Rovuvirod App/rovuvirod-blobs", 47810, "tcp"};

std::unique_ptr<test_firewalld::FirewallD> start_firewalld(bool serve = true) {
  auto d = test_firewalld::FirewallD::start(serve);
  if (!d) {
    ADD_FAILURE() << "no private bus: " << d.error().message;
    return nullptr;
  }
  return std::move(*d);
}

TEST(Netsh, DeletesThenAddsOneRuleAndShowsIt) {
  auto runner = std::make_shared<RecordingRunner>();
  auto fw = netsh_firewall(runner, std::string(kNetsh));
  EXPECT_EQ(fw->active(), Which::netsh);
  EXPECT_EQ(fw->allow(kRule).kind, Kind::done);
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "C:\\Windows\\System32\\netsh.exe");
  // The name and a program path with spaces each arrive as one argument.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=all", "dir=in",
                                      "program=/opt/Rovuvirod App/rovuvirod-blobs"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{
                               "advfirewall", "firewall", "add", "rule", "name=Rovuvirod Devices 1a2b3c4d",
                               "dir=in", "action=allow", "enable=yes", "profile=any", "protocol=udp",
                               "program=/opt/Rovuvirod App/rovuvirod-blobs"}));
  EXPECT_EQ(fw->presence(kRule).value(), Presence::present);
  EXPECT_EQ(runner->calls().back().args, (std::vector<std::string>{"advfirewall", "firewall", "show", "rule",
                                                                   "name=Rovuvirod Devices 1a2b3c4d"}));
  // The delete's outcome does not matter; the add's does.
  runner->answer("netsh.exe", 1);
  EXPECT_EQ(fw->allow(kRule).kind, Kind::failed);
  EXPECT_EQ(fw->remove(kRule).kind, Kind::failed);
  EXPECT_EQ(fw->presence(kRule).value(), Presence::absent);
  runner->answer("netsh.exe", common::fail(common::ErrorKind::not_found, "no tool"));
  EXPECT_EQ(fw->allow(kRule).kind, Kind::not_run);
  EXPECT_FALSE(fw->presence(kRule));
}

TEST(FirewallD, OpensThePortNowAndForLaterOnce) {
  auto d = start_firewalld();
  ASSERT_TRUE(d);
  auto fw = linux_firewall({.system_bus_address = d->address(), .ufw = "/nonexistent/ufw"});
  EXPECT_EQ(fw->active(), Which::firewalld);
  EXPECT_EQ(fw->presence(kRule).value(), Presence::absent);
  EXPECT_EQ(fw->allow(kRule).kind, Kind::done);
  EXPECT_EQ(d->runtime_ports(), std::set<std::string>{"47810/tcp"});
  EXPECT_EQ(d->permanent_ports(), std::set<std::string>{"47810/tcp"});
  const auto calls = d->calls();
  const std::vector<std::string> in_order = {"getDefaultZone()", "zone.addPort(public, 47810, tcp, 0)",
                                             "config.getZoneByName(public)",
                                             "config.zone.addPort(47810, tcp)"};
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()), in_order);
  // Allowing again keeps the one rule: firewalld's ALREADY_ENABLED is no failure.
  EXPECT_EQ(fw->allow(kRule).kind, Kind::done);
  EXPECT_EQ(d->permanent_ports().size(), 1u);
  EXPECT_EQ(fw->presence(kRule).value(), Presence::present);
  EXPECT_EQ(fw->remove(kRule).kind, Kind::done);
  EXPECT_TRUE(d->runtime_ports().empty());
  EXPECT_TRUE(d->permanent_ports().empty());
  EXPECT_EQ(fw->remove(kRule).kind, Kind::done);  // NOT_ENABLED: removed already

  // A caller without the right is refused, with firewalld's words.
  d->refuse_changes(true);
  const Change refused = fw->allow(kRule);
  EXPECT_EQ(refused.kind, Kind::failed);
  EXPECT_EQ(refused.detail, "firewalld: NOT_AUTHORIZED: org.fedoraproject.FirewallD1.config");
}

TEST(Ufw, AllowsAndDeletesThePortWhenEnabled) {
  test_support::TempDir dir;
  std::ofstream(dir / "ufw") << "#!/bin/sh\n";
  std::ofstream(dir / "ufw.conf") << "# comment\nENABLED=yes\nLOGLEVEL=low\n";
  auto runner = std::make_shared<RecordingRunner>();
  // A bus where firewalld does not run.
  auto d = start_firewalld(false);
  ASSERT_TRUE(d);
  auto fw = linux_firewall({d->address(), dir / "ufw", dir / "ufw.conf", runner});
  EXPECT_EQ(fw->active(), Which::ufw);
  EXPECT_EQ(fw->presence(kRule).value(), Presence::unknown);  // only root may read ufw's rules
  EXPECT_EQ(fw->allow(kRule).kind, Kind::done);
  EXPECT_EQ(fw->remove(kRule).kind, Kind::done);
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, dir / "ufw");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"allow", "47810/tcp"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--force", "delete", "allow", "47810/tcp"}));
  runner->answer("ufw", 1);
  EXPECT_EQ(fw->allow(kRule).kind, Kind::failed);
  runner->answer("ufw", common::fail(common::ErrorKind::io, "gone"));
  EXPECT_EQ(fw->allow(kRule).kind, Kind::not_run);
  EXPECT_TRUE(d->calls().empty());  // an unowned name is never called, so never started
}

TEST(Probe, NoFirewallNeedsNothing) {
  test_support::TempDir dir;
  std::ofstream(dir / "ufw") << "#!/bin/sh\n";
  auto runner = std::make_shared<RecordingRunner>();
  struct Case {
    const char* conf;  // nullptr: no configuration file
    bool ufw_installed;
  };
  const Case cases[] = {{"ENABLED=no\n", true}, {nullptr, true}, {"ENABLED=yes\n", false}};
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "ufw.conf");
    if (c.conf) std::ofstream(dir / "ufw.conf") << c.conf;
    // No system bus at all.
    auto fw = linux_firewall({"unix:path=" + (dir / "no-bus").string(),
                              c.ufw_installed ? dir / "ufw" : dir / "no-ufw", dir / "ufw.conf", runner});
    EXPECT_EQ(fw->active(), Which::none);
    EXPECT_EQ(fw->presence(kRule).value(), Presence::absent);
    EXPECT_EQ(fw->allow(kRule).kind, Kind::done);
    EXPECT_EQ(fw->remove(kRule).kind, Kind::done);
  }
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace rovuvirod::platform::firewall
