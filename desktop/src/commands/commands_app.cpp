// Quitting, the session, preferences, log tailing, start-up timings, the
// small application commands, the main window's frame, the assistant links,
// the updater's restart and toast, the uninstall and the firewall rule.
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app_configuration.h"
#include "command_args.h"
#include "commands/commands_bodies.h"
#include "controller_manager/commands.h"
#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "ipc.h"
#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "lib/log_tail.h"
#include "lib/startup_timings.h"
#include "lib/system_opener.h"
#include "lifecycle/app_menu.h"
#include "lifecycle/peer_firewall.h"
#include "preferences.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/commands.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/media.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/desktop/uninstall.h"
#include "rovuvirod/desktop/updater.h"
#include "session/session_app.h"

namespace rovuvirod::desktop {

// The array is indexed by the enum's value, so its entries must stand in the order of
// UninstallStep, and a new step needs its name added at the same place. The words go to the page
// as they are.
std::string_view serialize_step(UninstallStep step) {
  static constexpr std::string_view kSteps[] = {"teams",      "firewall", "shares", "background",
                                                "loginItems", "keychain", "files",  "finishing"};
  return kSteps[std::size_t(step)];
}

}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::commands {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::fail;
using Json = nlohmann::ordered_json;

constexpr std::string_view kIpcTarget = "rovuvirod_desktop_lib::ipc";
constexpr std::string_view kMcpTarget = "rovuvirod_desktop_lib::mcp_setup";
constexpr std::string_view kNull = "null";

Answer null_answer() {
  return std::string(kNull);
}

// For commands without arguments of their own: the payload still has to parse, so a malformed call
// is refused before the null answer.
Answer args_only(const InvokeCall& call) {
  ROVU_TRY(Arguments::parse(call.command, call.payload));
  return null_answer();
}

// An internal error, unlike the unavailable one from reject: it reports that a part of the
// application was not set up.
std::unexpected<common::Error> state_missing(std::string_view field, std::string_view command) {
  return fail(ErrorKind::internal,
              fmt::format("state not managed for field `{}` on command `{}`", field, command));
}

// The plain refusal of this file. The text reaches the page as the error's message, so it is
// worded for display.
std::unexpected<common::Error> reject(std::string text) {
  return fail(ErrorKind::unavailable, std::move(text));
}

// --- Preference files ------------------------------------------------------------------

bool update_automatically_enabled(const CommandParts& app) {
  return preferences::update_automatically(app.context.folders.config);
}

bool start_at_login_enabled(const CommandParts& app) {
  return start_at_login_on(app.login_entry);
}

// Only raises a signal; the menu is rebuilt by whoever waits on it, so callers must have stored
// the new setting first.
void refresh_tray_menu(CommandParts& app) {
  app.state.menu_changed.raise();
}

// Asks the tray what is held now and not the preference file, so the answer reflects the effect
// and not the wish. Without a tray it is false.
bool keep_awake_active(CommandParts& app) {
  return app.tray && app.tray->keep_awake_held();
}

// --- Opening links ------------------------------------------------------------------------

constexpr std::string_view kClaudeHost = "claude.ai";
constexpr std::string_view kPromptProcedure = "mcp.assemblyRunPrompt";

// Stands in when the controller cannot supply its prompt; see mcp_open_claude_run.
const std::string_view kBuiltInPrompt =
    "Create a rovuvirod of the newest project using the Rovuvirod tools: the synced,\n"
    "organized starting point I will cut from, not a finished edit. If they aren't\n"
    "available, stop and tell me to connect Claude in Rovuvirod's Settings.\n\n"
    "Follow the guide those tools provide. Once the cut is committed, show it here,\n"
    "then tell me what went in, what you left out, and any sync you could not settle.";

// Fetches the run prompt with a GET request whose input is JSON in the query. A project id of p1
// gives input=%7B%22projectId%22%3A%22p1%22%7D. An unreachable controller, a status outside 200 to
// 299 and a reply without a text prompt all come back as errors, which the caller treats alike.
common::Result<std::string> assembly_prompt(CommandParts& app, const std::string& project_id) {
  std::shared_ptr<ControllerClient> client = ROVU_TRY(app.controller.client());
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = fmt::format(
      "{}?input={}", kPromptProcedure,
      common::percent_encode(Json{{"projectId", project_id}}.dump(), common::PercentSafeSet::unreserved()));
  const ControllerResponse reply = ROVU_TRY(client->send(request));
  if (reply.status < 200 || reply.status > 299)
    return fail(ErrorKind::unavailable, fmt::format("{}: HTTP {}", kPromptProcedure, reply.status));
  const nlohmann::json json = ROVU_TRY(parse_controller_answer(reply.body));
  const nlohmann::json data = ROVU_TRY(trpc_result_data(json));
  if (!data.is_object() || !data.contains("prompt") || !data["prompt"].is_string())
    return fail(ErrorKind::unavailable, fmt::format("{}: no prompt payload", kPromptProcedure));
  return data["prompt"].get<std::string>();
}

// Form encoding of a query value: spaces as "+".
std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The character functions need a non-negative value, and a plain char may be negative for
    // bytes above 127. Such bytes are encoded one at a time: "a b&c" becomes a+b%26c, and é in
    // UTF-8 becomes %C3%A9.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The cancelled case leaves the switch for the return at the end, so the compiler can still warn
// when a kind is added without a case.
std::string_view uninstall_status(UninstallOutcome::Kind kind) {
  switch (kind) {
    case UninstallOutcome::Kind::failed:
      return "failed";
    case UninstallOutcome::Kind::done:
      return "done";
    case UninstallOutcome::Kind::cancelled:
      break;
  }
  return "cancelled";
}

}  // namespace

// The one way the commands here open a file or a link. The target is passed on unchanged, so
// callers must check or encode it first.
common::Status open_with_system_handler(const CommandParts& app, std::string_view target) {
  return app.opener.open(target);
}

// --- Quitting -------------------------------------------------------------------------------

Answer app_quit(CommandParts& app, const InvokeCall&) {
  // Asks the shell to exit with code 0. The table also uses this body for login_quit.
  app.context.shell.request_exit(0);
  return null_answer();
}

// --- Session --------------------------------------------------------------------------------

Answer session_get(CommandParts& app, const InvokeCall& call) {
  if (!app.sign_in) return state_missing("manager", call.command);
  return app.sign_in->refresh_status("session_get");
}

// The arguments are parsed before the manager is looked for, so a malformed call is reported as
// such even when there is no session manager. The reason passed along tells a forced refresh from
// an ordinary check before use.
Answer session_access_token(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  if (!app.sign_in) return state_missing("manager", call.command);
  const bool force = ROVU_TRY(args.boolean("forceRefresh"));
  auto token = app.sign_in->access_token(force, force ? "force_refresh" : "before_use");
  if (!token) return reject(std::move(token.error().message));
  Json answer;
  answer["accessToken"] = token->access_token;
  answer["sessionAgeBucket"] = token->session_age_bucket;
  // Taken from what happened and not from what was asked: a call without forceRefresh can still
  // answer "refreshed" when the token had to be renewed.
  answer["source"] = token->refreshed ? "refreshed" : "cached";
  return answer.dump();
}

Answer session_sign_out(CommandParts& app, const InvokeCall& call) {
  if (!app.sign_in) return state_missing("manager", call.command);
  // The sense is reversed compared with the status results elsewhere: a value here is the text of
  // a failure, and an empty result means that the sign-out worked.
  if (auto failed = app.sign_in->sign_out()) return reject(std::move(*failed));
  return null_answer();
}

// Runs the browser sign-in on its own thread and passes the outcome back through a promise. A
// missing signUp counts as false, so the plain sign-in is the default. The answer is given only
// when the flow has ended.
Answer session_sign_in(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const bool sign_up = ROVU_TRY(args.optional_boolean("signUp")).value_or(false);
  if (!app.sign_in) return reject("session manager missing");
  // The flow waits in the browser for minutes: a thread of its own, not a
  // worker of the runtime.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto result = done->get_future();
  // The manager is captured by value, so the thread does not depend on the application's parts for
  // it. An exception that left the thread's function would end the process, and the waiting
  // command would get no result, so it is turned into a failed status.
  auto started = app.context.spawn_thread("sign-in", [sign_in = app.sign_in, sign_up, done] {
    try {
      done->set_value(sign_in->interactive_sign_in(sign_up));
    } catch (const std::exception& e) {
      done->set_value(reject(fmt::format("sign-in: {}", e.what())));
    }
  });
  // This return has to come before the wait. The local pointer keeps the promise alive, so with no
  // thread to set it, get would block without end.
  if (!started) return reject(fmt::format("sign-in: {}", started.error().message));
  auto outcome = result.get();
  if (!outcome) return reject(std::move(outcome.error().message));
  return null_answer();
}

// The whole call is passed on, so the session side parses the arguments itself.
Answer session_set_organization(CommandParts& app, const InvokeCall& call) {
  if (!app.sign_in) return reject(fmt::format("{} is not available in this build", call.command));
  return app.sign_in->set_organization(call);
}

// --- Preferences ----------------------------------------------------------------------------

Answer prefs_get_keep_awake(CommandParts& app, const InvokeCall&) {
  return keep_awake_active(app) ? std::string("true") : std::string("false");
}

// Applies the setting first and stores it only once the tray confirms it, so the file does not
// record a state that was not reached. A call that asks for the current state returns early and
// neither writes nor refreshes the menu.
Answer prefs_set_keep_awake(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const bool enabled = ROVU_TRY(args.boolean("enabled"));
  if (keep_awake_active(app) == enabled) return null_answer();
  if (app.tray) {
    if (enabled)
      app.tray->set_keep_awake();
    else
      app.tray->release_keep_awake();
  }
  // The tray is asked again instead of trusting the request. This also covers a missing tray:
  // switching on is refused here, while switching off has already returned above, because nothing
  // was held.
  if (keep_awake_active(app) != enabled) return reject("keep-awake could not be updated");
  preferences::save(app.context.folders.config, "keep-awake", enabled);
  refresh_tray_menu(app);
  return null_answer();
}

Answer prefs_get_start_at_login(CommandParts& app, const InvokeCall&) {
  return start_at_login_enabled(app) ? std::string("true") : std::string("false");
}

// Touches the login entry only when the wanted state differs from the current one. If the change
// fails, the error is returned before the menu is refreshed.
Answer prefs_set_start_at_login(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const bool enabled = ROVU_TRY(args.boolean("enabled"));
  if (enabled != start_at_login_enabled(app)) {
    // Has to precede the call below, which dereferences the entry. The message names the action
    // that was attempted, "write" for switching on and "remove" for switching off.
    if (!app.login_entry)
      return reject(fmt::format("{} login entry: not available in this build", enabled ? "write" : "remove"));
    ROVU_TRY(app.login_entry->set_start_at_login(enabled));
  }
  // Runs even when nothing had to change, so a menu that still shows an older state is brought
  // into line.
  refresh_tray_menu(app);
  return null_answer();
}

Answer prefs_get_update_automatically(CommandParts& app, const InvokeCall&) {
  return update_automatically_enabled(app) ? std::string("true") : std::string("false");
}

// Saves on each call without comparing first. There is no running state to apply; the value counts
// when update_automatically_enabled next reads the file.
Answer prefs_set_update_automatically(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const bool enabled = ROVU_TRY(args.boolean("enabled"));
  preferences::save(app.context.folders.config, "update-automatically", enabled);
  refresh_tray_menu(app);
  return null_answer();
}

// Answers a constant: no login entry or system setting is looked at.
Answer prefs_start_at_login_needs_approval(CommandParts&, const InvokeCall&) {
  return std::string("false");
}

// --- Logs -------------------------------------------------------------------------------------

Answer tail_log_file(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string name = ROVU_TRY(args.text("name"));
  const std::string text = ROVU_TRY(lib::tail_log_file(app.context.folders.logs, name));
  // Written as a JSON string, so quotes and line breaks in the log are escaped. This form of dump
  // throws on bytes that are not valid UTF-8, so the tail must already be valid text.
  return Json(text).dump();
}

// The incremental form of tail_log_file. The identity and end offset in the answer have the same
// form as the two optional arguments, so a page can hand them back with its next call. Without
// them the call starts afresh.
Answer tail_log_file_cursor(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string name = ROVU_TRY(args.text("name"));
  const auto identity = ROVU_TRY(args.optional_text("sinceIdentity"));
  const auto offset = ROVU_TRY(args.optional_unsigned("sinceOffset"));
  const lib::LogCursor cursor =
      ROVU_TRY(lib::tail_log_file_cursor(app.context.folders.logs, name, identity, offset));
  Json answer;
  answer["text"] = cursor.text;
  answer["identity"] = cursor.identity;
  answer["endOffset"] = cursor.end_offset;
  // Tells the page whether the text follows on from what it already has, or whether it must drop
  // that and begin again.
  answer["reset"] = cursor.reset;
  return answer.dump();
}

// --- Start-up timings ---------------------------------------------------------------------------

Answer startup_timings(CommandParts& app, const InvokeCall&) {
  if (const auto ms = app.state.timings.mark_request())
    ROVU_LOG_INFO(kLogTarget, fmt::format("[startup_timing] telemetry_requested_ms={}", *ms));
  const auto marks = app.state.timings.snapshot();
  Json answer;
  // Stays 0 when no start was recorded, and a wall clock set before 1970 is raised to 0 as well,
  // so the page does not see a negative time.
  int64_t epoch_ms = 0;
  if (const auto& start = app.state.timings.start())
    epoch_ms = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(start->wall.time_since_epoch()).count());
  answer["t0EpochMs"] = epoch_ms;
  Json phases = Json::object();
  // Each phase appears in the answer. One that has not been reached is null and not left out, so
  // the page can tell "not yet" from an unknown name.
  for (std::size_t i = 0; i < lib::kPhaseCount; ++i) {
    const std::string field(lib::phase_field(lib::Phase(i)));
    phases[field] = marks[i] ? Json(*marks[i]) : Json(nullptr);
  }
  answer["phases"] = std::move(phases);
  const auto boot_id = app.state.controller_boot_id.get();
  answer["bootId"] = boot_id ? Json(*boot_id) : Json(nullptr);
  answer["agentWasRunning"] = nullptr;
  answer["needsRefresh"] = nullptr;
  answer["appVersion"] = BuildSettings::from_build().build_identifier;
  return answer.dump();
}

// --- Small application commands -------------------------------------------------------------------

Answer app_about_drawn(CommandParts& app, const InvokeCall& call) {
  app_menu::app_about_drawn(app.context, call.window);
  return null_answer();
}

// Runs as a task and not on the event loop, and has to stay so: waiting on the main thread for a
// task posted to the main thread would block both.
Answer app_about_show(CommandParts& app, const InvokeCall&) {
  // The window is built on the main thread; the answer waits for it.
  auto shown = std::make_shared<std::promise<void>>();
  auto done = shown->get_future();
  if (auto posted = app.context.shell.post_main([&app, shown] {
        app_menu::app_about_show(app.context);
        shown->set_value();
      });
      !posted)
    return std::unexpected(posted.error());
  try {
    done.get();
  } catch (const std::future_error&) {  // the shell dropped the task while stopping
    return reject("the About window could not be shown");
  }
  return null_answer();
}

Answer open_acknowledgements(CommandParts& app, const InvokeCall&) {
  auto found = app.opener.resource_dir();
  if (!found) return reject(fmt::format("resource dir: {}", found.error().message));
  const fs::path dir = *found;
  const fs::path file = dir / "Acknowledgements.txt";
  // With an error code the check does not throw. A file whose state cannot be read counts as
  // missing, and the message gives the full path that was tried.
  std::error_code ec;
  if (!fs::exists(file, ec)) return reject(fmt::format("acknowledgements missing: {}", file.string()));
  ROVU_TRY(open_with_system_handler(app, file.string()));
  return null_answer();
}

Answer deep_link_take_pending(CommandParts& app, const InvokeCall&) {
  std::optional<std::string> link = app.links.take_pending_link();
  // The link is returned as it stands, without the JSON encoding that other texts get here, so it
  // has to be stored as JSON already. No pending link answers null.
  return link ? std::move(*link) : null_answer();
}

Answer device_name_default(CommandParts&, const InvokeCall&) {
  return Json(auth::default_device_name()).dump();
}

Answer notify_user(CommandParts&, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  ROVU_TRY(args.text("title"));
  ROVU_TRY(args.text("body"));
  return null_answer();
}

Answer support_chat_offered(CommandParts&, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  ROVU_TRY(args.boolean("offered"));
  return null_answer();
}

Answer support_chat_take_pending(CommandParts& app, const InvokeCall&) {
  // Reads and clears the flag in one step, so when two requests arrive together only one of them
  // is told true.
  return app.state.flags.support_chat_pending.exchange(false) ? std::string("true") : std::string("false");
}

Answer background_indexing_open_settings(CommandParts&, const InvokeCall& call) {
  return args_only(call);
}

// --- Main window frame ------------------------------------------------------------------------------

FrameGeometry centred_frame(double target_width, double target_height, const platform::shell::Monitor& m) {
  // A scale of zero or less would make the divisions below meaningless, so it counts as 1.
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const double w = m.width / s, h = m.height / s;
  FrameGeometry g;
  // Never larger than the monitor: at 1280 by 720 and scale 1.25 the logical height is 576, so a
  // target of 680 is cut to 576 and top comes out as 0.
  g.width = std::floor(std::min(target_width, w));
  g.height = std::floor(std::min(target_height, h));
  g.left = std::floor((w - g.width) * 0.5 + m.x / s);
  g.top = std::floor((h - g.height) * 0.5 + m.y / s);
  return g;
}

// Switches the main window between the small onboarding frame and the size from the configuration.
// It moves the window only when the recorded frame differs from the wanted one, so a repeated call
// does not undo a size the user has chosen since.
Answer main_window_frame(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const bool onboarding = ROVU_TRY(args.enumeration("frame", {"onboarding", "default"})) == "onboarding";
  if (call.window != lib::kMainLabel) return reject("only the main window has these frames");
  if (app.state.flags.main_window_compact.load() == onboarding) return null_answer();
  const platform::shell::WindowStatus status = ROVU_TRY(app.context.shell.window_status(call.window));
  // A full-screen window is left alone, and the recorded frame is left as it was too, so a later
  // call can still make the change.
  if (status.fullscreen) return null_answer();
  double target_w = 960, target_h = 680;
  if (!onboarding) {
    const auto* main = app.context.configuration.config.find_window(lib::kMainLabel);
    if (!main) return reject("main window missing from the config");
    target_w = main->width;
    target_h = main->height;
  }
  // The monitor that holds the window's top-left corner, else the primary one.
  std::optional<platform::shell::Monitor> monitor;
  for (const auto& m : app.context.shell.monitors()) {
    const auto x = status.outer_position.x, y = status.outer_position.y;
    // The far edges are excluded, so a window at x 1920 belongs to the monitor that begins there
    // and not to the one covering 0 to 1919. The size is widened to a signed 64-bit value so that
    // monitors with negative coordinates compare correctly.
    if (x >= m.x && y >= m.y && x < m.x + int64_t(m.width) && y < m.y + int64_t(m.height)) {
      monitor = m;
      break;
    }
  }
  if (!monitor) monitor = app.context.shell.primary_monitor();
  // Reached when no monitor holds the corner, as with a window dragged past the top edge, and
  // there is no primary monitor either. Nothing has been changed yet.
  if (!monitor) return reject("no monitor");
  const FrameGeometry g = centred_frame(target_w, target_h, *monitor);
  // The maximised state is ended before the size and position are set, so that they apply to an
  // ordinary window.
  if (status.maximized) ROVU_TRY(app.context.shell.set_maximized(call.window, false));
  ROVU_TRY(app.context.shell.set_size(call.window, {g.width, g.height}));
  ROVU_TRY(app.context.shell.set_position(call.window, {g.left, g.top}));
  // Recorded last: if one of the steps above fails, the old value stays and the next call tries
  // again.
  app.state.flags.main_window_compact = onboarding;
  return null_answer();
}

// --- Assistant links ------------------------------------------------------------------------------------

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view body = text;
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return std::nullopt;
    body = text.substr(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    body = text.substr(1, 36);
  }
  std::string hex;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Checks both ways at once: a dash must stand at these four places and nowhere else. That
      // leaves exactly 32 characters for the loop below.
      if (dash != (body[i] == '-')) return std::nullopt;
      if (!dash) hex += body[i];
    }
  } else if (body.size() == 32 && text.size() == 32) {
    hex = body;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    // The digits are checked only here, for all forms together, so a letter such as g passes the
    // layout checks and fails at this point.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // These places count digits without dashes, which is why they differ from 8, 13, 18 and 23
    // above.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

Answer chatgpt_open_thread(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string thread = ROVU_TRY(args.text("threadId"));
  // Only the canonical form goes into the link, so it can hold nothing but hexadecimal digits and
  // dashes, and the page's text cannot add a path or a query.
  const auto uuid = canonical_uuid(thread);
  if (!uuid) return reject("ChatGPT chat is unavailable");
  if (auto opened = open_with_system_handler(app, fmt::format("codex://threads/{}", *uuid)); !opened) {
    // The cause goes to the log, while the page gets a fixed sentence that it can show.
    ROVU_LOG_WARN(kMcpTarget, fmt::format("[chatgpt_open_thread] open failed: {}", opened.error().message));
    return reject("ChatGPT chat could not be opened");
  }
  return null_answer();
}

Answer mcp_open_claude_run(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string project = ROVU_TRY(args.text("projectId"));
  std::string prompt;
  // A failed fetch does not stop the command: it is logged and the built-in prompt is used, so the
  // page sees an error only for bad arguments or when the link cannot be opened.
  if (auto fetched = assembly_prompt(app, project)) {
    prompt = std::move(*fetched);
  } else {
    ROVU_LOG_WARN(kMcpTarget, fmt::format("[mcp_run] run prompt unavailable: {}", fetched.error().message));
    prompt = kBuiltInPrompt;
  }
  // The prompt holds spaces, line breaks and punctuation, so it is form encoded to stay a single
  // query value.
  ROVU_TRY(
      open_with_system_handler(app, fmt::format("claude://{}/new?q={}", kClaudeHost, form_encode(prompt))));
  return null_answer();
}

// Accepts a link only if it is https, names exactly the given host and carries no port, user name
// or password. The parsed URL is checked first and then the text as written, because parsing can
// hide parts of it.
bool acceptable_sign_in_url(std::string_view text, std::string_view host) {
  auto url = common::parse_url(text);
  if (!url || url->scheme != "https" || url->host != host || url->port || !url->username.empty() ||
      !url->password.empty())
    return false;
  // The parsed form drops a default port; the written authority must not have one.
  const auto start = text.find("//");
  if (start == std::string_view::npos) return false;
  // The authority runs from after the slashes to the first delimiter. A backslash counts as one,
  // since URL parsers read it as a slash in https links. With no delimiter the search gives npos,
  // and substr cuts the oversized length at the end of the text.
  const std::string_view authority =
      text.substr(start + 2, text.find_first_of("/?#\\", start + 2) - start - 2);
  // Catches what the parsed form no longer shows: with :443 written after the host the port is
  // dropped in parsing, but the colon is still found here. An at sign with an empty user name is
  // caught in the same way.
  return authority.find_first_of(":@") == std::string_view::npos;
}

// Asks the controller for a sign-in link, checks it and opens it in the system's handler. Each
// failure gives the page the same sentence; the stage that failed is told apart only in the log.
Answer chatgpt_open_sign_in(CommandParts& app, const InvokeCall&) {
  auto failed = [] { return reject("ChatGPT sign-in is unavailable"); };
  // A lambda of its own so that ROVU_TRY can leave it with an error, which is then logged in one
  // place instead of going to the page.
  auto call_controller = [&app]() -> common::Result<nlohmann::json> {
    std::shared_ptr<ControllerClient> client = ROVU_TRY(app.controller.client());
    ControllerRequest request;
    request.method = ControllerRequest::Method::post;
    request.procedure = "chatgpt.connect";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeout = std::chrono::seconds(20);
    const ControllerResponse reply = ROVU_TRY(client->send(request));
    if (reply.status < 200 || reply.status > 299)
      return fail(ErrorKind::unavailable, fmt::format("chatgpt.connect: HTTP {}", reply.status));
    return parse_controller_answer(reply.body);
  };
  auto reply = call_controller();
  if (!reply) {
    ROVU_LOG_WARN(kMcpTarget, fmt::format("[chatgpt] sign-in request failed: {}", reply.error().message));
    return failed();
  }
  auto data = trpc_result_data(*reply);
  // The order matters: the key is looked up only in an object and read only once it is known to
  // exist, since reading a missing key from a mutable JSON object would insert it. The link is
  // judged last, when it is known to be text.
  if (!data || !data->is_object() || !data->contains("authorizeUrl") ||
      !(*data)["authorizeUrl"].is_string() ||
      !acceptable_sign_in_url((*data)["authorizeUrl"].get<std::string>(),
                              BuildSettings::from_build().chatgpt_sign_in_host)) {
    // The rejected reply is not written to the log, only the fact that it was turned down.
    ROVU_LOG_WARN(kMcpTarget, "[chatgpt] sign-in response rejected");
    return failed();
  }
  if (!open_with_system_handler(app, (*data)["authorizeUrl"].get<std::string>())) {
    ROVU_LOG_WARN(kMcpTarget, "[chatgpt] sign-in page failed to open");
    return failed();
  }
  return null_answer();
}

// --- Updater ------------------------------------------------------------------------------------------

Answer updater_toast_dismissed(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string version = ROVU_TRY(args.text("version"));
  // A missing updater and a version whose prompt is no longer shown get the same answer, so
  // dismissing an outdated toast is an error and has no other effect.
  if (!app.updater || !app.updater->dismiss_toast(version))
    return reject("toast prompt not active for that version");
  return null_answer();
}

// A null answer means that the restart thread has started; the restart itself can still be held up
// by the page's answer to the close request. The parts are captured by reference and must outlive
// that thread.
Answer updater_restart(CommandParts& app, const InvokeCall&) {
  if (!app.updater || !app.updater->ready_to_restart()) return reject("update is not ready to restart");
  // It waits for the page's answer to a close request, which comes through
  // the event loop this command runs on.
  if (auto started = app.context.spawn_thread("updater-restart", [&app] { app.exit.restart_for_update(); });
      !started) {
    ROVU_LOG_ERROR(kLogTarget, fmt::format("updater: restart thread: {}", started.error().message));
    return reject(fmt::format("updater: restart thread: {}", started.error().message));
  }
  return null_answer();
}

// The updater's own commands; without an updater they are not in this build.
Answer updater_startup_check(CommandParts& app, const InvokeCall& call) {
  if (!app.updater) return reject(fmt::format("{} is not available in this build", call.command));
  return app.updater->startup_check();
}

Answer app_check_for_updates(CommandParts& app, const InvokeCall& call) {
  if (!app.updater) return reject(fmt::format("{} is not available in this build", call.command));
  return app.updater->check_for_updates();
}

// Looks for the updater before it parses, so without one the answer is the same whatever the
// arguments are. The version names the update whose toast the page acted on.
Answer updater_install_toast(CommandParts& app, const InvokeCall& call) {
  if (!app.updater) return reject(fmt::format("{} is not available in this build", call.command));
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string version = ROVU_TRY(args.text("version"));
  return app.updater->install_toast(version);
}

// --- Uninstall and firewall --------------------------------------------------------------------------------

Answer uninstall(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const uint64_t channel = ROVU_TRY(args.channel("onProgress"));
  // Sets the mark and tests its old value in one step, so of two calls at once only one goes on
  // and the other is told cancelled. The arguments are read before this, so a malformed call
  // cannot leave the mark set.
  if (app.state.flags.uninstall_running.exchange(true)) return std::string(R"({"status":"cancelled"})");
  UninstallOutcome outcome;

  const std::string event = fmt::format("{}{}", kChannelPrefix, channel);
  const std::string window = call.window;
  // Holds references to locals of this function, so it may be used only while
  // confirm_and_uninstall runs and must not be kept. A progress event that cannot be sent is
  // dropped, so a closed window does not stop the run.
  auto progress = [&app, &event, &window](UninstallStep step) {
    Json message;
    message["step"] = serialize_step(step);
    (void)app.context.shell.emit_to(window, event, message.dump());
  };
  if (!app.uninstall) {
    outcome = {UninstallOutcome::Kind::failed, UninstallStep::teams,
               "uninstall is not available in this build"};
  } else {
    try {
      outcome = app.uninstall->confirm_and_uninstall(progress);
    } catch (const std::exception& e) {
      // Catching here makes sure that the mark is cleared below and that the page gets an answer.
      // The step is given as teams whichever step threw, because the exception does not say; the
      // message carries the cause.
      outcome = {UninstallOutcome::Kind::failed, UninstallStep::teams, e.what()};
    }
  }
  // After a finished run the mark stays: no second uninstall while the
  // finishing work runs.
  if (outcome.kind != UninstallOutcome::Kind::done) app.state.flags.uninstall_running = false;
  Json answer;
  answer["status"] = uninstall_status(outcome.kind);
  // Step and message are added only to a failed answer; done and cancelled consist of the status
  // alone.
  if (outcome.kind == UninstallOutcome::Kind::failed) {
    answer["step"] = serialize_step(outcome.step);
    answer["message"] = outcome.message;
  }
  return answer.dump();
}

// Asks for the firewall rule on behalf of the calling window. A missing firewall part and a thrown
// exception both become a failed outcome, so the page reads every result from the state field and
// not from a command error.
Answer peer_firewall_allow(CommandParts& app, const InvokeCall& call) {
  FirewallOutcome outcome;
  if (!app.firewall) {
    outcome = {FirewallOutcome::State::failed,
               fmt::format("Rovuvirod could not ask {} for permission (not available in this build).",
                           peer_firewall::kSystemName)};
  } else {
    try {
      outcome = app.firewall->allow_peers(call.window);
    } catch (const std::exception& e) {
      outcome = {FirewallOutcome::State::failed,
                 fmt::format("Rovuvirod could not ask {} for permission ({}).", peer_firewall::kSystemName,
                             e.what())};
    }
  }
  Json answer;
  switch (outcome.state) {
    case FirewallOutcome::State::allowed:
      answer["state"] = "allowed";
      break;
    case FirewallOutcome::State::declined:
      answer["state"] = "declined";
      break;
    case FirewallOutcome::State::failed:
      answer["state"] = "failed";
      // Only a failure has a detail: a refusal answers {"state":"declined"} and nothing more.
      answer["detail"] = outcome.detail;
      break;
  }
  return answer.dump();
}

}  // namespace rovuvirod::desktop::commands
