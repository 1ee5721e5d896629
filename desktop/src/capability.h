// Capabilities: which windows, from which origins, get which permissions;
// the permission identifier rule; the capability file format; and the
// capability files the program carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "permissions.h"
#include "rovuvirod/common/error.h"
#include "scope_value.h"

namespace rovuvirod::desktop {

inline constexpr std::size_t kMaxPermissionIdentifier = 116;

enum class IdentifierError : uint8_t {
  plugin_prefix,  // begins with the window shell's own plugin prefix
  too_long,       // more than 116 characters
  empty,
  invalid_format,       // a character or a "-"/":" sequence the rule refuses
  multiple_separators,  // a second ":" outside the "core:" areas
  trailing_hyphen,
  prefix_without_base,  // ends with ":"
};
std::string_view identifier_error_name(IdentifierError e);

// A checked permission identifier: "core:window:allow-close" is the name
// "allow-close" of the area "core:window"; "allow-app-quit" has no area.
struct PermissionIdentifier {
  std::string text;
  std::optional<std::size_t> separator;  // position of the last ":"

  std::string_view area() const;  // "" without a separator
  std::string_view name() const;

  friend bool operator==(const PermissionIdentifier&, const PermissionIdentifier&) = default;
};

common::Expected<PermissionIdentifier, IdentifierError> parse_permission_identifier(std::string_view text);

struct PermissionRef {
  PermissionIdentifier identifier;
  std::optional<std::vector<ScopeValue>> allow;  // the extended form's own scope entries
  std::optional<std::vector<ScopeValue>> deny;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::optional<std::vector<std::string>> remote_urls;  // absent: no remote page
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<PermissionRef> permissions;
  std::optional<std::vector<Platform>> platforms;  // absent: every platform
};

// An entry of the configuration's list: a capability file's name, or inline.
using CapabilityEntry = std::variant<std::string, Capability>;

// Reads one capability in the file format; "$schema" is ignored.
common::Result<Capability> parse_capability_file(std::string_view json);

// Writes one capability in the file format, compact, with the keys in this
// order: identifier, description, remote (when given), local, windows and
// webviews (when not empty), permissions, platforms (when given).
std::string capability_json(const Capability& capability);

// The JSON text of the capability file of exactly that name, or none.
std::optional<std::string_view> find_capability_file(std::string_view name);

// Builds a PermissionRef from an identifier text that must pass the rule.
common::Result<PermissionRef> permission_ref(std::string_view identifier,
                                             std::optional<std::vector<ScopeValue>> allow = {});

}  // namespace rovuvirod::desktop
