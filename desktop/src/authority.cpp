#include "authority.h"

#include <algorithm>

namespace rovuvirod::desktop {
namespace {

using common::ErrorKind;
using common::fail;

struct Resolved {
  std::string area;
  const Permission* permission;
  const PermissionRef* ref;
};

std::string area_display(std::string_view area) {
  return area == kAppArea ? "app manifest" : std::string(area);
}

class Expander {
 public:
  Expander(const ManifestMap& manifests, std::vector<Resolved>& out) : manifests_(manifests), out_(out) {}

  common::Status expand(std::string_view area, std::string_view name, const PermissionRef& ref, int depth) {
    if (depth > 16) return fail(ErrorKind::invalid_argument, "permission sets nest too deeply");
    auto it = manifests_.find(std::string(area));
    if (it == manifests_.end())
      return fail(ErrorKind::not_found,
                  "permission area " + area_display(area) + " not found (" + std::string(name) + ")");
    const PermissionManifest& m = it->second;
    if (name == "default") {
      if (!m.default_set) return {};
      return members(*m.default_set, area, ref, depth);
    }
    if (auto set = m.permission_sets.find(std::string(name)); set != m.permission_sets.end())
      return members(set->second, area, ref, depth);
    if (auto p = m.permissions.find(std::string(name)); p != m.permissions.end()) {
      out_.push_back({std::string(area), &p->second, &ref});
      return {};
    }
    return fail(ErrorKind::not_found,
                "permission " + std::string(name) + " not found in " + area_display(area));
  }

 private:
  common::Status members(const PermissionSet& set, std::string_view area, const PermissionRef& ref,
                         int depth) {
    for (const std::string& member : set.permissions) {
      auto colon = member.rfind(':');
      if (colon == std::string::npos)
        ROVU_TRY(expand(area, member, ref, depth + 1));
      else
        ROVU_TRY(expand(std::string_view(member).substr(0, colon), std::string_view(member).substr(colon + 1),
                        ref, depth + 1));
    }
    return {};
  }

  const ManifestMap& manifests_;
  std::vector<Resolved>& out_;
};

template <class T>
void append(std::vector<T>& to, const std::optional<std::vector<T>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

bool admits_origin(const CommandGrant& grant, const common::Url* remote) {
  if (grant.call_origin.local) return remote == nullptr;
  return remote != nullptr && grant.call_origin.pattern->test(*remote);
}

bool any_match(const std::vector<common::WildcardPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const common::WildcardPattern& p) { return p.matches(label); });
}

common::Result<std::vector<common::WildcardPattern>> labels(const std::vector<std::string>& texts) {
  std::vector<common::WildcardPattern> out;
  for (const std::string& t : texts) out.push_back(ROVU_TRY(common::WildcardPattern::compile(t)));
  return out;
}

}  // namespace

std::string command_key(std::string_view area, std::string_view command) {
  if (area == kAppArea) return std::string(command);
  if (area.substr(0, 5) == "core:") area.remove_prefix(5);
  return "plugin:" + std::string(area) + "|" + std::string(command);
}

std::string not_allowed_message(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

common::Result<common::UrlPattern> compile_remote_pattern(std::string_view text) {
  using common::UrlComponent;
  auto invalid = [&](const common::Error& e) {
    return fail(e.kind, "`" + std::string(text) + "` is not a valid URL pattern: " + e.message);
  };
  auto init = common::UrlPattern::split_constructor_string(text);
  if (!init) return invalid(init.error());
  for (UrlComponent c : {UrlComponent::search, UrlComponent::hash})
    if (!(*init)[c] || (*init)[c]->empty()) (*init)[c] = "*";
  auto& path = (*init)[UrlComponent::pathname];
  if (!path || path->empty() || *path == "/") path = "*";
  auto pattern = common::UrlPattern::compile(*init);
  if (!pattern) return invalid(pattern.error());
  return pattern;
}

common::Result<AuthorityTables> resolve_authority(const ManifestMap& manifests,
                                                  std::span<const Capability> capabilities,
                                                  const ResolveOptions& options) {
  std::vector<const Capability*> order;
  for (const Capability& c : capabilities) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Capability* a, const Capability* b) { return a->identifier < b->identifier; });

  AuthorityTables tables;
  ScopeId next_scope = options.last_scope;
  for (const Capability* cap : order) {
    if (cap->platforms &&
        std::find(cap->platforms->begin(), cap->platforms->end(), options.target) == cap->platforms->end())
      continue;

    // The origins of the capability, compiled once and shared by its grants.
    std::vector<CallOrigin> origins;
    if (cap->local) origins.push_back(CallOrigin{true, {}, nullptr});
    for (const std::string& url : cap->remote_urls.value_or(std::vector<std::string>{})) {
      bool development = std::find(options.development_origins.begin(), options.development_origins.end(),
                                   url) != options.development_origins.end();
      auto compiled = compile_remote_pattern(url);
      if (!compiled) return std::unexpected(compiled.error());
      if (development && !options.development_build) continue;
      origins.push_back(
          CallOrigin{false, url, std::make_shared<const common::UrlPattern>(std::move(*compiled))});
    }
    const auto windows = ROVU_TRY(labels(cap->windows));
    const auto webviews = ROVU_TRY(labels(cap->webviews));

    std::vector<Resolved> resolved;
    Expander expander(manifests, resolved);
    for (const PermissionRef& ref : cap->permissions) {
      std::string_view area = ref.identifier.separator ? ref.identifier.area() : kAppArea;
      ROVU_TRY(expander.expand(area, ref.identifier.name(), ref, 0));
    }

    for (const Resolved& r : resolved) {
      const Permission& p = *r.permission;
      if (p.platforms &&
          std::find(p.platforms->begin(), p.platforms->end(), options.target) == p.platforms->end())
        continue;
      ScopeEntries entries;
      append(entries.allow, r.ref->allow);
      append(entries.deny, r.ref->deny);
      append(entries.allow, p.scope_allow);
      append(entries.deny, p.scope_deny);
      if (p.allowed_commands.empty() && p.denied_commands.empty()) {
        ScopeEntries& global = tables.global_scopes[r.area];
        global.allow.insert(global.allow.end(), entries.allow.begin(), entries.allow.end());
        global.deny.insert(global.deny.end(), entries.deny.begin(), entries.deny.end());
        continue;
      }
      std::optional<ScopeId> scope;
      if (r.ref->allow || r.ref->deny || p.scope_allow || p.scope_deny) {
        scope = ++next_scope;
        tables.command_scopes[*scope] = std::move(entries);
      }
      auto grant = [&](GrantMap& table, const std::string& command) {
        auto& list = table[command_key(r.area, command)];
        for (const CallOrigin& origin : origins)
          list.push_back(CommandGrant{origin, windows, webviews, scope});
      };
      for (const std::string& c : p.allowed_commands) grant(tables.allowed_grants, c);
      for (const std::string& c : p.denied_commands) grant(tables.denied_grants, c);
    }
  }
  return tables;
}

CommandAuthority::CommandAuthority(ManifestMap manifests, AuthorityTables tables, ResolveOptions options)
    : manifests_(std::move(manifests)),
      options_(std::move(options)),
      checks_own_commands_(manifests_.count(std::string(kAppArea)) == 1),
      tables_(std::move(tables)) {}

std::optional<Admission> CommandAuthority::authorize_call(std::string_view key, std::string_view window,
                                                          std::string_view webview,
                                                          const common::Url* remote_url) const {
  if (!checks_own_commands_ && key.substr(0, 7) != "plugin:") return Admission{};
  std::lock_guard lock(mutex_);
  if (auto denied = tables_.denied_grants.find(key); denied != tables_.denied_grants.end())
    for (const CommandGrant& g : denied->second)
      if (admits_origin(g, remote_url)) return std::nullopt;
  auto allowed = tables_.allowed_grants.find(key);
  if (allowed == tables_.allowed_grants.end()) return std::nullopt;
  Admission admission;
  for (const CommandGrant& g : allowed->second) {
    if (!admits_origin(g, remote_url)) continue;
    if (!any_match(g.webview_patterns, webview) && !any_match(g.window_patterns, window)) continue;
    ++admission.grants;
    if (g.scope) admission.scopes.push_back(*g.scope);
  }
  if (admission.grants == 0) return std::nullopt;
  return admission;
}

common::Status CommandAuthority::merge_capability(const Capability& capability, bool remote_given_at_start) {
  std::lock_guard lock(mutex_);
  ResolveOptions options = options_;
  if (remote_given_at_start) options.development_origins.clear();
  options.last_scope = tables_.command_scopes.empty() ? 0 : tables_.command_scopes.rbegin()->first;
  AuthorityTables added = ROVU_TRY(resolve_authority(manifests_, std::span(&capability, 1), options));
  for (auto& [area, entries] : added.global_scopes) {
    ScopeEntries& to = tables_.global_scopes[area];
    to.allow.insert(to.allow.end(), entries.allow.begin(), entries.allow.end());
    to.deny.insert(to.deny.end(), entries.deny.begin(), entries.deny.end());
  }
  for (auto& [key, grants] : added.denied_grants) {
    auto& to = tables_.denied_grants[key];
    to.insert(to.end(), grants.begin(), grants.end());
  }
  for (auto& [id, entries] : added.command_scopes) tables_.command_scopes[id] = std::move(entries);
  for (auto& [key, grants] : added.allowed_grants) {
    auto& to = tables_.allowed_grants[key];
    to.insert(to.end(), grants.begin(), grants.end());
  }
  return {};
}

std::optional<ScopeEntries> CommandAuthority::command_scope(ScopeId id) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.command_scopes.find(id);
  if (it == tables_.command_scopes.end()) return std::nullopt;
  return it->second;
}

std::optional<ScopeEntries> CommandAuthority::global_scope(std::string_view area) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.global_scopes.find(area);
  if (it == tables_.global_scopes.end()) return std::nullopt;
  return it->second;
}

ScopeEntries CommandAuthority::scope_of(const Admission& admission) const {
  std::lock_guard lock(mutex_);
  ScopeEntries out;
  for (ScopeId id : admission.scopes) {
    auto it = tables_.command_scopes.find(id);
    if (it == tables_.command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return out;
}

AuthorityTables CommandAuthority::snapshot() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

std::string dump_authority(const AuthorityTables& tables) {
  std::string out;
  auto grants = [&](const char* kind, const GrantMap& table) {
    for (const auto& [key, list] : table) {
      out += kind;
      out += ' ';
      out += key;
      out += '\n';
      for (const CommandGrant& g : list) {
        out += "  ";
        out += g.call_origin.local ? "local" : "remote " + g.call_origin.url;
        for (const auto& w : g.window_patterns) out += " window=" + w.text();
        for (const auto& w : g.webview_patterns) out += " webview=" + w.text();
        if (g.scope) out += " scope=" + std::to_string(*g.scope);
        out += '\n';
      }
    }
  };
  grants("allow", tables.allowed_grants);
  grants("deny", tables.denied_grants);
  auto entries = [&](const std::string& head, const ScopeEntries& e) {
    out += head + '\n';
    for (const auto& v : e.allow) {
      const auto* map = std::get_if<ScopeValue::Map>(&v.value);
      out += "  allow";
      if (map)
        for (const auto& [k, x] : *map)
          if (const auto* s = std::get_if<std::string>(&x.value)) out += " " + k + "=" + *s;
      out += '\n';
    }
    for (const auto& v : e.deny) {
      (void)v;
      out += "  deny\n";
    }
  };
  for (const auto& [id, e] : tables.command_scopes) entries("scope " + std::to_string(id), e);
  for (const auto& [area, e] : tables.global_scopes) entries("global " + area, e);
  return out;
}

}  // namespace rovuvirod::desktop
