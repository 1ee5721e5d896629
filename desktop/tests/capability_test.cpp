// Permission identifiers, capability files and the built-in manifests.
#include <gtest/gtest.h>

#include "authority.h"
#include "capability.h"
#include "permissions.h"

namespace rovuvirod::desktop {
namespace {

// Each text has one expected outcome, so where several rules could apply the test pins which one
// reports. "allow-" for instance must give trailing_hyphen and not the general invalid_format.
TEST(PermissionIdentifier, FollowsTheRuleInOrder) {
  using E = IdentifierError;
  struct Case {
    std::string text;
    std::optional<E> error;
    std::string_view area, name;
  };
  // The longest accepted text has 116 characters (1 + 115), and 117 is too long. The area is what
  // precedes the last colon, so core:window:allow-close splits into core:window and allow-close.
  // Two colons are accepted there but refused in dialog:allow-open:x.
  const Case cases[] = {
      {"core:window:allow-close", {}, "core:window", "allow-close"},
      {"allow-app-quit", {}, "", "allow-app-quit"},
      {"core:default", {}, "core", "default"},
      {"http:default", {}, "http", "default"},
      {"a" + std::string(115, 'b'), {}, "", ""},
      {"a" + std::string(116, 'b'), E::too_long, "", ""},
      {"shell-plugin-x", E::plugin_prefix, "", ""},
      {"", E::empty, "", ""},
      {"-allow", E::invalid_format, "", ""},
      {"allow app", E::invalid_format, "", ""},
      {"allow_app", E::invalid_format, "", ""},
      {"core:-x", E::invalid_format, "", ""},
      {"core-:x", E::invalid_format, "", ""},
      {"dialog:allow-open:x", E::multiple_separators, "", ""},
      {"allow-", E::trailing_hyphen, "", ""},
      {"core:", E::prefix_without_base, "", ""},
  };
  for (const Case& c : cases) {
    auto id = parse_permission_identifier(c.text);
    if (c.error) {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error(), *c.error) << c.text << ": " << identifier_error_name(id.error());
      continue;
    }
    ASSERT_TRUE(id.has_value()) << c.text << ": " << identifier_error_name(id.error());
    // An empty name in a case means that acceptance alone is checked, as with the 116-character
    // text.
    if (!c.name.empty()) {
      EXPECT_EQ(id->area(), c.area);
      EXPECT_EQ(id->name(), c.name);
    }
  }
}

TEST(CapabilityFiles, AreFoundByExactNameAndRead) {
  // Neither letter case nor surrounding space is adjusted in the lookup.
  EXPECT_FALSE(find_capability_file("Default"));
  EXPECT_FALSE(find_capability_file("default "));
  for (const char* name : {"default", "login", "about"}) {
    auto text = find_capability_file(name);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(text->ends_with("}\n")) << name;
    auto cap = parse_capability_file(*text);
    ASSERT_TRUE(cap.has_value()) << cap.error().message;
    EXPECT_EQ(cap->identifier, name);
    EXPECT_TRUE(cap->local);
    EXPECT_TRUE(cap->webviews.empty());
  }
  auto login = parse_capability_file(*find_capability_file("login")).value();
  EXPECT_EQ(login.platforms, (std::vector<Platform>{Platform::linux_, Platform::windows}));
  // A file without a remote section leaves the optional empty, which is distinct from a section
  // with an empty list.
  EXPECT_FALSE(login.remote_urls.has_value());
  auto deflt = parse_capability_file(*find_capability_file("default")).value();
  ASSERT_EQ(deflt.permissions.size(), 5u);
  // The scope entry stays attached to the permission it was written with, here the third of five.
  EXPECT_EQ(deflt.permissions[2].allow, std::vector{ScopeValue::text_entry("path", "$APPLOG")});
}

TEST(CapabilityFiles, RefuseMalformedCapabilities) {
  // Parsing is strict: a top level that is not an object, an underscore in a permission, an
  // unknown platform, a string in place of a list, a repeated key and unknown keys, also inside
  // remote, are refused and not skipped.
  const char* bad[] = {
      "[]",
      R"({"identifier":"x","windows":["main"],"permissions":["allow_x"]})",
      R"({"identifier":"x","windows":["main"],"permissions":[],"platforms":["beos"]})",
      R"({"identifier":"x","windows":"main","permissions":[]})",
      R"({"identifier":"x","identifier":"y","windows":[],"permissions":[]})",
      R"({"identifier":"x","windows":[],"permissions":[],"extra":1})",
      R"({"identifier":"x","windows":[],"remote":{"urls":[],"more":[]},"permissions":[]})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_capability_file(text).has_value()) << text;
}

TEST(Manifests, FollowThePerCommandRule) {
  const ManifestMap m = builtin_manifests();
  EXPECT_EQ(m.size(), 18u);
  const auto& app = m.at(std::string(kAppArea));
  // A command yields one allow and one deny permission.
  EXPECT_EQ(app.permissions.size(), 2 * app_commands().size());
  EXPECT_FALSE(app.default_set.has_value());
  bool seen_deny = false;
  for (const auto& [id, p] : app.permissions) {
    // The flag stays set after the first deny entry and is updated before the check. An allow
    // entry that followed a deny entry would therefore fail.
    seen_deny |= id.starts_with("deny-");
    EXPECT_EQ(id.starts_with("allow-"), !seen_deny) << id;  // every allow before every deny
    // Underscores of the command become hyphens in the permission, as read_local_file_range does
    // in allow-read-local-file-range.
    EXPECT_EQ(id.find('_'), std::string::npos);
    EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u);
    EXPECT_FALSE(p.description || p.scope_allow || p.platforms || p.version);
  }
  EXPECT_EQ(app.permissions.at("allow-read-local-file-range").allowed_commands,
            std::vector<std::string>{"read_local_file_range"});
  // A plugin permission need not carry the name of its command: allow-confirm permits message.
  EXPECT_EQ(m.at("dialog").permissions.at("allow-confirm").allowed_commands,
            std::vector<std::string>{"message"});
  EXPECT_TRUE(m.at("opener").permissions.at("allow-default-urls").allowed_commands.empty());
}

TEST(Manifests, CoreDefaultExpandsToItsCommands) {
  Capability c;
  c.identifier = "probe";
  c.windows = {"w"};
  c.permissions = {permission_ref("core:default").value()};
  auto tables = resolve_authority(builtin_manifests(), std::span(&c, 1), {}).value();
  // The 92 keys are app 8, event 4, image 5, path 8, resources 1, menu 22, tray 12, webview 4 and
  // window 28.
  EXPECT_EQ(tables.allowed_grants.size(), 92u);
  for (const char* absent :
       {"plugin:app|app_hide", "plugin:app|app_show", "plugin:app|exit", "plugin:app|set_app_theme",
        "plugin:webview|create_webview", "plugin:webview|webview_close", "plugin:webview|print",
        "plugin:window|close", "plugin:window|start_dragging"})
    EXPECT_EQ(tables.allowed_grants.count(absent), 0u) << absent;
  // A bare set member stays in its own area.
  EXPECT_EQ(tables.allowed_grants.count("plugin:tray|new"), 1u);
  // The window area has a close command too, which is absent above, so the same member name is
  // granted in one area without leaking into the other.
  EXPECT_EQ(tables.allowed_grants.count("plugin:resources|close"), 1u);
  // The core set reaches listen through a nested area. Naming that permission directly under core
  // finds nothing, and resolving fails.
  c.permissions = {permission_ref("core:allow-listen").value()};
  EXPECT_FALSE(resolve_authority(builtin_manifests(), std::span(&c, 1), {}).has_value());
}

TEST(Manifests, PluginSetsExpandInSetOrder) {
  Capability c;
  c.identifier = "probe";
  c.windows = {"w"};
  c.permissions = {
      permission_ref("http:default", std::vector{ScopeValue::text_entry("url", "https://a/**")}).value(),
      permission_ref("opener:allow-default-urls").value()};
  auto tables = resolve_authority(builtin_manifests(), std::span(&c, 1), {}).value();
  ScopeId id = 1;
  // A scope given to the set reaches its five commands under separate numbers, 1 to 5. They follow
  // the order of the set and not the alphabet, which would put fetch_cancel_body third.
  for (const char* cmd : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"})
    EXPECT_EQ(tables.allowed_grants.at(std::string("plugin:http|") + cmd).at(0).scope, id++) << cmd;
  EXPECT_EQ(tables.allowed_grants.count("plugin:opener|open_url"), 0u);
  // allow-default-urls names no command, so it adds no open_url grant and puts its four URL
  // patterns in the global scope of the opener.
  EXPECT_EQ(tables.global_scopes.at("opener").allow.size(), 4u);
}

}  // namespace
}  // namespace rovuvirod::desktop
