// Permission manifests: the permissions of one command area, their sets, and
// the built-in manifests of the program's own commands and of the window
// shell's core areas and plugins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scope_value.h"

namespace rovuvirod::desktop {

// ("linux" is a predefined macro under GNU dialects, hence the underscore.)
enum class Platform : uint8_t { linux_, macos, windows, ios, android };
std::string_view platform_name(Platform p);  // "linux", "macOS", "windows", "iOS", "android"
std::optional<Platform> platform_from_name(std::string_view name);

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<Platform>> platforms;
  std::optional<uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // bare names, or "<area>:<name>" of another area
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<ScopeValue> global_scope_schema;
};

// Manifests by area key, ordered by key.
using ManifestMap = std::map<std::string, PermissionManifest>;

inline constexpr std::string_view kAppArea = "__app-acl__";

// The name of the window shell's version command in the "core:app" area.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

struct AppCommand {
  std::string_view name;
  bool main_page;  // granted to the main window's page by its main capability
};

// The program's own commands, in ascending order of name.
std::span<const AppCommand> app_commands();

// "allow-" or "deny-" + the command with every "_" written as "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The 18 built-in manifests.
ManifestMap builtin_manifests();

}  // namespace rovuvirod::desktop
