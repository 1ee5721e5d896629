/*
 * Answers the page's calls by looking the command name up in one constant table and running the
 * body found there. Control enters through the Commands methods at the end: judge asks the command
 * authority, dispatch finds the entry and either runs it at once or hands it to the application's
 * runtime. Dispatch does not consult the authority itself, so a call has to be judged before it is
 * dispatched. Bodies share the CommandParts they are given and answer with JSON text or an error.
 * The relay bodies also check the page's origin, because they reach the controller over its
 * transport.
 */
#include "commands/commands.h"

#include <fmt/format.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "app_configuration.h"
#include "asset_table.h"
#include "command_args.h"
#include "commands/commands_bodies.h"
#include "controller_manager/commands.h"
#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "exit/main_window_close_guard.h"
#include "ipc.h"
#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "lib/save_files.h"
#include "protocol.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"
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

namespace rovuvirod::desktop::commands {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;
using platform::shell::InvokeCall;

constexpr std::string_view kPageLoadTarget = "rovuvirod_desktop_lib::main_window";
constexpr std::string_view kIpcTarget = "rovuvirod_desktop_lib::ipc";
// Upper bound of 1,048,576 bytes on the payload that save_copy will parse.
constexpr std::size_t kMaxArguments = 1 << 20;

// Turns a bare status into a command's answer: the error is passed on, and success becomes the
// JSON text null, since an answer has to be JSON even when there is nothing to say.
platform::shell::InvokeAnswer done(const common::Status& s) {
  if (!s) return std::unexpected(s.error());
  return std::string("null");
}

// The window label comes from the call and not from the payload, so a page can speak only for its
// own window. The other close commands below do the same.
common::Result<std::string> close_handler_ready(CommandParts& app, const InvokeCall& call) {
  return done(app.close_requests.close_handler_ready(call.window));
}

common::Result<std::string> close_handler_gone(CommandParts& app, const InvokeCall& call) {
  return done(app.close_requests.close_handler_gone(call.window));
}

common::Result<std::string> close_request_ack(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  return done(app.close_requests.close_request_ack(call.window, ROVU_TRY(args.text("requestId"))));
}

// Both arguments are read before the decision is passed on, so a call with a missing or mistyped
// field leaves the close request as it was.
common::Result<std::string> close_decision(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string id = ROVU_TRY(args.text("requestId"));
  return done(app.close_requests.close_decision(call.window, id, ROVU_TRY(args.boolean("proceed"))));
}

common::Result<std::string> close_guard(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  // Any word outside this list is an argument error here, so the exit code only ever receives one
  // of the four.
  const std::string guard = ROVU_TRY(args.enumeration("guard", {"off", "block", "skip", "close"}));
  return done(app.exit.close_guard(call.window, guard));
}

// Only records the claim; nothing is done to the open window here, and claiming again changes
// nothing.
common::Result<std::string> windows_chrome_claim(CommandParts& app, const InvokeCall&) {
  // The page draws its own window chrome from its next load on.
  app.state.flags.chrome_claimed = true;
  return std::string("null");
}

// Answers a JSON string, hence the inner quotes. A missing manager is reported as Failed, the same
// as a controller that failed to start, so the page cannot tell the two apart from this answer;
// controller_boot_status carries the detail.
common::Result<std::string> controller_status(CommandParts& app) {
  const auto managed = app.controller_host.managed();
  if (!managed) return std::string("\"Failed\"");
  // The mutex guards the manager pointer, which can be empty even when the managed state exists.
  // It is held to the end because the readiness is read through that pointer.
  std::lock_guard lock(managed->mutex);
  if (!managed->manager) return std::string("\"Failed\"");
  switch (managed->manager->readiness()->get().state) {
    case ControllerReadiness::State::booting:
      return std::string("\"Booting\"");
    case ControllerReadiness::State::serving:
      return std::string("\"Ready\"");
    case ControllerReadiness::State::failed:
      break;
  }
  return std::string("\"Failed\"");
}

common::Result<std::string> controller_boot_status(CommandParts& app) {
  const auto managed = app.controller_host.managed();
  // The slot is shared, so it stays alive after the lock is released even if the manager is
  // replaced. The snapshot and the JSON are then made without holding the manager's mutex.
  std::shared_ptr<BootStatusSlot> slot;
  if (managed) {
    std::lock_guard lock(managed->mutex);
    if (managed->manager) slot = managed->manager->boot_status();
  }
  // Without a manager the answer is a default-constructed status, so the page gets the same JSON
  // shape in both cases.
  return boot_status_json(slot ? slot->snapshot() : ControllerBootStatus{});
}

// Starts the controller again in two locked stages. The first only fetches the boot status slot;
// the new booting status is then sent with the mutex free, and the second stage takes the mutex
// again to reset the readiness and start. A null answer means that start accepted the request, not
// that the controller is serving yet.
common::Result<std::string> controller_retry_start(CommandParts& app) {
  const auto managed = app.controller_host.managed();
  if (!managed) return fail(ErrorKind::unavailable, "controller manager unavailable");
  std::shared_ptr<BootStatusSlot> slot;
  {
    std::lock_guard lock(managed->mutex);
    if (!managed->manager) return fail(ErrorKind::unavailable, "controller manager unavailable");
    slot = managed->manager->boot_status();
  }
  // Builds on the current snapshot, so the fields other than the state and the failure detail keep
  // their values. The old detail must go, or the page would show the last failure beside a booting
  // state.
  ControllerBootStatus booting = slot->snapshot();
  booting.state = ControllerBootStatus::State::booting;
  booting.failure_detail.reset();
  app.controller_host.emit_boot_status(*slot, std::move(booting));
  std::lock_guard lock(managed->mutex);
  // The mutex was free while the status was sent, so the manager may have gone in the meantime and
  // has to be checked a second time before it is used.
  if (!managed->manager) return fail(ErrorKind::unavailable, "controller manager unavailable");
  ControllerManager& manager = *managed->manager;
  // Only a failed readiness goes back to booting. One that is already booting or serving is left
  // alone, so that a retry does not take a serving controller back to booting for whoever reads
  // the readiness.
  if (manager.readiness()->get().state == ControllerReadiness::State::failed)
    manager.readiness()->publish({ControllerReadiness::State::booting, {}});
  // The booting status has already been sent, so a failed start has to publish the failure as
  // well; without it the page would keep waiting on a boot that is not happening. The same text
  // goes into the status and into the command's error.
  if (auto started = manager.start(); !started) {
    std::string text = fmt::format("controller restart: {}", started.error().message);
    app.controller_host.publish_boot_status(*manager.readiness(), {ControllerReadiness::State::failed, text});
    return fail(ErrorKind::unavailable, std::move(text));
  }
  return std::string("null");
}

}  // namespace

common::Status relay_page_allowed(const InvokeCall& call) {
  if (!call.page_url) return {};
  const common::Url& url = *call.page_url;
  if (url.scheme == kAppScheme) return {};
  if ((url.scheme == "http" || url.scheme == "https") && (url.host == "localhost" || url.host == "127.0.0.1"))
    return {};
  return fail(ErrorKind::permission_denied,
              fmt::format("Command {} not allowed from origin {}", call.command, url.origin()));
}

namespace {

common::Result<std::string> relay_fetch(CommandParts& app, const InvokeCall& call) {
  // Comes first, so a page that may not use the relay learns nothing about its arguments or about
  // the controller's state.
  ROVU_TRY(relay_page_allowed(call));
  const ipc::TrpcFetchArgs args = ROVU_TRY(ipc::parse_trpc_fetch_args(call.command, call.payload));
  ipc::TrpcRequests* const requests = &app.trpc_requests;
  ROVU_LOG_DEBUG(kIpcTarget, fmt::format("[trpc_fetch] incoming request: {} {}", args.method, args.url));
  const auto& cell = app.controller_transport;
  // The transport cell is empty until a controller transport has been set, and the call fails here
  // instead of waiting for one.
  if (!cell) return fail(ErrorKind::unavailable, std::string(ipc::kNotWritten));
  ipc::RelayContext context;
  context.client = ROVU_TRY(ipc::build_controller_async_client(*cell));
  // The port is loaded for each request and not kept, so a request made after the port changes
  // goes to the new one.
  context.port = cell->get()->port.load();
  context.clock = &app.context.clock;
  // The shared request registry ties this call to relay_abort: trpc_fetch gets it through the
  // context, and relay_abort looks up the request id in the same object.
  context.requests = requests;
  const ipc::TrpcFetchReply reply = ROVU_TRY(ipc::trpc_fetch(context, args));
  return ipc::reply_json(reply);
}

// Answers null whatever the registry does with the id, so aborting a request that has already
// finished is not an error for the page.
common::Result<std::string> relay_abort(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const uint64_t id = ROVU_TRY(args.unsigned_integer("requestId"));
  ipc::TrpcRequests* const requests = &app.trpc_requests;
  requests->abort(id);
  return std::string("null");
}

// A FileCommandError reaches the page as the JSON text of its object.
common::Result<std::string> file_command_failure(const lib::FileCommandError& e) {
  return fail(ErrorKind::io, e.json());
}

// Writes files whose contents come in the payload itself; save_copy is the counterpart for files
// that already exist on disk. An empty list is refused before any folder is looked up.
common::Result<std::string> save_export_files(CommandParts& app, const InvokeCall& call) {
  auto files = lib::parse_export_files(call.payload);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return file_command_failure({"expected at least one file", std::nullopt, 400});
  // A folder set in the application's parts wins over the system's downloads folder.
  const auto folder = app.downloads_dir ? app.downloads_dir : lib::downloads_dir();
  auto names = lib::write_export_files(folder, *files);
  if (!names) return file_command_failure(names.error());
  return Json{{"files", *names}}.dump();
}

// Serves both save_document_revision and save_program_export and tells them apart by the command
// name, so renaming either in the table means changing the comparison here. In both cases the
// source path comes from the controller and not from the page; the page supplies only ids and, for
// an export, the wanted file name.
common::Result<std::string> save_copy(CommandParts& app, const InvokeCall& call) {
  auto json = common::parse_json_value(call.payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!json || !json->is_object())
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args for command `{}`: not a JSON object", call.command));
  auto arg = [&](const char* key, bool number) -> common::Result<Json> {
    const auto it = json->find(key);
    if (it == json->end())
      return fail(ErrorKind::invalid_argument,
                  fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                              call.command, call.command, key));
    // A number must be a non-negative integer as written: 3 passes, while -1, 3.0 and the string
    // "3" are refused.
    if (number ? !it->is_number_unsigned() : !it->is_string())
      return fail(ErrorKind::invalid_argument,
                  fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command,
                              number ? "an unsigned integer" : "a string"));
    return *it;
  };
  const bool revision = call.command == "save_document_revision";
  common::Expected<std::vector<std::string>, lib::FileCommandError> found;
  std::string wanted;
  if (revision) {
    const Json document = ROVU_TRY(arg("documentId", false));
    const Json number = ROVU_TRY(arg("revision", true));
    Json input = Json::object();
    input["documentId"] = document;
    input["revision"] = number;
    // The result is read by position in the order of the names asked for: path is element 0 and
    // filename element 1. Changing this list means changing those indexes too.
    found = controller_query_strings(app, "documents.revisionPath", input.dump(), {"path", "filename"});
    if (found) wanted = (*found)[1];
  } else {
    const Json export_id = ROVU_TRY(arg("exportId", false));
    wanted = ROVU_TRY(arg("filename", false)).get<std::string>();
    found =
        controller_query_strings(app, "program.export.path", Json{{"exportId", export_id}}.dump(), {"path"});
  }
  if (!found) return file_command_failure(found.error());
  const auto folder = app.downloads_dir ? app.downloads_dir : lib::downloads_dir();
  // The path is element 0 in both branches. The name that comes back may differ from the wanted
  // one, so the page is told the returned name.
  auto name = lib::copy_into_downloads(
      folder, wanted, (*found)[0], revision ? lib::CopyFlavour::revision : lib::CopyFlavour::program_export);
  if (!name) return file_command_failure(name.error());
  return Json(*name).dump();
}

// Opens an event stream to the controller and answers with its id while the stream runs on a
// thread of its own. Messages go to the calling window as events named after the page's channel,
// not after the id, so they can be delivered even before the page has received this answer. The id
// serves only for subscribe_close.
common::Result<std::string> subscribe(CommandParts& app, const InvokeCall& call) {
  const ipc::TrpcFetchArgs args = ROVU_TRY(ipc::parse_trpc_fetch_args(call.command, call.payload));
  const uint64_t channel =
      ROVU_TRY(ROVU_TRY(Arguments::parse(call.command, call.payload)).channel("onEvent"));
  ROVU_TRY(relay_page_allowed(call));
  ipc::TrpcSubscriptions* const subscriptions = &app.trpc_subscriptions;
  const auto& cell = app.controller_transport;
  if (!cell) return fail(ErrorKind::unavailable, std::string(ipc::kNotWritten));
  std::shared_ptr<http::AsyncClient> client = ROVU_TRY(ipc::build_controller_async_client(*cell));
  http::Request request;
  request.url = ROVU_TRY(ipc::rewrite_controller_url(args.url, cell->get()->port.load()));
  ROVU_TRY(ipc::check_method(args.method));
  request.method = args.method;
  auto headers = ROVU_TRY(ipc::header_map_from_pairs(args.headers));
  // The page's own values for these two headers are dropped before the fixed ones are added, so
  // each is sent once. The comparison is with lower-case names, so header_map_from_pairs has to
  // deliver them in lower case.
  std::erase_if(headers,
                [](const http::Header& h) { return h.name == "accept" || h.name == "cache-control"; });
  headers.push_back({"accept", "text/event-stream", false});
  headers.push_back({"cache-control", "no-cache", false});
  request.headers = std::move(headers);
  if (args.body) request.body = *args.body;

  const uint64_t id = subscriptions->next_id();
  auto abort = std::make_shared<ipc::FetchAbort>();
  // Registered before the thread starts, so that the id already leads to the abort handle once the
  // stream is running.
  subscriptions->add(id, abort);
  const std::string event = fmt::format("{}{}", kChannelPrefix, channel);
  // Everything taken from the call is copied or moved in, because the call ends long before the
  // stream does. Only app is held by reference, so it must outlive the thread. The lambda is
  // mutable so that the request can be moved out when it runs.
  auto body = [&app, client, request = std::move(request), abort, window = call.window, event]() mutable {
    // Aborts the stream when the application begins to stop; otherwise an idle stream could keep
    // its thread alive through shutdown. If the stop has already been requested, the callback runs
    // at once.
    std::stop_callback on_exit(app.context.stopping(), [abort] { abort->abort(); });
    // Reports whether the event could be sent, which lets the subscription notice that its window
    // no longer takes messages.
    const ipc::ChannelSend send = [&app, &window, &event](const std::string& message) {
      return bool(app.context.shell.emit_to(window, event, message));
    };
    ipc::run_subscription(*client, std::move(request), send, *abort);
  };
  // A stream can stay open for hours: it gets a thread of its own, not one of the runtime's.
  if (auto started = app.context.spawn_thread("trpc-subscription", std::move(body)); !started) {
    // No thread will serve this id, so its registration is taken back before the error is
    // returned.
    subscriptions->close(id);
    return std::unexpected(started.error());
  }
  return std::to_string(id);
}

common::Result<std::string> subscribe_close(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const uint64_t id = ROVU_TRY(args.unsigned_integer("id"));
  ipc::TrpcSubscriptions* const subscriptions = &app.trpc_subscriptions;
  subscriptions->close(id);
  return std::string("null");
}

}  // namespace

// A call without a page URL is judged with a null URL, so the authority has to decide that case
// itself. The refusal names only the command.
common::Status judge_call(const CommandParts& app, const InvokeCall& call) {
  const common::Url* url = call.page_url ? &*call.page_url : nullptr;
  if (app.context.configuration.authority->authorize_call(call.command, call.window, call.webview, url))
    return {};
  return fail(ErrorKind::permission_denied, not_allowed_message(call.command));
}

namespace {

// A sync body runs on the event loop and holds it up until it returns, so it must not wait for
// something that the loop itself has to deliver.
enum class Mode : uint8_t { sync, async };
using Body = common::Result<std::string> (*)(CommandParts&, const InvokeCall&);
// One row of the table. The body is a plain function pointer, so a lambda used in the table cannot
// capture anything and has to reach its state through the CommandParts argument.
struct Command {
  std::string_view name;
  Mode mode;
  Body body;
};

// Adapts a body that needs no call data to the table's signature. The function is a template
// argument, so each use is a separate function whose address fits the body field.
template <common::Result<std::string> (*F)(CommandParts&)>
common::Result<std::string> no_args(CommandParts& app, const InvokeCall&) {
  return F(app);
}

// One of the share's commands; without the share it is not in this build.
common::Result<std::string> share_command(CommandParts& app, const InvokeCall& call) {
  // Stays empty when there is no share, so absence ends in an error that names the command.
  std::optional<common::Result<std::string>> answer;
  if (app.file_streaming) answer = app.file_streaming->command(call);
  if (!answer)
    return fail(ErrorKind::unavailable, fmt::format("{} is not available in this build", call.command));
  return std::move(*answer);
}

constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;

// Every command the page can call, with where it runs. Sorted by name.
constexpr Command kCommands[] = {
    {"app_about_drawn", S, &app_about_drawn},
    {"app_about_show", A, &app_about_show},
    {"app_check_for_updates", A, &app_check_for_updates},
    {"app_quit", S, &app_quit},
    {"background_indexing_open_settings", S, &background_indexing_open_settings},
    {"background_indexing_status", A,
     [](CommandParts& a, const InvokeCall&) -> common::Result<std::string> {
       return a.controller_profiles.background_indexing_status();
     }},
    {"cancel_local_file_load", A, &cancel_local_file_load},
    {"chatgpt_open_sign_in", A, &chatgpt_open_sign_in},
    {"chatgpt_open_thread", S, &chatgpt_open_thread},
    {"close_decision", S, &close_decision},
    {"close_handler_gone", S, &close_handler_gone},
    {"close_handler_ready", S, &close_handler_ready},
    {"close_request_ack", S, &close_request_ack},
    {"cloud_token_wake", A,
     [](CommandParts& a, const InvokeCall&) -> common::Result<std::string> {
       return a.controller_profiles.cloud_token_wake();
     }},
    {"controller_boot_status", S, &no_args<&controller_boot_status>},
    {"controller_retry_start", S, &no_args<&controller_retry_start>},
    {"controller_status", S, &no_args<&controller_status>},
    {"deep_link_take_pending", S, &deep_link_take_pending},
    {"device_name_default", S, &device_name_default},
    {"editor_holds_share_item", A, &share_command},
    {"file_streaming_evict_downloads", A, &share_command},
    {"file_streaming_get_enabled", A, &share_command},
    {"file_streaming_open_root", A, &share_command},
    {"file_streaming_reveal", A, &share_command},
    {"file_streaming_set_enabled", A, &share_command},
    {"file_streaming_status", A, &share_command},
    {"local_file_size", A, &local_file_size},
    {"login_quit", S, &app_quit},
    {"main_window_close_guard", S, &close_guard},
    {"main_window_frame", S, &main_window_frame},
    {"mcp_open_claude_run", S, &mcp_open_claude_run},
    {"notify_user", S, &notify_user},
    {"open_acknowledgements", S, &open_acknowledgements},
    {"open_library_file", A, &open_library_file},
    {"open_share_item", A, &open_share_item},
    {"peer_firewall_allow", A, &peer_firewall_allow},
    {"prefs_get_keep_awake", S, &prefs_get_keep_awake},
    {"prefs_get_start_at_login", S, &prefs_get_start_at_login},
    {"prefs_get_update_automatically", S, &prefs_get_update_automatically},
    {"prefs_set_keep_awake", S, &prefs_set_keep_awake},
    {"prefs_set_start_at_login", S, &prefs_set_start_at_login},
    {"prefs_set_update_automatically", S, &prefs_set_update_automatically},
    {"prefs_start_at_login_needs_approval", S, &prefs_start_at_login_needs_approval},
    {"premiere_installations", A, &premiere_installations},
    {"previous_library_adopt", A,
     [](CommandParts& a, const InvokeCall&) { return a.controller_profiles.previous_library_adopt(); }},
    {"previous_library_decline", S,
     [](CommandParts& a, const InvokeCall&) { return a.controller_profiles.previous_library_decline(); }},
    {"previous_library_get", A,
     [](CommandParts& a, const InvokeCall&) { return a.controller_profiles.previous_library_get(); }},
    {"read_local_file_bytes", A, &read_local_file_bytes},
    {"read_local_file_range", A, &read_local_file_range},
    {"resolve_rendition_file_url", A, &resolve_rendition_file_url},
    {"rovuvirod_load_abort", A, &load_abort},
    {"save_document_revision", A, &save_copy},
    {"save_export_files", A, &save_export_files},
    {"save_program_export", A, &save_copy},
    {"session_access_token", S, &session_access_token},
    {"session_get", S, &session_get},
    {"session_set_organization", A, &session_set_organization},
    {"session_sign_in", A, &session_sign_in},
    {"session_sign_out", S, &session_sign_out},
    {"startup_timings", S, &startup_timings},
    {"support_chat_offered", S, &support_chat_offered},
    {"support_chat_take_pending", S, &support_chat_take_pending},
    {"tail_log_file", S, &tail_log_file},
    {"tail_log_file_cursor", S, &tail_log_file_cursor},
    {"trpc_abort", A, &relay_abort},
    {"trpc_fetch", A, &relay_fetch},
    {"trpc_subscribe", A, &subscribe},
    {"trpc_subscribe_close", A, &subscribe_close},
    {"uninstall", A, &uninstall},
    {"updater_install_toast", A, &updater_install_toast},
    {"updater_restart", S, &updater_restart},
    {"updater_startup_check", A, &updater_startup_check},
    {"updater_toast_dismissed", S, &updater_toast_dismissed},
    {"windows_chrome_claim", S, &windows_chrome_claim},
};

}  // namespace

// The views point at string literals in the table and stay valid for the life of the program.
std::vector<std::string_view> names_of_commands() {
  std::vector<std::string_view> names;
  for (const Command& c : kCommands) names.push_back(c.name);
  return names;
}

bool dispatch_call(CommandParts& app, const InvokeCall& call, const platform::shell::Respond& respond) {
  // A linear search in which the first match wins, so a name must appear only once. The search
  // does not depend on the table being sorted.
  const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [&](const Command& c) { return c.name == call.command; });
  // Nothing has been sent to respond at this point, so the caller still owes the page an answer.
  if (it == std::end(kCommands)) return false;
  if (it->mode == Mode::sync) {
    respond(it->body(app, call));
  } else {
    // The call and the responder are copied, because the caller's references may end before the
    // task runs. The application's parts are held by reference and must outlive the runtime's
    // tasks. True therefore means that the command was found, not that it has finished.
    app.context.spawn([&app, body = it->body, call, respond] { respond(body(app, call)); });
  }
  return true;
}

}  // namespace rovuvirod::desktop::commands

namespace rovuvirod::desktop {

common::Status Commands::judge(const platform::shell::InvokeCall& call) const {
  return commands::judge_call(parts_, call);
}

bool Commands::dispatch(const platform::shell::InvokeCall& call, const platform::shell::Respond& respond) {
  return commands::dispatch_call(parts_, call, respond);
}

std::vector<std::string_view> Commands::names() {
  return commands::names_of_commands();
}

}  // namespace rovuvirod::desktop
