// netsh's rule, which Windows ties to the program: delete every inbound rule
// of the program, then add the one.
#include <fmt/format.h>

#include "rovuvirod/platform/firewall.h"

namespace rovuvirod::platform::firewall {
namespace {

// Matches by program under any name, so inbound rules left for this executable under another name
// go as well. The path needs no quotes, since each element is passed as one argument.
std::vector<std::string> delete_arguments(const PeerRule& rule) {
  return {
      "advfirewall", "firewall", "delete", "rule", "name=all", "dir=in", "program=" + rule.program.string()};
}

std::vector<std::string> add_arguments(const PeerRule& rule) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + rule.name,
          "dir=in",
          "action=allow",
          "enable=yes",
          "profile=any",
          "protocol=udp",
          "program=" + rule.program.string()};
}

std::vector<std::string> show_arguments(const PeerRule& rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + rule.name};
}

class Netsh final : public Firewall {
 public:
  Netsh(std::shared_ptr<process::Runner> runner, std::filesystem::path netsh)
      : runner_(std::move(runner)), netsh_(std::move(netsh)) {}
  Which active() override { return Which::netsh; }
  common::Result<Presence> presence(const PeerRule& rule) override {
    // The exit code alone decides, and netsh's output is not parsed. A netsh that could not be run
    // leaves here as an error, so it is never mistaken for an absent rule.
    const int code = ROVU_TRY(runner_->run(netsh_, show_arguments(rule)));
    return code == 0 ? Presence::present : Presence::absent;
  }
  // Windows accepts several rules with the same name, so an add without the delete would pile up
  // duplicates. On a first call there is nothing to delete and netsh exits nonzero, which is why
  // that result is dropped.
  Change allow(const PeerRule& rule) override {
    (void)runner_->run(netsh_, delete_arguments(rule));
    return change(add_arguments(rule));
  }
  Change remove(const PeerRule& rule) override { return change(delete_arguments(rule)); }

 private:
  Change change(const std::vector<std::string>& args) {
    auto code = runner_->run(netsh_, args);
    // No exit code at all means netsh did not run; a nonzero one means it ran and refused.
    if (!code) return {Change::Kind::not_run, code.error().message};
    if (*code != 0) return {Change::Kind::failed, fmt::format("netsh exited with {}", *code)};
    return {Change::Kind::done, {}};
  }
  std::shared_ptr<process::Runner> runner_;
  std::filesystem::path netsh_;
};

}  // namespace

std::shared_ptr<Firewall> netsh_firewall(std::shared_ptr<process::Runner> runner,
                                         std::filesystem::path netsh) {
  return std::make_shared<Netsh>(std::move(runner), std::move(netsh));
}

}  // namespace rovuvirod::platform::firewall
