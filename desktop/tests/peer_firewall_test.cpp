// The peer firewall rule: its name, the switch handlers' exit codes against
// a firewalld double on a private system bus, the elevated start's outcomes,
// the page's command through a recording pkexec on PATH that runs the
// program's own switch, and the uninstall's step.
#include "lifecycle/peer_firewall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "program/lifecycle.h"
#include "release_signature.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/testing/firewalld.h"

namespace rovuvirod::desktop::peer_firewall {
namespace {

namespace fs = std::filesystem;
using platform::process::ElevationResult;

// Runs nothing: it notes the program and its arguments as one flat list, the program first, and
// answers with whatever `result` holds at that moment. A test can therefore change `result`
// between calls, and no rule in the firewalld double changes through it.
struct ScriptedElevation final : platform::process::Elevation {
  ElevationResult result;
  std::vector<std::vector<std::string>> calls;
  ElevationResult run_elevated(const fs::path& program, const std::vector<std::string>& args,
                               std::optional<uint64_t>, std::chrono::milliseconds timeout) override {
    // Checked on each call, so a different time limit in the code under test fails every test that
    // elevates through this struct.
    EXPECT_EQ(timeout, std::chrono::milliseconds(120000));
    std::vector<std::string> call{program.string()};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return result;
  }
};

// A firewalld double, and the firewall layer pointed at it (no ufw).
struct Fixture {
  // A constructor cannot use gtest's ASSERT macros, so a double that does not start is noted as a
  // failure and leaves `firewalld` null. Tests that need it check the pointer before they go on.
  explicit Fixture(bool serve = true) {
    auto d = test_firewalld::FirewallD::start(serve);
    if (!d) {
      ADD_FAILURE() << d.error().message;
      return;
    }
    firewalld = std::move(*d);
    // The ufw path names no file, so a ufw installed on the machine cannot take part in the
    // outcome.
    fw.rules = platform::firewall::linux_firewall({firewalld->address(), "/nonexistent/ufw"});
  }
  // Members are built in this order and destroyed in reverse: `elevation` has to stand before
  // `fw`, whose initializer copies it, and the double outlives the firewall layer that talks to
  // it.
  std::unique_ptr<test_firewalld::FirewallD> firewalld;
  std::shared_ptr<ScriptedElevation> elevation = std::make_shared<ScriptedElevation>();
  // The folder name holds a space on purpose: a path that went through unquoted shell text would
  // arrive in two pieces.
  Firewall fw{nullptr, elevation,
              [] { return common::Result<fs::path>("/opt/Rovuvirod App/rovuvirod-desktop"); }};
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the string literals
  // passed here do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left empty, because programs can tell
  // the two apart.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PeerFirewall, RuleNamesFollowTheFolderNotItsSpelling) {
  const std::string name = peer_rule_name("C:\\Program Files\\Rovuvirod\\rovuvirod-blobs.exe");
  EXPECT_TRUE(name.starts_with("Rovuvirod Devices "));
  // The prefix "Rovuvirod Devices " has 18 characters, with its last space, and 8 hex digits
  // follow it.
  EXPECT_EQ(name.size(), 18u + 8u);
  // The two spellings differ only in letter case and in the direction of the slashes, and neither
  // may give a second rule for the same program.
  EXPECT_EQ(name, peer_rule_name("c:/PROGRAM FILES/rovuvirod/ROVUVIROD-BLOBS.EXE"));
  // Case folding has to reach beyond ASCII: here Ü meets ü and ï meets Ï.
  EXPECT_EQ(peer_rule_name("C:\\Ünïcode\\b.exe"), peer_rule_name("c:/üNÏCODE/B.EXE"));
  EXPECT_NE(name, peer_rule_name("D:\\Rovuvirod\\rovuvirod-blobs.exe"));
  // Pins the form that is hashed: "C:/A" becomes lower case with backslashes, c:\a, and the first
  // 8 hex digits of its SHA-256 end the name. Another form would give other names, and rules
  // already added would no longer be found.
  EXPECT_EQ(peer_rule_name("C:/A"),
            "Rovuvirod Devices " + release_signature::sha256_hex("c:\\a").substr(0, 8));
  const auto rule = peer_rule("/opt/r/rovuvirod-blobs");
  EXPECT_EQ(rule.port, kPeerPort);
  EXPECT_EQ(rule.protocol, "tcp");
}

TEST(PeerFirewall, SwitchesOpenAndCloseThePeerPortWithTheirCodes) {
  Fixture f;
  ASSERT_TRUE(f.firewalld);
  EXPECT_EQ(firewall_allow(f.fw), 0);
  EXPECT_EQ(firewall_allow(f.fw), 0);  // twice: still the one rule
  // firewalld keeps two sets: permanent ports survive a reload, runtime ports take effect at once.
  // The switch has to fill both, or the port would open late or close again.
  EXPECT_EQ(f.firewalld->permanent_ports(), std::set<std::string>{"47810/tcp"});
  EXPECT_EQ(f.firewalld->runtime_ports(), std::set<std::string>{"47810/tcp"});
  EXPECT_EQ(firewall_remove(f.fw), 0);
  EXPECT_TRUE(f.firewalld->permanent_ports().empty());
  // The port is already gone at this point, yet a removal that firewalld refuses still ends with 5
  // and not with 0.
  f.firewalld->refuse_changes(true);
  EXPECT_EQ(firewall_allow(f.fw), 5);
  EXPECT_EQ(firewall_remove(f.fw), 5);
  // ufw that cannot be run.
  test_support::TempDir dir;
  // An empty file is enough for ufw to count as installed and the conf line for it to count as
  // enabled. The runner answers in its place, so the file itself is never executed.
  std::ofstream(dir / "ufw") << "";
  std::ofstream(dir / "ufw.conf") << "ENABLED=yes\n";
  auto runner = std::make_shared<platform::process::RecordingRunner>();
  runner->answer("ufw", common::fail(common::ErrorKind::not_found, "no tool"));
  // A copy, so that `f.fw` keeps its firewalld rules for the last two checks.
  Firewall ufw = f.fw;
  ufw.rules = platform::firewall::linux_firewall(
      {"unix:path=" + (dir / "no-bus").string(), dir / "ufw", dir / "ufw.conf", runner});
  EXPECT_EQ(firewall_allow(ufw), 4);
  // The double still refuses changes here, so 3 instead of 5 shows that an unknown program path is
  // reported ahead of firewalld's refusal.
  f.fw.current_exe = [] { return common::Result<fs::path>(common::fail(common::ErrorKind::io, "gone")); };
  EXPECT_EQ(firewall_allow(f.fw), 3);
  EXPECT_EQ(firewall_remove(f.fw), 3);
}

TEST(PeerFirewall, ElevationOutcomesAndTheirAnswers) {
  Fixture f;
  using K = ElevationResult::Kind;
  // An exit with 0 is the one way to "allowed". Another exit code is quoted in the detail, a
  // refusal by the user is a state of its own without a detail, and a time-out does not mention
  // its code.
  const std::pair<ElevationResult, std::string> cases[] = {
      {{K::exited, 0, ""}, R"({"state":"allowed"})"},
      {{K::declined, 126, ""}, R"({"state":"declined"})"},
      {{K::exited, 3, ""}, R"({"state":"failed","detail":"Linux did not add the firewall rule (code 3)."})"},
      {{K::timed_out, 0, ""},
       R"({"state":"failed","detail":"Linux did not finish adding the firewall rule in time."})"},
      {{K::failed, 127, "127"},
       R"({"state":"failed","detail":"Linux could not ask for permission (error 127)."})"},
  };
  for (const auto& [result, json] : cases) {
    f.elevation->result = result;
    EXPECT_EQ(outcome_json(run_elevated_self(f.fw, std::nullopt, "--firewall-allow")), json);
  }
  // The path with the space is still one element, followed by the switch and nothing else.
  EXPECT_EQ(f.elevation->calls.back(),
            (std::vector<std::string>{"/opt/Rovuvirod App/rovuvirod-desktop", "--firewall-allow"}));
}

TEST(PeerFirewall, UninstallRemovesOnlyAnExistingRule) {
  // Created before the first removal, so that it holds the lines of all three.
  test_support::LogCapture log("info");
  Fixture f;
  ASSERT_TRUE(f.firewalld);
  remove_rule_for_uninstall(f.fw, std::nullopt);  // firewalld has no such port
  EXPECT_TRUE(f.elevation->calls.empty());
  EXPECT_TRUE(log.contains("[uninstall] no peer firewall rule to remove"));
  // This opens the port in the double directly, without elevation, so the list of calls is still
  // empty for the count below.
  ASSERT_EQ(firewall_allow(f.fw), 0);
  f.elevation->result = {ElevationResult::Kind::declined, 126, ""};
  remove_rule_for_uninstall(f.fw, std::nullopt);
  ASSERT_EQ(f.elevation->calls.size(), 1u);
  EXPECT_EQ(f.elevation->calls.back().back(), "--firewall-remove");
  EXPECT_TRUE(log.contains("[uninstall] polkit declined; the peer firewall rule stays"));
  // The declined run left the port in the double, so the step finds the rule and asks again. The
  // script only reports success and the port stays, so the log line follows the exit code.
  f.elevation->result = {ElevationResult::Kind::exited, 0, ""};
  remove_rule_for_uninstall(f.fw, std::nullopt);
  EXPECT_TRUE(log.contains("[uninstall] peer firewall rule removed"));
}

// The page asks; pkexec (a recording stand-in on PATH) runs the program's
// own "--firewall-allow", which opens the port through the firewalld double.
class PeerFirewallCommand : public ::testing::Test {
 protected:
  // Puts a pkexec script on PATH, points the bus address at the double, and lets a page in a full
  // harness send the command. `pkexec_body` decides how the script ends: `exec "$@"` runs the
  // given command, `exit 126` acts as pkexec does when the user dismisses the dialog.
  std::string invoke(Fixture& f, const std::string& pkexec_body) {
    {
      // The inner block closes the stream, so the whole script is on disk before anything can run
      // it.
      std::ofstream script(dir / "pkexec");
      script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/pkexec.log\"\n" << pkexec_body;
    }
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    // The temporary folder comes first and wins over an installed pkexec; the rest of PATH stays
    // because the script itself needs tools such as dirname.
    ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    // The elevated copy is a process of its own and knows nothing of the fixture; it finds the
    // double through this inherited variable.
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", f.firewalld->address());
    f.fw.elevation = platform::process::system_elevation();
    f.fw.current_exe = [] { return common::Result<fs::path>(ROVUVIROD_DESKTOP_PROGRAM); };
    testing::HarnessOptions o;
    // The fixture's firewall is assigned after the lifecycle services are added, so it is the one
    // that remains. `f` is captured by reference and belongs to the caller, so it outlives the
    // harness.
    o.parts = [&f](AppOptions& a) {
      lifecycle::add_lifecycle_services(a, BuildSettings{});
      a.firewall_system = f.fw;
    };
    testing::Harness h(o);
    h.start();
    auto page = h.open_main();
    return page->invoke("peer_firewall_allow").value();
  }
  // A log that does not exist reads as an empty string, which is how a test sees that pkexec was
  // never started.
  std::string pkexec_log() {
    std::ifstream in(dir / "pkexec.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test_support::TempDir dir;
};

TEST_F(PeerFirewallCommand, TheElevatedCopyOpensThePort) {
  Fixture f;
  ASSERT_TRUE(f.firewalld);
  EXPECT_EQ(invoke(f, "exec \"$@\"\n"), R"({"state":"allowed"})");
  // One line in the log also means one call: the page's command asks for permission once.
  EXPECT_EQ(pkexec_log(), std::string(ROVUVIROD_DESKTOP_PROGRAM) + " --firewall-allow\n");
  EXPECT_EQ(f.firewalld->permanent_ports(), std::set<std::string>{"47810/tcp"});
  EXPECT_EQ(f.firewalld->runtime_ports(), std::set<std::string>{"47810/tcp"});
}

TEST_F(PeerFirewallCommand, TheUserDeclinesOrTheCopyFails) {
  Fixture f;
  ASSERT_TRUE(f.firewalld);
  EXPECT_EQ(invoke(f, "exit 126\n"), R"({"state":"declined"})");
  // The double now refuses, so the copy ends with 5; `exec` passes that code on as pkexec's own,
  // and it reaches the page inside the detail.
  f.firewalld->refuse_changes(true);
  EXPECT_EQ(invoke(f, "exec \"$@\"\n"),
            R"({"state":"failed","detail":"Linux did not add the firewall rule (code 5)."})");
  EXPECT_TRUE(f.firewalld->permanent_ports().empty());
}

TEST_F(PeerFirewallCommand, WithoutAFirewallNothingIsAsked) {
  Fixture f(false);  // firewalld does not run, ufw is not there
  // The double object exists even when it does not serve, and `invoke` still needs its address.
  ASSERT_TRUE(f.firewalld);
  EXPECT_EQ(invoke(f, "exec \"$@\"\n"), R"({"state":"allowed"})");
  EXPECT_EQ(pkexec_log(), "");
}

}  // namespace
}  // namespace rovuvirod::desktop::peer_firewall
