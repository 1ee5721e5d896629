// The application configuration: everything the window shell needs to know
// about the program, built once at start-up from built-in data.
//
// After generate_app_configuration returns, every member is read-only except
// the command authority, which guards itself.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asset_table.h"
#include "authority.h"
#include "capability.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // "" when none
  std::string build;        // "" when none; plays no part in ordering

  static common::Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;
  // Pre-releases order before their release; identifiers compare as numbers
  // when both are numeric, else as text.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

struct SecuritySettings {
  std::optional<std::string> content_policy;
  std::optional<std::string> development_content_policy;
  std::vector<std::string> fixed_policy_directives;
  bool freeze_object_prototype = false;
  bool asset_scheme_enabled = false;
  std::vector<std::string> asset_scheme_paths;
  std::optional<std::string> isolation;
  std::vector<CapabilityEntry> capabilities;
  std::optional<std::vector<std::pair<std::string, std::string>>> response_headers;
};

struct BuildConfig {
  std::optional<common::Url> development_url;
  std::optional<std::string> front_end_dir;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::optional<std::vector<std::string>> shipped_programs;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> executable_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<platform::shell::WindowDefinition> windows;
  SecuritySettings security;
  BuildConfig build;
  BundleSettings bundle;
  std::map<std::string, std::string> plugins;  // plugin name -> JSON text of its settings

  const platform::shell::WindowDefinition* find_window(std::string_view label) const;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfiguration {
  AppConfig config;
  PackageIdentity package_identity;
  std::optional<platform::shell::IconImage> window_icon;
  std::unique_ptr<CommandAuthority> authority;
  AssetTable assets;
};

// The main window's definition.
platform::shell::WindowDefinition main_window_definition();

// The capabilities written out in the configuration, in its order.
common::Result<std::vector<Capability>> inline_capabilities(const BuildSettings& settings);

// Every capability of the configuration with its references read from the
// capability files; a reference without a file fails with
// "capability file <name> is not embedded".
common::Result<std::vector<Capability>> resolve_capability_entries(
    const std::vector<CapabilityEntry>& entries);

struct ConfigurationOptions {
  BuildSettings settings = BuildSettings::from_build();
  Platform target = Platform::windows;  // the authority is resolved for Windows
  // Receives the builder's warnings (the window icon); when empty they go
  // to the log facade.
  std::function<void(const std::string&)> warn;
};

// Builds the context around the asset table the start-up code hands over.
common::Result<AppConfiguration> generate_app_configuration(AssetTable assets,
                                                            const ConfigurationOptions& options = {});

// The serving options of the application origin for this context.
ServeOptions serve_options(const AppConfiguration& context);

}  // namespace rovuvirod::desktop
