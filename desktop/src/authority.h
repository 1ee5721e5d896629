// The command authority: which command may be called from which window and
// origin, resolved from capabilities and permission manifests, and the
// judgement of each call.
//
// Thread safety: CommandAuthority is shared by every window; one lock guards
// its tables, so a call sees none or all of a capability being merged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capability.h"
#include "permissions.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/common/url_pattern.h"
#include "scope_value.h"

namespace rovuvirod::desktop {

using ScopeId = uint64_t;

// Who a grant admits: pages the window shell serves itself, or pages whose
// URL matches a pattern (the text as written, and its compiled form).
struct CallOrigin {
  bool local = true;
  std::string url;
  std::shared_ptr<const common::UrlPattern> pattern;
};

struct CommandGrant {
  CallOrigin call_origin;
  std::vector<common::WildcardPattern> window_patterns;
  std::vector<common::WildcardPattern> webview_patterns;
  std::optional<ScopeId> scope;
};

// Grant lists by command key; looked up by string_view without a copy.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AuthorityTables {
  GrantMap allowed_grants;
  GrantMap denied_grants;
  std::map<ScopeId, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries, std::less<>> global_scopes;
};

struct ResolveOptions {
  Platform target = Platform::windows;
  // Remote patterns of local development servers. Grants for them are made
  // only in development builds; elsewhere they are left out.
  std::vector<std::string> development_origins;
  bool development_build = false;
  ScopeId last_scope = 0;  // numbering continues after this
};

// Resolves capabilities (taken in identifier order) against the manifests.
common::Result<AuthorityTables> resolve_authority(const ManifestMap& manifests,
                                                  std::span<const Capability> capabilities,
                                                  const ResolveOptions& options);

// The command key: the program's own commands by name, platform commands as
// "plugin:" + area (without "core:") + "|" + command.
std::string command_key(std::string_view area, std::string_view command);

// "Command <key> not allowed by ACL".
std::string not_allowed_message(std::string_view key);

// Compiles a remote URL pattern after the completions the authority applies:
// an absent or empty search or hash, and an absent, empty or "/" path, match
// anything.
common::Result<common::UrlPattern> compile_remote_pattern(std::string_view text);

// What an allowed call carries on: how many grants admitted it and their
// ScopeIds, in table order.
struct Admission {
  std::size_t grants = 0;
  std::vector<ScopeId> scopes;
};

class CommandAuthority {
 public:
  CommandAuthority(ManifestMap manifests, AuthorityTables tables, ResolveOptions options);

  // Judges one call. `remote_url` is the calling page's URL, or null for a
  // page the window shell serves itself. None when the call is refused.
  std::optional<Admission> authorize_call(std::string_view key, std::string_view window,
                                          std::string_view webview, const common::Url* remote_url) const;

  // Adds one capability at run time; on error nothing changes. With
  // `remote_given_at_start`, its remote URLs were named by the person who
  // started the program (--webview-origin) and are granted also where the
  // built-in development origins are not.
  common::Status merge_capability(const Capability& capability, bool remote_given_at_start = false);

  std::optional<ScopeEntries> command_scope(ScopeId id) const;
  std::optional<ScopeEntries> global_scope(std::string_view area) const;
  // The command scope of an admitted call: the entries of its ScopeIds, the
  // allow lists joined in order and the deny lists joined in order.
  ScopeEntries scope_of(const Admission& admission) const;

  bool checks_own_commands() const { return checks_own_commands_; }
  const ManifestMap& manifests() const { return manifests_; }
  AuthorityTables snapshot() const;

 private:
  const ManifestMap manifests_;
  const ResolveOptions options_;
  const bool checks_own_commands_;
  mutable std::mutex mutex_;
  AuthorityTables tables_;
};

// A text dump of the tables, one grant per line, for reviews and tests.
std::string dump_authority(const AuthorityTables& tables);

}  // namespace rovuvirod::desktop
