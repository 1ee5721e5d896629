// The bodies of the page's commands, each reading its own arguments from the
// call and answering with JSON text (or raw bytes) or a rejection. The
// command table in commands.cpp says which runs where.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/save_files.h"

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
struct CommandParts;
}

namespace rovuvirod::desktop::commands {

using Answer = common::Result<std::string>;
using platform::shell::InvokeCall;

// Quitting, the session, preferences, logs, timings and the small commands.
Answer app_quit(CommandParts& app, const InvokeCall& call);
Answer session_get(CommandParts& app, const InvokeCall& call);
Answer session_access_token(CommandParts& app, const InvokeCall& call);
Answer session_sign_out(CommandParts& app, const InvokeCall& call);
Answer session_sign_in(CommandParts& app, const InvokeCall& call);
Answer session_set_organization(CommandParts& app, const InvokeCall& call);
Answer prefs_get_keep_awake(CommandParts& app, const InvokeCall& call);
Answer prefs_set_keep_awake(CommandParts& app, const InvokeCall& call);
Answer prefs_get_start_at_login(CommandParts& app, const InvokeCall& call);
Answer prefs_set_start_at_login(CommandParts& app, const InvokeCall& call);
Answer prefs_get_update_automatically(CommandParts& app, const InvokeCall& call);
Answer prefs_set_update_automatically(CommandParts& app, const InvokeCall& call);
Answer prefs_start_at_login_needs_approval(CommandParts& app, const InvokeCall& call);
Answer tail_log_file(CommandParts& app, const InvokeCall& call);
Answer tail_log_file_cursor(CommandParts& app, const InvokeCall& call);
Answer startup_timings(CommandParts& app, const InvokeCall& call);
Answer app_about_drawn(CommandParts& app, const InvokeCall& call);
Answer app_about_show(CommandParts& app, const InvokeCall& call);
Answer open_acknowledgements(CommandParts& app, const InvokeCall& call);
Answer deep_link_take_pending(CommandParts& app, const InvokeCall& call);
Answer device_name_default(CommandParts& app, const InvokeCall& call);
Answer notify_user(CommandParts& app, const InvokeCall& call);
Answer support_chat_offered(CommandParts& app, const InvokeCall& call);
Answer support_chat_take_pending(CommandParts& app, const InvokeCall& call);
Answer background_indexing_open_settings(CommandParts& app, const InvokeCall& call);
Answer main_window_frame(CommandParts& app, const InvokeCall& call);
Answer chatgpt_open_thread(CommandParts& app, const InvokeCall& call);
Answer mcp_open_claude_run(CommandParts& app, const InvokeCall& call);
Answer chatgpt_open_sign_in(CommandParts& app, const InvokeCall& call);
Answer updater_toast_dismissed(CommandParts& app, const InvokeCall& call);
Answer updater_restart(CommandParts& app, const InvokeCall& call);
Answer updater_startup_check(CommandParts& app, const InvokeCall& call);
Answer app_check_for_updates(CommandParts& app, const InvokeCall& call);
Answer updater_install_toast(CommandParts& app, const InvokeCall& call);
Answer uninstall(CommandParts& app, const InvokeCall& call);
Answer peer_firewall_allow(CommandParts& app, const InvokeCall& call);

// Local files, library files, share items and renditions.
Answer read_local_file_bytes(CommandParts& app, const InvokeCall& call);
Answer read_local_file_range(CommandParts& app, const InvokeCall& call);
Answer local_file_size(CommandParts& app, const InvokeCall& call);
Answer cancel_local_file_load(CommandParts& app, const InvokeCall& call);
Answer open_library_file(CommandParts& app, const InvokeCall& call);
Answer open_share_item(CommandParts& app, const InvokeCall& call);
Answer premiere_installations(CommandParts& app, const InvokeCall& call);
Answer resolve_rendition_file_url(CommandParts& app, const InvokeCall& call);
Answer load_abort(CommandParts& app, const InvokeCall& call);

// A controller procedure's reply fields, each a string, read in order; a
// failed query as the media scheme maps it.
common::Expected<std::vector<std::string>, lib::FileCommandError> controller_query_strings(
    CommandParts& app, std::string_view procedure, const std::string& input_json,
    std::initializer_list<const char*> fields);
// A library file's rendition as the local path of a regular file.
common::Expected<std::string, lib::FileCommandError> resolve_local_file(CommandParts& app,
                                                                        const std::string& file_id,
                                                                        const std::string& name);
// An absolute path as a file URL, each segment percent-encoded.
common::Result<std::string> file_url(const std::filesystem::path& path);

// Opens a URL or a path with the system's default handler.
common::Status open_with_system_handler(const CommandParts& app, std::string_view target);

// The thread id forms the assistant link accepts, as the 36-character
// lower-case form; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// The frame of the main window on a monitor: size and top-left corner in
// logical pixels, centred, never larger than the monitor.
struct FrameGeometry {
  double width = 0, height = 0, left = 0, top = 0;
};
FrameGeometry centred_frame(double target_width, double target_height,
                            const platform::shell::Monitor& monitor);

// Whether a ChatGPT sign-in address may be opened: https, the sign-in host,
// no port written, no user information.
bool acceptable_sign_in_url(std::string_view url, std::string_view host);

}  // namespace rovuvirod::desktop::commands
