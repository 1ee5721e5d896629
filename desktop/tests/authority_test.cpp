// The command authority: the resolved tables against the published grant
// tables (built here from their group lists, independently of the resolver),
// the judgement of calls, run-time merges and scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app_configuration.h"
#include "authority.h"

namespace rovuvirod::desktop {
namespace {

using common::parse_url;

// The settings are built on the first call and shared by reference afterwards. Hosts come from the
// build, while the development flag and the two origins are fixed here. published_table spells out
// the same two origin patterns, so a change to this list must be made there too.
const BuildSettings& dev_settings() {
  static const BuildSettings s = [] {
    BuildSettings s = BuildSettings::from_build();
    s.development_build = true;
    s.development_origins = {"https://localhost:3000/*", "https://127.0.0.1:3000/*"};
    return s;
  }();
  return s;
}

// The three strings name capability files and are looked up by resolve_capability_entries, whereas
// the inline capabilities go in as finished objects. A failure in either step makes value() throw,
// which fails the calling test instead of yielding a shorter list.
std::vector<Capability> builtin_capabilities(const BuildSettings& s) {
  std::vector<CapabilityEntry> entries = {std::string("default"), std::string("login"), std::string("about")};
  auto inline_caps = inline_capabilities(s).value();
  for (auto& c : inline_caps) entries.emplace_back(std::move(c));
  return resolve_capability_entries(entries).value();
}

// An empty list stands for the built-in capabilities, so this helper cannot be used to resolve a
// table from no capabilities at all.
AuthorityTables resolve(const BuildSettings& s, std::vector<Capability> caps = {}) {
  if (caps.empty()) caps = builtin_capabilities(s);
  ResolveOptions o{Platform::windows, s.development_origins, s.development_build, 0};
  return resolve_authority(builtin_manifests(), caps, o).value();
}

// --- The expected table, from the published groups ---------------------------

struct Grant {
  std::string origin;  // "local" or a URL pattern
  std::string window;
};
using Block = std::vector<Grant>;

// The map sorts the keys, so the order in which commands are added has no effect on the dump. The
// grants under a key stay in the order they were added, and that order is part of what gets
// compared.
struct Expected {
  std::map<std::string, std::vector<std::pair<Grant, std::optional<ScopeId>>>> keys;
  void add(const std::string& key,
           const std::vector<std::pair<const Block*, std::optional<ScopeId>>>& blocks) {
    // Adding a key a second time extends its list instead of replacing it. A command transcribed
    // twice by mistake would therefore show up as surplus grants in the counts and in the dump.
    auto& list = keys[key];
    // A scope belongs to a whole block and is copied to its grants. For plugin:opener|open_path
    // this gives three grants with scope 1 followed by four with scope 2.
    for (auto [block, scope] : blocks)
      for (const Grant& g : *block) list.emplace_back(g, scope);
  }
  // The layout has to equal the grant part of dump_authority character for character, because the
  // two are compared as strings. The key app_about_drawn, for example, gives "allow
  // app_about_drawn" and then "  local window=about".
  std::string dump() const {
    std::string out;
    for (const auto& [key, list] : keys) {
      out += "allow " + key + "\n";
      for (const auto& [g, scope] : list) {
        out += "  " + (g.origin == "local" ? std::string("local") : "remote " + g.origin) +
               " window=" + g.window;
        if (scope) out += " scope=" + std::to_string(*scope);
        out += "\n";
      }
    }
    return out;
  }
};

// Runs of spaces yield no empty words, so the joined string literals may end or begin with a
// space. After the last word start becomes size + 1, which ends the loop.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(' ', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Builds the expected table by hand from four blocks of grants, without calling the resolver, so
// that an error there cannot hide in both sides of the comparison. The hosted web origin appears
// in the main block but not in deflt, so commands granted through deflt alone are closed to the
// hosted page.
Expected published_table(const BuildSettings& s) {
  const std::string web = "https://" + s.product_web_host + "/*";
  const std::string l3000 = "https://localhost:3000/*", i3000 = "https://127.0.0.1:3000/*";
  const Block about{{"local", "about"}};
  const Block deflt{{"local", "main"}, {l3000, "main"}, {i3000, "main"}};
  const Block login{{"local", "login"}};
  const Block main{{"local", "main"}, {web, "main"}, {l3000, "main"}, {i3000, "main"}};
  Expected e;
  auto each = [&](const std::string& keys,
                  std::vector<std::pair<const Block*, std::optional<ScopeId>>> blocks) {
    for (const std::string& k : split(keys)) e.add(k, blocks);
  };
  // The program's own commands.
  each(
      "background_indexing_open_settings background_indexing_status rovuvirod_load_abort "
      "cancel_local_file_load "
      "chatgpt_open_sign_in chatgpt_open_thread close_decision close_handler_gone close_handler_ready "
      "close_request_ack cloud_token_wake controller_boot_status controller_retry_start controller_status "
      "deep_link_take_pending device_name_default editor_holds_share_item file_streaming_evict_downloads "
      "file_streaming_get_enabled file_streaming_open_root file_streaming_reveal file_streaming_set_enabled "
      "file_streaming_status local_file_size main_window_close_guard main_window_frame mcp_open_claude_run "
      "notify_user open_acknowledgements open_library_file open_share_item peer_firewall_allow "
      "prefs_get_keep_awake prefs_get_start_at_login prefs_get_update_automatically prefs_set_keep_awake "
      "prefs_set_start_at_login prefs_set_update_automatically prefs_start_at_login_needs_approval "
      "premiere_installations previous_library_adopt previous_library_decline previous_library_get "
      "read_local_file_bytes read_local_file_range resolve_rendition_file_url save_document_revision "
      "save_export_files save_program_export session_access_token session_get session_set_organization "
      "session_sign_out startup_timings support_chat_offered support_chat_take_pending tail_log_file "
      "tail_log_file_cursor title_bar_double_click trpc_abort trpc_fetch trpc_subscribe trpc_subscribe_close "
      "uninstall updater_install_toast updater_restart updater_startup_check updater_toast_dismissed",
      {{&main, {}}});
  each("app_about_show app_check_for_updates app_quit windows_chrome_claim", {{&main, {}}});
  each("login_quit session_sign_in", {{&login, {}}});
  each("app_about_drawn", {{&about, {}}});
  // Platform commands: app to tray.
  const std::string app = "plugin:app|";
  // These 24 keys get the three deflt grants apiece, 72 in total. open_url has no scope number
  // here because the URL patterns of the opener are expected in the global scope at the end of the
  // dump.
  each(app + "bundle_type " + app + "identifier " + app + "name " + app + "register_listener " + app +
           "remove_listener " + app + "supports_multiple_windows " + app + "version " + app +
           std::string(kShellVersionCommand) +
           " plugin:event|emit plugin:event|emit_to plugin:image|from_bytes plugin:image|from_path "
           "plugin:image|new "
           "plugin:image|rgba plugin:image|size plugin:opener|open_url plugin:path|basename "
           "plugin:path|dirname "
           "plugin:path|extname plugin:path|is_absolute plugin:path|join plugin:path|normalize "
           "plugin:path|resolve "
           "plugin:resources|close",
       {{&deflt, {}}});
  for (const char* m : {"append",
                        "create_default",
                        "get",
                        "insert",
                        "is_checked",
                        "is_enabled",
                        "items",
                        "new",
                        "popup",
                        "prepend",
                        "remove",
                        "remove_at",
                        "set_accelerator",
                        "set_as_app_menu",
                        "set_as_help_menu_for_nsapp",
                        "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp",
                        "set_checked",
                        "set_enabled",
                        "set_icon",
                        "set_text",
                        "text"})
    e.add(std::string("plugin:menu|") + m, {{&deflt, {}}});
  for (const char* t : {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"})
    e.add(std::string("plugin:tray|") + t, {{&deflt, {}}});
  each("plugin:dialog|open plugin:log|log", {{&main, {}}});
  // Blocks may overlap and the repeats are kept. The local main window is listed once through
  // deflt and once through main, so these keys have 3 + 1 + 4 = 8 grants.
  each("plugin:event|listen plugin:event|unlisten", {{&deflt, {}}, {&login, {}}, {&main, {}}});
  each("plugin:path|resolve_directory", {{&deflt, {}}, {&main, {}}});
  // Both scopes hold the same path entry, yet they keep separate numbers because they come from
  // separate blocks.
  e.add("plugin:opener|open_path", {{&deflt, 1}, {&main, 2}});
  // Numbers 1 and 2 are used by open_path, so the http commands go on from 3. The order of the
  // array decides the numbers: fetch gets 3, fetch_cancel 4, fetch_send 5, fetch_read_body 6 and
  // fetch_cancel_body 7. The four main grants of one command share its number.
  ScopeId id = 3;
  for (const char* h : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"})
    e.add(std::string("plugin:http|") + h, {{&main, id++}});
  // Platform commands: webview and window.
  each(
      "plugin:webview|get_all_webviews plugin:webview|internal_toggle_devtools "
      "plugin:webview|webview_position "
      "plugin:webview|webview_size",
      {{&deflt, {}}});
  for (const char* w : {"activity_name",
                        "available_monitors",
                        "current_monitor",
                        "cursor_position",
                        "get_all_windows",
                        "inner_position",
                        "is_always_on_top",
                        "is_closable",
                        "is_decorated",
                        "is_enabled",
                        "is_focused",
                        "is_maximizable",
                        "is_minimizable",
                        "is_minimized",
                        "is_resizable",
                        "is_visible",
                        "monitor_from_point",
                        "outer_size",
                        "primary_monitor",
                        "scene_identifier",
                        "theme",
                        "title"})
    e.add(std::string("plugin:window|") + w, {{&deflt, {}}});
  for (const char* w :
       {"minimize", "set_decorations", "set_position", "set_size", "toggle_maximize", "set_fullscreen"})
    e.add(std::string("plugin:window|") + w, {{&main, {}}});
  // With both blocks these commands have seven grants. A local call from the main window matches
  // two of them, while a call from the hosted web origin matches just the one in the main block.
  for (const char* w : {"inner_size", "outer_position", "is_fullscreen", "is_maximized", "scale_factor"})
    e.add(std::string("plugin:window|") + w, {{&deflt, {}}, {&main, {}}});
  each("plugin:window|internal_toggle_maximize plugin:window|start_dragging",
       {{&deflt, {}}, {&login, {}}, {&main, {}}});
  e.add("plugin:window|close", {{&about, {}}, {&main, {}}});
  return e;
}

// Counts grants and not keys, so plugin:opener|open_path adds 7 to the result.
std::size_t grant_count(const Expected& e, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& [k, v] : e.keys)
    if (k.starts_with(prefix)) n += v.size();
  return n;
}

TEST(Authority, ResolvedTablesEqualThePublishedTables) {
  const Expected expected = published_table(dev_settings());
  // The transcription itself: 75 own keys, 69 + 40 platform keys, 232 and 158 grants.
  std::size_t own = 0;
  // The negated test is a bool that adds 1 for a key without the plugin prefix and 0 otherwise.
  for (const auto& [k, v] : expected.keys) own += !k.starts_with("plugin:");
  EXPECT_EQ(own, 75u);
  // The sum is 26 keys with 3 grants (78), 6 with 4 (24), 5 with 7 (35), 2 with 8 (16) and
  // plugin:window|close with 5, which makes 158.
  EXPECT_EQ(grant_count(expected, "plugin:webview|") + grant_count(expected, "plugin:window|"), 158u);
  // The bare plugin prefix also covers the webview and window keys, so their 158 grants are taken
  // off before the remaining 69 keys are checked.
  EXPECT_EQ(grant_count(expected, "plugin:") - 158u, 232u);

  const AuthorityTables tables = resolve(dev_settings());
  const std::string dump = dump_authority(tables);
  // The grants end where the first line beginning with "scope " starts. Scope numbers inside grant
  // lines are written " scope=" and so do not match. Adding 1 keeps the newline of the last grant
  // line, which the expected dump has as well.
  const std::string grants = dump.substr(0, dump.find("\nscope ") + 1);
  EXPECT_EQ(grants, expected.dump());
  EXPECT_TRUE(tables.denied_grants.empty());

  std::string scopes = dump.substr(dump.find("\nscope ") + 1);
  std::string want = "scope 1\n  allow path=$APPLOG\nscope 2\n  allow path=$APPLOG\n";
  const auto& s = dev_settings();
  // Scopes 3 to 7 belong to the five http commands. They list the same six hosts, and the order of
  // the hosts counts because the text is compared whole.
  for (int id = 3; id <= 7; ++id) {
    want += "scope " + std::to_string(id) + "\n";
    for (const std::string& host :
         {s.identity_api_host, s.product_api_host, "*-api.dev." + s.product_web_domain, s.teams_host,
          s.teams_dev_host, s.analytics_host})
      want += "  allow url=https://" + host + "/**\n";
  }
  want +=
      "global opener\n  allow url=mailto:*\n  allow url=tel:*\n  allow url=http://*\n  allow url=https://*\n";
  EXPECT_EQ(scopes, want);
}

TEST(Authority, CapabilityOrderDoesNotMatter) {
  auto caps = builtin_capabilities(dev_settings());
  const std::string reference = dump_authority(resolve(dev_settings(), caps));
  std::mt19937 rng(7);
  for (int i = 0; i < 3; ++i) {
    // The seed is fixed, so a failure can be repeated with the same standard library. Scope
    // numbers are part of the dump, so equality also shows that numbering does not follow the
    // order of the input.
    std::shuffle(caps.begin(), caps.end(), rng);
    EXPECT_EQ(dump_authority(resolve(dev_settings(), caps)), reference);
  }
}

TEST(Authority, ReleaseBuildsGrantNoDevelopmentOrigin) {
  BuildSettings release = dev_settings();
  // Only the flag is cleared and the development origins stay in the settings. The test thus shows
  // that the flag by itself is enough to keep them out of the table.
  release.development_build = false;
  const std::string dev = dump_authority(resolve(dev_settings()));
  const std::string rel = dump_authority(resolve(release));
  EXPECT_EQ(rel.find("localhost:3000"), std::string::npos);
  EXPECT_EQ(rel.find("127.0.0.1:3000"), std::string::npos);
  // Dropping those grant lines from the development table gives the release table.
  std::string filtered;
  std::size_t start = 0;
  while (start < dev.size()) {
    // The + 1 takes the newline into the line. It relies on the dump ending in a newline, because
    // a failed find would give 0 here and send start back to the beginning.
    std::size_t end = dev.find('\n', start) + 1;
    std::string line = dev.substr(start, end - start);
    // The "allow" lines are kept, so the comparison also demands that no command disappears from
    // the release table. That holds because the blocks each begin with a local grant that survives
    // the filter. Scope numbers must stay the same too.
    if (line.find(":3000/*") == std::string::npos) filtered += line;
    start = end;
  }
  EXPECT_EQ(rel, filtered);
}

// One authority is resolved before the first test of the suite and shared by the tests through a
// static pointer. That works as long as they just ask for judgements; a test that merges a
// capability would change the answers for the others, which is why the Merge tests build their
// own.
class Judgement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& s = dev_settings();
    ResolveOptions o{Platform::windows, s.development_origins, true, 0};
    authority_ = new CommandAuthority(builtin_manifests(), resolve(s), o);
  }
  static void TearDownTestSuite() { delete authority_; }
  // A null url stands for a call from the local page. The label is passed for both name arguments.
  // A url that does not parse makes value() throw, so a typing error in a case cannot pass for a
  // refusal.
  static bool allowed(std::string_view key, std::string_view window, const char* url = nullptr) {
    std::optional<common::Url> u;
    if (url) u = parse_url(url).value();
    return authority_->authorize_call(key, window, window, u ? &*u : nullptr).has_value();
  }
  static CommandAuthority* authority_;
};
CommandAuthority* Judgement::authority_ = nullptr;

TEST_F(Judgement, CallsAreJudgedByKeyWindowAndOrigin) {
  const std::string web = "https://" + dev_settings().product_web_host + "/app/library";
  struct Case {
    std::string key, window;
    // No value means a local call, which the loop below turns into a null pointer.
    std::optional<std::string> url;
    bool allowed;
  };
  const Case cases[] = {
      {"trpc_fetch", "main", {}, true},
      {"trpc_fetch", "login", {}, false},
      {"trpc_fetch", "about", {}, false},
      {"trpc_fetch", "main", web, true},
      {"trpc_fetch", "main", "https://localhost:3000/app/library?x=1#top", true},
      {"trpc_fetch", "main", "https://localhost:3001/", false},
      {"trpc_fetch", "main", "http://localhost:3000/", false},
      {"trpc_fetch", "main", "https://localhost/", false},
      {"trpc_fetch", "Main", {}, false},
      {"trpc_fetch", "main2", {}, false},
      {"app_about_drawn", "about", {}, true},
      {"app_about_drawn", "main", {}, false},
      {"app_about_drawn", "about", "https://localhost:3000/", false},
      {"session_sign_in", "login", {}, true},
      {"session_sign_in", "main", {}, false},
      {"session_sign_in", "main", "https://localhost:3000/", false},
      {"trpc_fecth", "main", {}, false},
      {"plugin:app|version", "main", {}, true},
      {"plugin:app|version", "main", web, false},
      {"plugin:app|version", "login", {}, false},
      {"plugin:dialog|open", "main", web, true},
      {"plugin:dialog|open", "login", {}, false},
      {"plugin:event|listen", "login", {}, true},
      {"plugin:event|listen", "login", "https://localhost:3000/", false},
      {"plugin:event|listen", "main", web, true},
      {"plugin:app|app_show", "main", {}, false},
      {"plugin:dialog|save", "main", {}, false},
      {"plugin:opener|reveal_item_in_dir", "main", {}, false},
      {"plugin:shell|open", "main", {}, false},
      {"plugin:updater|check", "main", {}, false},
      {"plugin:window|title", "main", "https://localhost:3000/x", true},
      {"plugin:window|title", "main", web, false},
      {"plugin:window|is_maximized", "main", web, true},
      {"plugin:window|is_minimized", "main", web, false},
      {"plugin:window|close", "about", {}, true},
      {"plugin:window|close", "login", {}, false},
      {"plugin:window|start_dragging", "login", {}, true},
      {"plugin:window|minimize", "login", {}, false},
      {"plugin:window|maximize", "main", {}, false},
      {"plugin:window|toggle_maximize", "main", {}, true},
      {"plugin:webview|internal_toggle_devtools", "main", {}, true},
      {"plugin:webview|internal_toggle_devtools", "main", web, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allowed(c.key, c.window, c.url ? c.url->c_str() : nullptr), c.allowed)
        << c.key << " from " << c.window << " at " << c.url.value_or("local");
}

TEST_F(Judgement, AdmissionsCarryTheirScopes) {
  // The local main window matches one grant in each of the two blocks, so the admission carries
  // both scope numbers.
  auto local = authority_->authorize_call("plugin:opener|open_path", "main", "main", nullptr).value();
  EXPECT_EQ(local.scopes, (std::vector<ScopeId>{1, 2}));
  auto web = parse_url("https://" + dev_settings().product_web_host + "/").value();
  // The hosted web origin is missing from deflt, so just the grant of the main block matches and
  // scope 1 must not be carried along.
  auto remote = authority_->authorize_call("plugin:opener|open_path", "main", "main", &web).value();
  EXPECT_EQ(remote.grants, 1u);
  EXPECT_EQ(remote.scopes, (std::vector<ScopeId>{2}));
  // Scopes 1 and 2 hold one equal entry each, and the combined scope lists both without removing
  // the repeat.
  EXPECT_EQ(authority_->scope_of(local).allow.size(), 2u);
  EXPECT_EQ(authority_->authorize_call("plugin:http|fetch_send", "main", "main", nullptr)->scopes,
            (std::vector<ScopeId>{5}));
  EXPECT_EQ(authority_->authorize_call("plugin:window|inner_size", "main", "main", nullptr)->grants, 2u);
  EXPECT_EQ(not_allowed_message("trpc_fetch"), "Command trpc_fetch not allowed by ACL");
}

TEST(Merge, AppendsAfterTheBuiltInGrantsAndNumbersOnward) {
  const auto& s = dev_settings();
  // merge_capability changes the authority, so this test works on one of its own.
  CommandAuthority authority(builtin_manifests(), resolve(s),
                             {Platform::windows, s.development_origins, true, 0});
  Capability extra;
  extra.identifier = "zz-extra";
  extra.windows = {"main"};
  // Remote URLs are added to local access and do not replace it. The capability therefore gives
  // two grants per command, one local and one for this pattern.
  extra.remote_urls = std::vector<std::string>{"https://dev.example.test/*"};
  extra.permissions.push_back(
      permission_ref("opener:allow-open-path", std::vector{ScopeValue::text_entry("path", "$APPLOG")})
          .value());
  extra.permissions.push_back(permission_ref("deny-trpc-fetch").value());
  ASSERT_TRUE(authority.merge_capability(extra));
  auto tables = authority.snapshot();
  const auto& open = tables.allowed_grants.at("plugin:opener|open_path");
  // The seven built-in grants plus the two new ones make nine. The new ones sit at positions 7 and
  // 8, and their scope is numbered 8 because 1 to 7 are taken.
  ASSERT_EQ(open.size(), 9u);
  EXPECT_EQ(open[7].scope, 8u);
  EXPECT_EQ(open[8].call_origin.url, "https://dev.example.test/*");
  // The merged denial refuses the key for its origins in every window.
  EXPECT_FALSE(authority.authorize_call("trpc_fetch", "main", "main", nullptr));
  // This origin is not among those of the denying capability, so the built-in grant still admits
  // the call. For the local call above, the denial wins over the grant.
  auto other = parse_url("https://localhost:3000/").value();
  EXPECT_TRUE(authority.authorize_call("trpc_fetch", "main", "main", &other));

  // A failing capability leaves everything as it was.
  const std::string before = dump_authority(authority.snapshot());
  // The copy keeps the valid permissions of extra and puts the unknown one last. A merge that
  // applied entries as it went would leave the earlier ones behind, and the final dump would show
  // it.
  Capability broken = extra;
  broken.identifier = "zz-broken";
  broken.permissions.push_back(permission_ref("core:window:allow-fly").value());
  auto failed = authority.merge_capability(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "permission allow-fly not found in core:window");
  // A permission without an area is looked up among the program's own commands, so the message
  // names the app manifest.
  broken.permissions = {permission_ref("allow-no-such-command").value()};
  EXPECT_EQ(authority.merge_capability(broken).error().message,
            "permission allow-no-such-command not found in app manifest");
  // With no permissions left, the unclosed bracket in the window pattern is what remains to make
  // the merge fail.
  broken.permissions = {};
  broken.windows = {"ma[in"};
  EXPECT_FALSE(authority.merge_capability(broken));
  EXPECT_EQ(dump_authority(authority.snapshot()), before);
}

TEST(Merge, NamingThePermissionTwiceKeepsBothGrants) {
  Capability twice;
  twice.identifier = "twice";
  twice.windows = {"x*"};
  // The bare default adds nothing: it resolves without an error, and the table still has
  // trpc_fetch as its single key.
  twice.permissions = {permission_ref("allow-trpc-fetch").value(), permission_ref("allow-trpc-fetch").value(),
                       permission_ref("default").value()};
  auto tables = resolve_authority(builtin_manifests(), std::span(&twice, 1), {}).value();
  ASSERT_EQ(tables.allowed_grants.size(), 1u);
  EXPECT_EQ(tables.allowed_grants.at("trpc_fetch").size(), 2u);
  CommandAuthority authority(builtin_manifests(), std::move(tables), {});
  // The label matches the pattern x*, and the window alone is enough for admission although the
  // other name is empty.
  EXPECT_TRUE(authority.authorize_call("trpc_fetch", "x-window", "", nullptr));
}

}  // namespace
}  // namespace rovuvirod::desktop
