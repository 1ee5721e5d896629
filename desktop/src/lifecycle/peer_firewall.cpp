/*
 * Adds and removes the firewall rule that lets peers reach the helper program lying beside the
 * running executable. firewall_allow and firewall_remove change the rule directly and return a
 * numeric code. allow_peers and remove_rule_for_uninstall instead start the program's own
 * executable elevated with a switch and judge it by its exit code, zero being success. Nothing
 * about the rule is stored: each call derives it anew from the executable's path, so adding and
 * removing agree only while that path stays the same.
 */
#include "lifecycle/peer_firewall.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <cwctype>
#include <nlohmann/json.hpp>

#include "release_signature.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::peer_firewall {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::peer_firewall";

// Unicode lowercasing of UTF-8 text, one code point at a time.
std::string lowercase(std::string_view text) {
  // Expects valid UTF-8, which peer_rule_name ensures with lossy_utf8: the lead byte alone decides
  // the length, and continuation bytes are not checked. "É" (C3 89) gives code point 0xC9, is
  // lowered to 0xE9 and written as C3 A9.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // ASCII is lowered by hand and never reaches the locale.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    // Unicode lowercasing whatever the process's locale says.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale only the basic Latin-1, Greek and Cyrillic capitals are lowered, each
    // lying 0x20 below its small letter; 0xD7 is left out because it is the multiplication sign.
    // Other letters then keep their case.
    if (utf8)
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB) ||
             (cp >= 0x410 && cp <= 0x42F))
      cp += 0x20;
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    // The last continuation byte is common to all three lengths, so the branches above write only
    // what comes before it.
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace

// Bundles the three things the functions below need from the system: the rules, the elevation and
// the program's own path. They reach the system only through this value.
Firewall system_firewall() {
  return Firewall{platform::firewall::system_firewall(), platform::process::system_elevation(),
                  [] { return platform::process::current_exe(); }};
}

// None when the executable's path cannot be found or has no parent folder; firewall_allow and
// firewall_remove then return 3 without touching a rule.
std::optional<std::filesystem::path> blobs_program_path(const Firewall& fw) {
  auto exe = fw.current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / std::string(kBlobsProgram);
}

// The name depends on the path alone, so it can be rebuilt at removal. Case and slash direction
// are evened out first: "/opt/App/x" and "\opt\app\x" give the same eight hex digits. Changing any
// step here gives an existing installation's rule another name.
std::string peer_rule_name(const std::filesystem::path& program) {
  std::string text = lowercase(common::lossy_utf8(program.string()));
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Rovuvirod Devices " + release_signature::sha256_hex(text).substr(0, 8);
}

platform::firewall::PeerRule peer_rule(const std::filesystem::path& program) {
  return {peer_rule_name(program), program, kPeerPort, "tcp"};
}

namespace {

// Together with the 3 of the callers, these codes tell the outcomes apart: 0 done, 4 not run, 5
// failed. run_elevated_self treats any nonzero code as a failure and puts the number in its
// message.
int exit_code(const platform::firewall::Change& change) {
  switch (change.kind) {
    case platform::firewall::Change::Kind::done:
      return 0;
    case platform::firewall::Change::Kind::not_run:
      return 4;
    case platform::firewall::Change::Kind::failed:
      break;
  }
  return 5;
}

}  // namespace

int firewall_allow(const Firewall& fw) {
  const auto program = blobs_program_path(fw);
  if (!program) return 3;
  return exit_code(fw.rules->allow(peer_rule(*program)));
}

int firewall_remove(const Firewall& fw) {
  const auto program = blobs_program_path(fw);
  if (!program) return 3;
  return exit_code(fw.rules->remove(peer_rule(*program)));
}

// Starts this same executable with the one switch and waits at most kElevationWait. A refusal by
// the user is kept apart from a failure and carries no message; each failure carries a sentence
// with its cause.
ElevationOutcome run_elevated_self(const Firewall& fw, std::optional<uint64_t> parent,
                                   std::string_view switch_) {
  using Kind = ElevationOutcome::Kind;
  auto exe = fw.current_exe();
  if (!exe) return {Kind::failed, fmt::format("Rovuvirod could not find itself ({}).", exe.error().message)};
  const auto r = fw.elevation->run_elevated(*exe, {std::string(switch_)}, parent, kElevationWait);
  switch (r.kind) {
    case platform::process::ElevationResult::Kind::declined:
      return {Kind::declined, ""};
    case platform::process::ElevationResult::Kind::failed:
      return {Kind::failed, fmt::format("{} could not ask for permission (error {}).", kSystemName, r.error)};
    case platform::process::ElevationResult::Kind::timed_out:
      return {Kind::failed, fmt::format("{} did not finish adding the firewall rule in time.", kSystemName)};
    case platform::process::ElevationResult::Kind::exited:
      // An exit alone proves nothing; only code 0 counts as done. The code is shown unsigned, so
      // -1 would read 4294967295.
      if (r.code == 0) return {Kind::done, ""};
      return {Kind::failed, fmt::format("{} did not add the firewall rule (code {}).", kSystemName,
                                        static_cast<uint32_t>(r.code))};
  }
  // Reached only for a result kind that the switch does not name.
  return {Kind::failed, fmt::format("{} started no process to add the rule.", kSystemName)};
}

ElevationOutcome allow_peers(const Firewall& fw, std::optional<uint64_t> parent) {
  // With no active firewall there is nothing to open, so the answer is "allowed" without asking
  // for elevation.
  if (fw.rules->active() == platform::firewall::Which::none) return {ElevationOutcome::Kind::done, ""};
  return run_elevated_self(fw, parent, "--firewall-allow");
}

std::string outcome_json(const ElevationOutcome& outcome) {
  nlohmann::ordered_json j;
  switch (outcome.kind) {
    case ElevationOutcome::Kind::done:
      j["state"] = "allowed";
      break;
    case ElevationOutcome::Kind::declined:
      j["state"] = "declined";
      break;
    case ElevationOutcome::Kind::failed:
      j["state"] = "failed";
      // Only a failure has the "detail" key; readers must not expect it in the other two states.
      j["detail"] = outcome.message;
      break;
  }
  return j.dump();
}

void remove_rule_for_uninstall(const Firewall& fw, std::optional<uint64_t> parent) {
  const auto program = blobs_program_path(fw);
  if (!program) return;
  // Where only root may look (ufw), the rule may be there: ask.
  const auto shown = fw.rules->presence(peer_rule(*program));
  // When the lookup itself gives no answer, the uninstall goes on without a prompt or a log line.
  // Only a definite "absent" is logged as nothing to remove; any other answer leads to the
  // elevated removal.
  if (!shown) return;
  if (*shown == platform::firewall::Presence::absent) {
    ROVU_LOG_INFO(kTarget, "[uninstall] no peer firewall rule to remove");
    return;
  }
  // The outcome is only logged and not returned, so a declined or failed removal does not stop the
  // caller.
  const auto outcome = run_elevated_self(fw, parent, "--firewall-remove");
  switch (outcome.kind) {
    case ElevationOutcome::Kind::done: {
      ROVU_LOG_INFO(kTarget, "[uninstall] peer firewall rule removed");
      return;
    }
    case ElevationOutcome::Kind::declined: {
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[uninstall] {} declined; the peer firewall rule stays", kDeclinedWord));
      return;
    }
    case ElevationOutcome::Kind::failed: {
      ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] peer firewall rule not removed: {}", outcome.message));
      return;
    }
  }
}

}  // namespace rovuvirod::desktop::peer_firewall

namespace rovuvirod::desktop {
namespace {

// Adapts the functions above to the PeerFirewall interface. It passes no parent window to the
// elevation and ignores the text argument of allow_peers.
class SystemFirewall final : public PeerFirewall {
 public:
  explicit SystemFirewall(peer_firewall::Firewall fw) : fw_(std::move(fw)) {}

  FirewallOutcome allow_peers(std::string_view) override {
    const auto o = peer_firewall::allow_peers(fw_, std::nullopt);
    switch (o.kind) {
      case peer_firewall::ElevationOutcome::Kind::done:
        return FirewallOutcome{FirewallOutcome::State::allowed, {}};
      case peer_firewall::ElevationOutcome::Kind::declined:
        return FirewallOutcome{FirewallOutcome::State::declined, {}};
      case peer_firewall::ElevationOutcome::Kind::failed:
        break;
    }
    // Only this state carries a message; the other two return an empty one.
    return FirewallOutcome{FirewallOutcome::State::failed, o.message};
  }

  void remove_rule_for_uninstall() override { peer_firewall::remove_rule_for_uninstall(fw_, std::nullopt); }

 private:
  const peer_firewall::Firewall fw_;
};

}  // namespace

std::unique_ptr<PeerFirewall> make_peer_firewall(peer_firewall::Firewall system) {
  return std::make_unique<SystemFirewall>(std::move(system));
}

}  // namespace rovuvirod::desktop
