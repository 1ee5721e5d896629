// The peer firewall rule: its name, the tool's command lines (recorded, not
// run), the switch handlers' exit codes and the elevated start's outcomes.
#include "peer_firewall.h"

#include "release_signature.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "harness.h"
#include "lifecycle.h"

namespace rovuvirod::desktop::peer_firewall {
namespace {

using platform::process::ElevationResult;
using platform::process::RecordingRunner;

struct ScriptedElevation final : platform::process::Elevation {
  ElevationResult result;
  std::vector<std::vector<std::string>> calls;
  ElevationResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::optional<uint64_t>, std::chrono::milliseconds timeout) override {
    EXPECT_EQ(timeout, std::chrono::milliseconds(120000));
    std::vector<std::string> call{program.string()};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return result;
  }
};

struct Fixture {
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ScriptedElevation> elevation = std::make_shared<ScriptedElevation>();
  Firewall fw{runner, elevation,
              [] { return common::Result<std::filesystem::path>("/opt/Rovuvirod App/rovuvirod-desktop"); },
              std::filesystem::path(std::string(kNetsh))};
};

TEST(PeerFirewall, RuleNamesFollowTheFolderNotItsSpelling) {
  const std::string name = peer_rule_name("C:\\Program Files\\Rovuvirod\\rovuvirod-blobs.exe");
  EXPECT_TRUE(name.starts_with("Rovuvirod Devices "));
  EXPECT_EQ(name.size(), 18u + 8u);
  EXPECT_EQ(name, peer_rule_name("c:/PROGRAM FILES/rovuvirod/ROVUVIROD-BLOBS.EXE"));
  EXPECT_EQ(peer_rule_name("C:\\Ünïcode\\b.exe"), peer_rule_name("c:/üNÏCODE/B.EXE"));
  EXPECT_NE(name, peer_rule_name("D:\\Rovuvirod\\rovuvirod-blobs.exe"));
  EXPECT_EQ(peer_rule_name("C:/A"),
            "Rovuvirod Devices " + release_signature::sha256_hex("c:\\a").substr(0, 8));
}

TEST(PeerFirewall, AllowDeletesThenAddsOneRule) {
  Fixture f;
  EXPECT_EQ(firewall_allow(f.fw), 0);
  const std::filesystem::path program = "/opt/Rovuvirod App/rovuvirod-blobs";
  const std::string name = peer_rule_name(program);
  auto calls = f.runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, kNetsh);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=all", "dir=in",
                                      "program=/opt/Rovuvirod App/rovuvirod-blobs"}));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=" + name, "dir=in",
                                      "action=allow", "enable=yes", "profile=any", "protocol=udp",
                                      "program=/opt/Rovuvirod App/rovuvirod-blobs"}));
  // The delete's outcome does not matter; the add's does.
  f.runner->answer("netsh.exe", 1);
  EXPECT_EQ(firewall_allow(f.fw), 5);
  EXPECT_EQ(firewall_remove(f.fw), 5);
  f.runner->answer("netsh.exe", common::fail(common::ErrorKind::not_found, "no tool"));
  EXPECT_EQ(firewall_allow(f.fw), 4);
  f.fw.current_exe = [] {
    return common::Result<std::filesystem::path>(common::fail(common::ErrorKind::io, "gone"));
  };
  EXPECT_EQ(firewall_allow(f.fw), 3);
  EXPECT_EQ(firewall_remove(f.fw), 3);
}

TEST(PeerFirewall, ElevationOutcomesAndTheirAnswers) {
  Fixture f;
  using K = ElevationResult::Kind;
  const std::pair<ElevationResult, std::string> cases[] = {
      {{K::exited, 0, ""}, R"({"state":"allowed"})"},
      {{K::declined, 126, ""}, R"({"state":"declined"})"},
      {{K::exited, 3, ""},
       R"({"state":"failed","detail":"Windows did not add the firewall rule (code 3)."})"},
      {{K::timed_out, 0, ""},
       R"({"state":"failed","detail":"Windows did not finish adding the firewall rule in time."})"},
      {{K::failed, 0, "no agent"},
       R"({"state":"failed","detail":"Windows could not ask for permission (error no agent)."})"},
  };
  for (const auto& [result, json] : cases) {
    f.elevation->result = result;
    EXPECT_EQ(outcome_json(run_elevated_self(f.fw, std::nullopt, "--firewall-allow")), json);
  }
  EXPECT_EQ(f.elevation->calls.back(),
            (std::vector<std::string>{"/opt/Rovuvirod App/rovuvirod-desktop", "--firewall-allow"}));
}

TEST(PeerFirewall, UninstallRemovesOnlyAnExistingRule) {
  test_support::LogCapture log("info");
  Fixture f;
  f.runner->answer("netsh.exe", 1);  // "show" finds no rule
  remove_rule_for_uninstall(f.fw, std::nullopt);
  EXPECT_TRUE(f.elevation->calls.empty());
  EXPECT_TRUE(log.contains("[uninstall] no peer firewall rule to remove"));
  f.runner->answer("netsh.exe", 0);
  f.elevation->result = {ElevationResult::Kind::declined, 126, ""};
  remove_rule_for_uninstall(f.fw, std::nullopt);
  EXPECT_EQ(f.elevation->calls.back().back(), "--firewall-remove");
  EXPECT_TRUE(log.contains("[uninstall] UAC declined; the peer firewall rule stays"));
  f.elevation->result = {ElevationResult::Kind::exited, 0, ""};
  remove_rule_for_uninstall(f.fw, std::nullopt);
  EXPECT_TRUE(log.contains("[uninstall] peer firewall rule removed"));
}

TEST(PeerFirewall, TheCommandAnswersFromTheElevatedStart) {
  testing::HarnessOptions o;
  o.services = [](Services& s) { lifecycle::add_lifecycle_services(s, BuildSettings{}); };
  testing::Harness h(o);
  Fixture f;
  f.elevation->result = {ElevationResult::Kind::declined, 126, ""};
  h.app().manage(std::make_shared<Firewall>(f.fw));
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("peer_firewall_allow").value(), R"({"state":"declined"})");
}

}  // namespace
}  // namespace rovuvirod::desktop::peer_firewall
