#include "commands.h"

#include "lifecycle.h"

#include <fmt/format.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "app.h"
#include "asset_table.h"
#include "close_request.h"
#include "controller_manager/commands.h"
#include "ipc.h"
#include "lib/main_window.h"
#include "lib/save_files.h"
#include "main_window_close_guard.h"
#include "protocol.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::commands {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;
using platform::shell::InvokeCall;

constexpr std::string_view kPageLoadTarget = "rovuvirod_desktop_lib::main_window";
constexpr std::string_view kIpcTarget = "rovuvirod_desktop_lib::ipc";
constexpr std::size_t kMaxArguments = 1 << 20;

// A command's arguments: a JSON object whose keys are checked as they are read.
class Arguments {
 public:
  static common::Result<Arguments> parse(const InvokeCall& call) {
    auto json = common::parse_json_value(call.payload, {.max_bytes = kMaxArguments, .max_depth = 64});
    if (!json || !json->is_object())
      return fail(ErrorKind::invalid_argument,
                  fmt::format("invalid args for command `{}`: not a JSON object", call.command));
    return Arguments(call.command, std::move(*json));
  }
  common::Result<std::string> text(const char* key) const {
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_string()) return invalid(key, "a string");
    return it->get<std::string>();
  }
  common::Result<bool> boolean(const char* key) const {
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_boolean()) return invalid(key, "a boolean");
    return it->get<bool>();
  }

 private:
  Arguments(std::string command, Json json) : command_(std::move(command)), json_(std::move(json)) {}
  std::unexpected<common::Error> invalid(const char* key, std::string_view expected) const {
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args `{}` for command `{}`: expected {}", key, command_, expected));
  }
  std::string command_;
  Json json_;
};

platform::shell::InvokeAnswer done(const common::Status& s) {
  if (!s) return std::unexpected(s.error());
  return std::string("null");
}

common::Result<std::string> run(App& app, const InvokeCall& call) {
  namespace cr = close_request;
  const std::string& c = call.command;
  if (c == "close_handler_ready") return done(cr::close_handler_ready(app, call.window));
  if (c == "close_handler_gone") return done(cr::close_handler_gone(app, call.window));
  if (c == "close_request_ack") {
    const Arguments args = ROVU_TRY(Arguments::parse(call));
    return done(cr::close_request_ack(app, call.window, ROVU_TRY(args.text("requestId"))));
  }
  if (c == "close_decision") {
    const Arguments args = ROVU_TRY(Arguments::parse(call));
    const std::string id = ROVU_TRY(args.text("requestId"));
    return done(cr::close_decision(app, call.window, id, ROVU_TRY(args.boolean("proceed"))));
  }
  if (c == "main_window_close_guard") {
    const Arguments args = ROVU_TRY(Arguments::parse(call));
    return done(
        main_window_close_guard::main_window_close_guard(app, call.window, ROVU_TRY(args.text("guard"))));
  }
  // windows_chrome_claim: the page draws its own window chrome.
  app.flags.chrome_claimed = true;
  return std::string("null");
}

template <class T>
common::Result<std::shared_ptr<T>> managed(const App& app, std::string_view parameter,
                                           std::string_view command) {
  if (auto s = app.state<T>()) return s;
  return fail(ErrorKind::internal,
              fmt::format("state not managed for field `{}` on command `{}`", parameter, command));
}

common::Result<std::string> controller_status(App& app) {
  const auto managed = app.state<ManagedController>();
  if (!managed) return std::string("\"Failed\"");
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

common::Result<std::string> controller_boot_status(App& app) {
  const auto managed = app.state<ManagedController>();
  std::shared_ptr<BootStatusSlot> slot;
  if (managed) {
    std::lock_guard lock(managed->mutex);
    if (managed->manager) slot = managed->manager->boot_status();
  }
  return boot_status_json(slot ? slot->snapshot() : ControllerBootStatus{});
}

common::Result<std::string> controller_retry_start(App& app) {
  const auto managed = app.state<ManagedController>();
  if (!managed) return fail(ErrorKind::unavailable, "controller manager unavailable");
  std::shared_ptr<BootStatusSlot> slot;
  {
    std::lock_guard lock(managed->mutex);
    if (!managed->manager) return fail(ErrorKind::unavailable, "controller manager unavailable");
    slot = managed->manager->boot_status();
  }
  ControllerBootStatus booting = slot->snapshot();
  booting.state = ControllerBootStatus::State::booting;
  booting.failure_detail.reset();
  controller_manager::emit_boot_status(app, *slot, std::move(booting));
  std::lock_guard lock(managed->mutex);
  if (!managed->manager) return fail(ErrorKind::unavailable, "controller manager unavailable");
  ControllerManager& manager = *managed->manager;
  if (manager.readiness()->get().state == ControllerReadiness::State::failed)
    manager.readiness()->publish({ControllerReadiness::State::booting, {}});
  if (auto started = manager.start(app); !started) {
    std::string text = fmt::format("controller restart: {}", started.error().message);
    controller_manager::publish_boot_status(app, *manager.readiness(),
                                            {ControllerReadiness::State::failed, text});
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

common::Result<std::string> relay_fetch(App& app, const InvokeCall& call) {
  ROVU_TRY(relay_page_allowed(call));
  const ipc::TrpcFetchArgs args = ROVU_TRY(ipc::parse_trpc_fetch_args(call.command, call.payload));
  const auto requests = ROVU_TRY(managed<TrpcRequests>(app, "state", call.command));
  ROVU_LOG_DEBUG(kIpcTarget, fmt::format("[trpc_fetch] incoming request: {} {}", args.method, args.url));
  const auto& cell = app.services.controller_transport;
  if (!cell) return fail(ErrorKind::unavailable, std::string(ipc::kNotWritten));
  ipc::RelayContext context;
  context.client = ROVU_TRY(ipc::build_controller_async_client(*cell));
  context.port = cell->get()->port.load();
  context.clock = &app.clock;
  context.requests = requests.get();
  const ipc::TrpcFetchReply reply = ROVU_TRY(ipc::trpc_fetch(context, args));
  return ipc::reply_json(reply);
}

common::Result<std::string> relay_abort(App& app, const InvokeCall& call) {
  auto json = common::parse_json_value(call.payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!json || !json->is_object())
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args `requestId` for command `{}`: not a JSON object", call.command));
  const auto it = json->find("requestId");
  if (it == json->end())
    return fail(
        ErrorKind::invalid_argument,
        fmt::format("invalid args `requestId` for command `{0}`: command {0} missing required key requestId",
                    call.command));
  if (!it->is_number_unsigned())
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args `requestId` for command `{}`: expected an integer from 0 to {}",
                            call.command, UINT64_MAX));
  const auto requests = ROVU_TRY(managed<TrpcRequests>(app, "state", call.command));
  requests->abort(it->get<uint64_t>());
  return std::string("null");
}

// A FileCommandError reaches the page as the JSON text of its object.
common::Result<std::string> file_command_failure(const lib::FileCommandError& e) {
  return fail(ErrorKind::io, e.json());
}

common::Result<std::string> save_export_files(App& app, const InvokeCall& call) {
  auto files = lib::parse_export_files(call.payload);
  if (!files) return fail(ErrorKind::invalid_argument, files.error());
  if (files->empty()) return file_command_failure({"expected at least one file", std::nullopt, 400});
  const auto folder = app.services.downloads_dir ? app.services.downloads_dir() : lib::downloads_dir();
  auto names = lib::write_export_files(folder, *files);
  if (!names) return file_command_failure(names.error());
  return Json{{"files", *names}}.dump();
}

// A procedure's reply fields, each a string, read in order; a failed query as
// the media scheme maps it.
std::expected<std::vector<std::string>, lib::FileCommandError> query_strings(
    App& app, std::string_view procedure, const Json& input, std::initializer_list<const char*> fields) {
  auto unreachable = [](std::string message) {
    protocol::MediaResolveError e{protocol::MediaResolveError::Kind::unreachable, std::move(message), {}, 0};
    const auto parts = protocol::error_into_response_parts(e);
    return std::unexpected(lib::FileCommandError{parts.message, parts.reason_code, parts.status});
  };
  auto client = app.controller_client();
  if (!client) return unreachable(client.error().message);
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = fmt::format("{}?input={}", procedure,
                                  common::percent_encode(input.dump(), common::PercentSafeSet::unreserved()));
  auto sent = (*client)->send(request);
  if (!sent) return unreachable(sent.error().message);
  auto reply = protocol::interpret_trpc_reply(procedure, sent->status, sent->body);
  if (!reply) {
    const auto parts = protocol::error_into_response_parts(reply.error());
    return std::unexpected(lib::FileCommandError{parts.message, parts.reason_code, parts.status});
  }
  auto data = trpc_result_data(*reply);
  std::vector<std::string> out;
  for (const char* field : fields) {
    if (!data || !data->is_object() || !data->contains(field) || !(*data)[field].is_string())
      return std::unexpected(
          lib::FileCommandError{fmt::format("resolve: missing {} in JSON", field), std::nullopt, 503});
    out.push_back((*data)[field].get<std::string>());
  }
  return out;
}

common::Result<std::string> save_copy(App& app, const InvokeCall& call) {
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
    if (number ? !it->is_number_unsigned() : !it->is_string())
      return fail(ErrorKind::invalid_argument,
                  fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command,
                              number ? "an unsigned integer" : "a string"));
    return *it;
  };
  const bool revision = call.command == "save_document_revision";
  std::expected<std::vector<std::string>, lib::FileCommandError> found;
  std::string wanted;
  if (revision) {
    const Json document = ROVU_TRY(arg("documentId", false));
    const Json number = ROVU_TRY(arg("revision", true));
    Json input = Json::object();
    input["documentId"] = document;
    input["revision"] = number;
    found = query_strings(app, "documents.revisionPath", input, {"path", "filename"});
    if (found) wanted = (*found)[1];
  } else {
    const Json export_id = ROVU_TRY(arg("exportId", false));
    wanted = ROVU_TRY(arg("filename", false)).get<std::string>();
    found = query_strings(app, "program.export.path", Json{{"exportId", export_id}}, {"path"});
  }
  if (!found) return file_command_failure(found.error());
  const auto folder = app.services.downloads_dir ? app.services.downloads_dir() : lib::downloads_dir();
  auto name = lib::copy_into_downloads(
      folder, wanted, (*found)[0], revision ? lib::CopyFlavour::revision : lib::CopyFlavour::program_export);
  if (!name) return file_command_failure(name.error());
  return Json(*name).dump();
}

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

common::Result<std::string> subscribe(App& app, const InvokeCall& call) {
  const ipc::TrpcFetchArgs args = ROVU_TRY(ipc::parse_trpc_fetch_args(call.command, call.payload));
  auto json = common::parse_json_value(call.payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  const auto on_event = json->find("onEvent");
  if (on_event == json->end())
    return fail(
        ErrorKind::invalid_argument,
        fmt::format("invalid args `onEvent` for command `{0}`: command {0} missing required key onEvent",
                    call.command));
  const std::string channel_text = on_event->is_string() ? on_event->get<std::string>() : on_event->dump();
  uint64_t channel = 0;
  const std::string_view digits =
      std::string_view(channel_text)
          .substr(channel_text.starts_with(kChannelPrefix) ? kChannelPrefix.size() : channel_text.size());
  const bool channel_ok =
      on_event->is_string() && !digits.empty() &&
      std::from_chars(digits.data(), digits.data() + digits.size(), channel).ec == std::errc() &&
      std::from_chars(digits.data(), digits.data() + digits.size(), channel).ptr ==
          digits.data() + digits.size();
  if (!channel_ok)
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                            channel_text, kChannelPrefix));
  ROVU_TRY(relay_page_allowed(call));
  const auto subscriptions = ROVU_TRY(managed<TrpcSubscriptions>(app, "state", call.command));
  const auto& cell = app.services.controller_transport;
  if (!cell) return fail(ErrorKind::unavailable, std::string(ipc::kNotWritten));
  std::shared_ptr<http::AsyncClient> client = ROVU_TRY(ipc::build_controller_async_client(*cell));
  http::Request request;
  request.url = ROVU_TRY(ipc::rewrite_controller_url(args.url, cell->get()->port.load()));
  ROVU_TRY(ipc::check_method(args.method));
  request.method = args.method;
  auto headers = ROVU_TRY(ipc::header_map_from_pairs(args.headers));
  std::erase_if(headers,
                [](const http::Header& h) { return h.name == "accept" || h.name == "cache-control"; });
  headers.push_back({"accept", "text/event-stream", false});
  headers.push_back({"cache-control", "no-cache", false});
  request.headers = std::move(headers);
  if (args.body) request.body = *args.body;

  const uint64_t id = subscriptions->next_id();
  auto abort = std::make_shared<ipc::FetchAbort>();
  subscriptions->add(id, abort);
  const std::string event = fmt::format("{}{}", kChannelPrefix, channel);
  auto body = [&app, client, request = std::move(request), abort, window = call.window, event]() mutable {
    std::stop_callback on_exit(app.stopping(), [abort] { abort->abort(); });
    const ipc::ChannelSend send = [&app, &window, &event](const std::string& message) {
      return bool(app.shell.emit_to(window, event, message));
    };
    ipc::run_subscription(*client, std::move(request), send, *abort);
  };
  // A stream can stay open for hours: it gets a thread of its own, not one of the runtime's.
  if (auto started = app.spawn_thread("trpc-subscription", std::move(body)); !started) {
    subscriptions->close(id);
    return std::unexpected(started.error());
  }
  return std::to_string(id);
}

common::Result<std::string> subscribe_close(App& app, const InvokeCall& call) {
  auto json = common::parse_json_value(call.payload, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!json || !json->is_object() || !json->contains("id") || !(*json)["id"].is_number_unsigned())
    return fail(ErrorKind::invalid_argument,
                fmt::format("invalid args `id` for command `{}`: expected an integer from 0 to {}",
                            call.command, UINT64_MAX));
  const auto subscriptions = ROVU_TRY(managed<TrpcSubscriptions>(app, "state", call.command));
  subscriptions->close((*json)["id"].get<uint64_t>());
  return std::string("null");
}

}  // namespace

common::Status judge(const App& app, const InvokeCall& call) {
  const common::Url* url = call.page_url ? &*call.page_url : nullptr;
  if (app.context.authority->authorize_call(call.command, call.window, call.webview, url)) return {};
  return fail(ErrorKind::permission_denied, not_allowed_message(call.command));
}

bool dispatch_invoke(App& app, const InvokeCall& call, const platform::shell::Respond& respond) {
  if (lifecycle::dispatch(app, call, respond)) return true;
  namespace cm = controller_manager;
  // The controller manager's commands: their work runs on a worker, not here.
  using Body = common::Result<std::string> (*)(App&);
  static const std::pair<std::string_view, Body> kWorkerCommands[] = {
      {"background_indexing_status",
       [](App& a) -> common::Result<std::string> { return cm::background_indexing_status(a); }},
      {"cloud_token_wake", [](App& a) -> common::Result<std::string> { return cm::cloud_token_wake(a); }},
      {"previous_library_get", &cm::previous_library_get},
      {"previous_library_adopt", &cm::previous_library_adopt},
  };
  for (const auto& [name, body] : kWorkerCommands)
    if (call.command == name) {
      app.spawn([&app, body, respond] { respond(body(app)); });
      return true;
    }
  if (call.command == "trpc_fetch") {
    app.spawn([&app, call, respond] { respond(relay_fetch(app, call)); });
    return true;
  }
  if (call.command == "save_document_revision" || call.command == "save_program_export") {
    app.spawn([&app, call, respond] { respond(save_copy(app, call)); });
    return true;
  }
  if (call.command == "trpc_subscribe") {
    app.spawn([&app, call, respond] { respond(subscribe(app, call)); });
    return true;
  }
  if (call.command == "trpc_subscribe_close") {
    app.spawn([&app, call, respond] { respond(subscribe_close(app, call)); });
    return true;
  }
  if (call.command == "save_export_files") {
    app.spawn([&app, call, respond] { respond(save_export_files(app, call)); });
    return true;
  }
  if (call.command == "trpc_abort") {
    app.spawn([&app, call, respond] { respond(relay_abort(app, call)); });
    return true;
  }
  using Sync = common::Result<std::string> (*)(App&);
  static const std::pair<std::string_view, Sync> kControllerCommands[] = {
      {"controller_status", &controller_status},
      {"controller_boot_status", &controller_boot_status},
      {"controller_retry_start", &controller_retry_start},
  };
  for (const auto& [name, body] : kControllerCommands)
    if (call.command == name) {
      respond(body(app));
      return true;
    }
  if (call.command == "previous_library_decline") {
    respond(cm::previous_library_decline(app));
    return true;
  }
  static constexpr std::string_view kCommands[] = {"close_handler_ready",     "close_handler_gone",
                                                   "close_request_ack",       "close_decision",
                                                   "main_window_close_guard", "windows_chrome_claim"};
  if (std::find(std::begin(kCommands), std::end(kCommands), call.command) == std::end(kCommands))
    return false;
  respond(run(app, call));
  return true;
}

void abort_trpc_tasks(App& app) {
  if (auto s = app.state<TrpcSubscriptions>()) s->abort_all();
  if (auto r = app.state<TrpcRequests>()) r->abort_all();
}

void handle_page_load(App& app, const platform::shell::WindowEvent& event) {
  if (event.kind == platform::shell::WindowEventKind::page_load_started) {
    abort_trpc_tasks(app);
    return;
  }
  if (event.label != lib::kMainLabel || event.kind != platform::shell::WindowEventKind::page_load_finished)
    return;
  const bool claim = app.flags.chrome_claimed.exchange(false);
  auto status = app.shell.window_status(lib::kMainLabel);
  if (!status || status->decorated == claim)
    if (auto framed = app.shell.set_decorations(lib::kMainLabel, !claim); !framed)
      ROVU_LOG_WARN(kPageLoadTarget, fmt::format("[main_window] set frame: {}", framed.error().message));
  status = app.shell.window_status(lib::kMainLabel);
  if (!status || !status->cloaked) return;
  if (auto uncloaked = lib::set_window_cloaked(app, lib::kMainLabel, false); !uncloaked)
    ROVU_LOG_WARN(kPageLoadTarget, fmt::format("[main_window] uncloak: {}", uncloaked.error().message));
  (void)app.shell.show_window(lib::kMainLabel);
  if (app.timings.mark(lib::Phase::window_shown_ms)) lib::log_startup_timing(app);
  (void)app.shell.focus_window(lib::kMainLabel);
}

}  // namespace rovuvirod::desktop::commands
