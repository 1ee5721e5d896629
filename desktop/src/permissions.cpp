#include "permissions.h"

#include <array>
#include <initializer_list>

namespace rovuvirod::desktop {
namespace {

// The program's own commands, in ascending order, and whether the main
// window's page is granted each through its main capability (the others
// reach their pages through the chrome, login and about capabilities).
constexpr AppCommand kAppCommands[] = {
    {"app_about_drawn", false},
    {"app_about_show", false},
    {"app_check_for_updates", false},
    {"app_quit", false},
    {"background_indexing_open_settings", true},
    {"background_indexing_status", true},
    {"cancel_local_file_load", true},
    {"chatgpt_open_sign_in", true},
    {"chatgpt_open_thread", true},
    {"close_decision", true},
    {"close_handler_gone", true},
    {"close_handler_ready", true},
    {"close_request_ack", true},
    {"cloud_token_wake", true},
    {"controller_boot_status", true},
    {"controller_retry_start", true},
    {"controller_status", true},
    {"deep_link_take_pending", true},
    {"device_name_default", true},
    {"editor_holds_share_item", true},
    {"file_streaming_evict_downloads", true},
    {"file_streaming_get_enabled", true},
    {"file_streaming_open_root", true},
    {"file_streaming_reveal", true},
    {"file_streaming_set_enabled", true},
    {"file_streaming_status", true},
    {"local_file_size", true},
    {"login_quit", false},
    {"main_window_close_guard", true},
    {"main_window_frame", true},
    {"mcp_open_claude_run", true},
    {"notify_user", true},
    {"open_acknowledgements", true},
    {"open_library_file", true},
    {"open_share_item", true},
    {"peer_firewall_allow", true},
    {"prefs_get_keep_awake", true},
    {"prefs_get_start_at_login", true},
    {"prefs_get_update_automatically", true},
    {"prefs_set_keep_awake", true},
    {"prefs_set_start_at_login", true},
    {"prefs_set_update_automatically", true},
    {"prefs_start_at_login_needs_approval", true},
    {"premiere_installations", true},
    {"previous_library_adopt", true},
    {"previous_library_decline", true},
    {"previous_library_get", true},
    {"read_local_file_bytes", true},
    {"read_local_file_range", true},
    {"resolve_rendition_file_url", true},
    {"rovuvirod_load_abort", true},
    {"save_document_revision", true},
    {"save_export_files", true},
    {"save_program_export", true},
    {"session_access_token", true},
    {"session_get", true},
    {"session_set_organization", true},
    {"session_sign_in", false},
    {"session_sign_out", true},
    {"startup_timings", true},
    {"support_chat_offered", true},
    {"support_chat_take_pending", true},
    {"tail_log_file", true},
    {"tail_log_file_cursor", true},
    {"title_bar_double_click", true},
    {"trpc_abort", true},
    {"trpc_fetch", true},
    {"trpc_subscribe", true},
    {"trpc_subscribe_close", true},
    {"uninstall", true},
    {"updater_install_toast", true},
    {"updater_restart", true},
    {"updater_startup_check", true},
    {"updater_toast_dismissed", true},
    {"windows_chrome_claim", false},
};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

using Names = std::initializer_list<std::string_view>;

Permission make_permission(std::string identifier, std::string_view allows, std::string_view denies) {
  Permission p;
  p.identifier = std::move(identifier);
  if (!allows.empty()) p.allowed_commands.emplace_back(allows);
  if (!denies.empty()) p.denied_commands.emplace_back(denies);
  return p;
}

void add_pair(PermissionManifest& m, std::string_view name, std::string_view command) {
  Permission allow = make_permission(allow_permission(name), command, {});
  Permission deny = make_permission(deny_permission(name), {}, command);
  m.permissions.emplace(allow.identifier, std::move(allow));
  m.permissions.emplace(deny.identifier, std::move(deny));
}

// An area whose permissions follow the per-command rule; `defaults` lists
// the members of its default set (allow permissions, by command name).
PermissionManifest rule_area(Names commands, std::optional<Names> defaults) {
  PermissionManifest m;
  for (std::string_view c : commands) add_pair(m, c, c);
  if (defaults) {
    PermissionSet set{.identifier = "default", .description = "", .permissions = {}};
    for (std::string_view c : *defaults) set.permissions.push_back(allow_permission(c));
    m.default_set = std::move(set);
  }
  return m;
}

}  // namespace

std::string_view platform_name(Platform p) {
  static constexpr std::array<std::string_view, 5> kNames = {"linux", "macOS", "windows", "iOS", "android"};
  return kNames[std::size_t(p)];
}

std::optional<Platform> platform_from_name(std::string_view name) {
  for (Platform p : {Platform::linux_, Platform::macos, Platform::windows, Platform::ios, Platform::android})
    if (platform_name(p) == name) return p;
  return std::nullopt;
}

bool operator==(const ScopeValue& a, const ScopeValue& b) {
  return a.value == b.value;
}

ScopeValue ScopeValue::text_entry(std::string key, std::string text) {
  return ScopeValue{Map{{std::move(key), ScopeValue{std::move(text)}}}};
}

std::optional<std::string_view> ScopeValue::text_at(std::string_view key) const {
  const Map* map = std::get_if<Map>(&value);
  if (!map) return std::nullopt;
  for (const auto& [k, v] : *map)
    if (k == key)
      if (const std::string* s = std::get_if<std::string>(&v.value)) return *s;
  return std::nullopt;
}

std::span<const AppCommand> app_commands() {
  return kAppCommands;
}

std::string allow_permission(std::string_view command) {
  return "allow-" + hyphenated(command);
}
std::string deny_permission(std::string_view command) {
  return "deny-" + hyphenated(command);
}

ManifestMap builtin_manifests() {
  ManifestMap areas;

  PermissionManifest app;
  for (const AppCommand& c : kAppCommands) add_pair(app, c.name, c.name);
  areas.emplace(kAppArea, std::move(app));

  PermissionManifest core;
  core.default_set = PermissionSet{"default",
                                   "",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  areas.emplace("core", std::move(core));

  areas.emplace("core:app",
                rule_area({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                           "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                           "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                           "supports_multiple_windows", "version", kShellVersionCommand},
                          Names{"version", "name", kShellVersionCommand, "identifier", "bundle_type",
                                "register_listener", "remove_listener", "supports_multiple_windows"}));
  areas.emplace("core:event", rule_area({"emit", "emit_to", "listen", "unlisten"},
                                        Names{"listen", "unlisten", "emit", "emit_to"}));
  areas.emplace("core:image", rule_area({"from_bytes", "from_path", "new", "rgba", "size"},
                                        Names{"new", "from_bytes", "from_path", "rgba", "size"}));
  areas.emplace("core:menu", rule_area({"append",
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
                                        "text"},
                                       Names{"new",
                                             "append",
                                             "prepend",
                                             "insert",
                                             "remove",
                                             "remove_at",
                                             "items",
                                             "get",
                                             "popup",
                                             "create_default",
                                             "set_as_app_menu",
                                             "set_as_window_menu",
                                             "text",
                                             "set_text",
                                             "is_enabled",
                                             "set_enabled",
                                             "set_accelerator",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_as_help_menu_for_nsapp",
                                             "is_checked",
                                             "set_checked",
                                             "set_icon"}));
  areas.emplace("core:path", rule_area({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                        "resolve", "resolve_directory"},
                                       Names{"resolve_directory", "resolve", "normalize", "join", "dirname",
                                             "extname", "basename", "is_absolute"}));
  areas.emplace("core:resources", rule_area({"close"}, Names{"close"}));
  areas.emplace("core:tray",
                rule_area({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                          Names{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                "set_icon_with_as_template", "set_show_menu_on_left_click"}));
  areas.emplace(
      "core:webview",
      rule_area({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                 "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                 "set_webview_background_color", "set_webview_focus", "set_webview_position",
                 "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
                 "webview_show", "webview_size"},
                Names{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  areas.emplace("core:window", rule_area({"activity_name",
                                          "available_monitors",
                                          "center",
                                          "close",
                                          "create",
                                          "current_monitor",
                                          "cursor_position",
                                          "destroy",
                                          "get_all_windows",
                                          "hide",
                                          "inner_position",
                                          "inner_size",
                                          "internal_toggle_maximize",
                                          "is_always_on_top",
                                          "is_closable",
                                          "is_decorated",
                                          "is_enabled",
                                          "is_focused",
                                          "is_fullscreen",
                                          "is_maximizable",
                                          "is_maximized",
                                          "is_minimizable",
                                          "is_minimized",
                                          "is_resizable",
                                          "is_visible",
                                          "maximize",
                                          "minimize",
                                          "monitor_from_point",
                                          "outer_position",
                                          "outer_size",
                                          "primary_monitor",
                                          "request_user_attention",
                                          "scale_factor",
                                          "scene_identifier",
                                          "set_always_on_bottom",
                                          "set_always_on_top",
                                          "set_background_color",
                                          "set_badge_count",
                                          "set_badge_label",
                                          "set_closable",
                                          "set_content_protected",
                                          "set_cursor_grab",
                                          "set_cursor_icon",
                                          "set_cursor_position",
                                          "set_cursor_visible",
                                          "set_decorations",
                                          "set_effects",
                                          "set_enabled",
                                          "set_focus",
                                          "set_focusable",
                                          "set_fullscreen",
                                          "set_fullscreen_on_monitor",
                                          "set_icon",
                                          "set_ignore_cursor_events",
                                          "set_max_size",
                                          "set_maximizable",
                                          "set_min_size",
                                          "set_minimizable",
                                          "set_overlay_icon",
                                          "set_position",
                                          "set_progress_bar",
                                          "set_resizable",
                                          "set_shadow",
                                          "set_simple_fullscreen",
                                          "set_size",
                                          "set_size_constraints",
                                          "set_skip_taskbar",
                                          "set_theme",
                                          "set_title",
                                          "set_title_bar_style",
                                          "set_visible_on_all_workspaces",
                                          "show",
                                          "start_dragging",
                                          "start_resize_dragging",
                                          "theme",
                                          "title",
                                          "toggle_maximize",
                                          "unmaximize",
                                          "unminimize"},
                                         Names{"get_all_windows",    "scale_factor",
                                               "inner_position",     "outer_position",
                                               "inner_size",         "outer_size",
                                               "is_fullscreen",      "is_minimized",
                                               "is_maximized",       "is_focused",
                                               "is_decorated",       "is_resizable",
                                               "is_maximizable",     "is_minimizable",
                                               "is_closable",        "is_visible",
                                               "is_enabled",         "title",
                                               "current_monitor",    "primary_monitor",
                                               "monitor_from_point", "available_monitors",
                                               "cursor_position",    "theme",
                                               "is_always_on_top",   "activity_name",
                                               "scene_identifier",   "internal_toggle_maximize"}));

  PermissionManifest dialog = rule_area({"message", "open", "save"}, Names{"message", "save", "open"});
  for (std::string_view alias : {"ask", "confirm"}) add_pair(dialog, alias, "message");
  areas.emplace("dialog", std::move(dialog));
  areas.emplace(
      "http",
      rule_area({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                Names{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  areas.emplace("log", rule_area({"log"}, Names{"log"}));

  PermissionManifest opener =
      rule_area({"open_path", "open_url", "reveal_item_in_dir"}, Names{"open_url", "reveal_item_in_dir"});
  Permission default_urls = make_permission("allow-default-urls", {}, {});
  default_urls.scope_allow = std::vector<ScopeValue>{
      ScopeValue::text_entry("url", "mailto:*"), ScopeValue::text_entry("url", "tel:*"),
      ScopeValue::text_entry("url", "http://*"), ScopeValue::text_entry("url", "https://*")};
  opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
  opener.default_set->permissions.push_back("allow-default-urls");
  areas.emplace("opener", std::move(opener));

  areas.emplace("shell", rule_area({"execute", "kill", "open", "spawn", "stdin_write"}, Names{"open"}));
  areas.emplace("updater", rule_area({"check", "download", "download_and_install", "install"},
                                     Names{"check", "download", "install", "download_and_install"}));
  areas.emplace("window-state", rule_area({"filename", "restore_state", "save_window_state"},
                                          Names{"filename", "restore_state", "save_window_state"}));
  return areas;
}

}  // namespace rovuvirod::desktop
