#include "session/session_app.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "command_args.h"
#include "controller_client.h"
#include "controller_identity.h"
#include "file_streaming/program.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_identity.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/protect.h"
#include "session/claims.h"
#include "session/session_manager.h"

namespace rovuvirod::desktop::auth {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using platform::shell::InvokeCall;

constexpr std::string_view kGateTarget = "rovuvirod_desktop_lib::login_gate";
constexpr std::string_view kTokenTarget = "rovuvirod_desktop_lib::cloud_token";
constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

common::Result<std::string> code_error(AuthErrorKind kind) {
  return fail(ErrorKind::invalid_argument, std::string(code(kind)));
}

std::string record_of(const StoredRead& read) {
  switch (read.kind) {
    case StoredRead::Kind::sessions:
      return page_status_json(session_view(read.sessions));
    case StoredRead::Kind::signed_out:
      return page_status_json(SessionView{});
    case StoredRead::Kind::unavailable:
      break;
  }
  return unavailable_json(read.reason);
}

common::Result<std::string> session_set_organization(const std::shared_ptr<SessionService>& service,
                                                     const InvokeCall& call) {
  const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
  const std::string organization = ROVU_TRY(args.text("organizationId"));
  const auto switched = service->switch_organization(organization);
  if (!switched) return code_error(switched.error());
  return page_status_json(session_view(*switched));
}

}  // namespace

common::Result<std::shared_ptr<SessionService>> make_session_service(const BuildSettings& settings) {
  const auto local = ROVU_TRY(platform::folders::local_app_data());
  const std::filesystem::path app_data = local / kIdentifier;
  auto scope = ROVU_TRY(platform::protect::current_scope());
  // The identity service's certificate chains to a public root.
  auto roots = platform::file::read_file(std::filesystem::path(kSystemRoots), 4u << 20);
  SessionConfig config{
      .store =
          SessionStore(CredentialStore(app_data / "keychain", std::string(kIdentifier), std::move(scope)),
                       settings.identity_client_id),
      .identity = {"https://" + settings.identity_api_host, roots ? *roots : std::string()},
      .authorize_base = "https://" + settings.product_api_host,
      .client_id = settings.identity_client_id,
      .app_data = app_data,
      .clock = &common::real_clock(),
      .browser = platform::browser::spawn_detached,
      .callback_wait = std::chrono::seconds(600),
  };
  return std::make_shared<SessionService>(std::move(config));
}

LoginEntryPlace program_login_entry() {
  auto registry = std::make_shared<platform::registry::FileRegistry>(
      platform::registry::user_registry_root().value_or(std::filesystem::path()));
  return [registry](const std::filesystem::path* config_dir) {
    login_entry::Context c;
    c.registry = registry.get();
    if (config_dir) c.config_dir = *config_dir;
    if (auto config = platform::folders::roaming_app_data()) {
      if (c.config_dir.empty()) c.config_dir = *config / kIdentifier;
      c.autostart_dir = *config / "autostart";
    }
    c.value_name = std::string(kProductName);
    c.executable = []() -> common::Result<std::string> {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return fail(ErrorKind::not_found, ec.message());
      return exe.string();
    };
    return c;
  };
}

}  // namespace rovuvirod::desktop::auth

namespace rovuvirod::desktop {

bool start_at_login_on(const LoginEntry* entry) {
  if (!entry) return false;
  const LoginRunEntry run = entry->read_run_entry();
  return run.command.has_value() && run.approved;
}

std::optional<std::string> apply_start_at_login(LoginEntry* entry, bool on) {
  if (!entry) return fmt::format("{} login entry: not available in this build", on ? "write" : "remove");
  if (auto written = entry->set_start_at_login(on); !written) return written.error().message;
  return std::nullopt;
}

}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::auth {

LoginRunEntry PlacedLoginEntry::read_run_entry() const {
  LoginRunEntry out;
  if (auto e = login_entry::read_run_entry(place_(nullptr))) {
    out.command = e->command;
    out.approved = e->enabled;
  }
  return out;
}

void PlacedLoginEntry::set_stay_available(bool on) {
  login_entry::set_stay_available(place_(&config_dir_), on);
}

// The preference is saved first; turning it on forces the entry.
common::Status PlacedLoginEntry::set_start_at_login(bool on) {
  return login_entry::set_start_at_login(place_(&config_dir_), on);
}

SessionPart::SessionPart(const AppContext& app, ProgramState& state, lib::MainWindow& main_window,
                         ControllerIdentity& identity, LoginEntry* login_entry,
                         const ControllerLink& controller, std::shared_ptr<SessionService> service)
    : app_(app),
      state_(state),
      main_window_(main_window),
      identity_(identity),
      login_entry_(login_entry),
      controller_(controller),
      service_(std::move(service)) {}

std::shared_ptr<SessionService> SessionPart::attached_service() const {
  return attached_.load() ? service_ : nullptr;
}

// The interactive sign-in as the page's command runs it: the login window
// shows "signing in" while the browser flow runs, and a failure that is not
// superseded shows the login window's prompt again.
common::Status SessionPart::run_sign_in(bool sign_up) {
  const std::shared_ptr<SessionService>& service = service_;
  const uint64_t attempt = service->begin_attempt();
  LoginGate* const gate = &gate_;
  gate->sign_in_in_progress = true;
  (void)app_.shell.post_main([this] { open_login_window(kPromptSigningIn); });
  const auto result =
      service->interactive_sign_in(sign_up, std::nullopt, attempt, sign_up ? "sign_up" : "sign_in");
  if (service->current_attempt() == attempt) {
    gate->sign_in_in_progress = false;
    if (!result) {
      const bool cancelled = result.error() == AuthErrorKind::cancelled;
      (void)app_.shell.post_main([this, gate, cancelled] {
        if (!state_.flags.product_window_enabled.load())
          open_login_window(cancelled ? gate->last_hold_prompt.load() : kPromptFailed);
      });
    }
  }
  if (!result) return fail(ErrorKind::unavailable, std::string(code(result.error())));
  return {};
}

// The notifications of a changed status, in their order.
void SessionPart::status_changed() {
  identity_.trigger();
  schedule_reevaluation();
  if (auto p = state_.pusher_thread.get()) (*p)->unpark();
  if (auto p = state_.profile_switch_thread.get()) (*p)->unpark();
  // Which shares this computer serves follows the account.
  file_streaming::wake_registration();
}

// Signs out through the service, as the one sign-out of the program.
std::optional<std::string> SessionPart::sign_out() {
  return logout(app_, manager_, *service_);
}

SessionStatus ServiceReader::status() const {
  return service_->status().snapshot();
}

SessionProfiles ServiceReader::profiles() const {
  return service_->config().store.load_session_profiles();
}

void ServiceReader::watch(std::function<void()> listener) {
  service_->status().add_listener(std::move(listener));
}

SignInDelivery SessionPart::deliver_callback(std::string_view link) {
  const auto service = attached_service();
  return service ? service->deliver_callback(link) : SignInDelivery::no_sign_in_waiting;
}

void SessionPart::retry_remote_sign_outs() {
  service_->revoke_remote_sessions();
}

common::Result<std::string> SessionPart::refresh_status(std::string_view trigger) {
  return record_of(service_->read_stored_sessions(trigger));
}

common::Result<AccessToken> SessionPart::access_token(bool force, std::string_view) {
  const TokenUse use = force ? TokenUse::force_refresh : TokenUse::before_use;
  auto token = service_->get_access_token(std::nullopt, use, trigger_text(use));
  if (!token) return fail(ErrorKind::unavailable, std::string(code(token.error())));
  return AccessToken{token->access_token, token->session_age_bucket, token->source == "refreshed"};
}

common::Status SessionPart::interactive_sign_in(bool sign_up) {
  return run_sign_in(sign_up);
}

common::Result<std::string> SessionPart::set_organization(const InvokeCall& call) {
  return session_set_organization(service_, call);
}

void SessionPart::attach() {
  if (attached_.exchange(true)) return;
  const std::shared_ptr<SessionService>& service = service_;
  service->status().set_on_change([this] { status_changed(); });
  service->set_changed_publisher(
      [this](const std::string& json) { app_.shell.emit_all("session://changed", json); });
  service->set_token_pusher(
      [this]() -> std::optional<std::string> {
        const CloudTokenPush push = push_cloud_token();
        if (push.outcome == CloudTokenPush::Outcome::failed) return push.error;
        return std::nullopt;
      },
      [this] {
        if (auto p = state_.pusher_thread.get()) (*p)->unpark();
      });
  service->set_identity_sync([this]() -> std::optional<std::string> { return identity_.sync_now(); });
}

// --- Login window and gate ------------------------------------------------------------------------

void SessionPart::open_login_window(uint32_t prompt) {
  if (app_.shell.has_window(kLoginLabel)) {
    (void)app_.shell.emit_to(kLoginLabel, "login://prompt", std::to_string(prompt));
    (void)app_.shell.show_window(kLoginLabel);
    (void)app_.shell.focus_window(kLoginLabel);
    return;
  }
  platform::shell::WindowDefinition window;
  window.label = std::string(kLoginLabel);
  window.title = std::string(kProductName);
  window.url = fmt::format("login.html?prompt={}", prompt);
  window.width = 400;
  window.height = 400;
  window.center = true;
  window.resizable = false;
  window.maximizable = false;
  if (auto built = app_.shell.create_window(window); !built) {
    ROVU_LOG_ERROR(kGateTarget,
                   fmt::format("[login] could not build the login window: {}", built.error().message));
    return;
  }
  (void)app_.shell.focus_window(kLoginLabel);
}

void SessionPart::hold_gate(uint32_t prompt) {
  if (state_.flags.background.load()) return;
  LoginGate* const gate = &gate_;
  state_.flags.product_window_enabled = false;
  gate->last_hold_prompt = prompt;
  gate->support_chat_pending = false;
  if (app_.shell.has_window(lib::kMainLabel)) {
    state_.main_webview_released.raise();
    (void)app_.shell.destroy_window(lib::kMainLabel);
  }
  open_login_window(gate->sign_in_in_progress.load() ? kPromptSigningIn : prompt);
  state_.menu_changed.raise();
}

void SessionPart::release_gate() {
  if (state_.flags.background.load()) return;
  if (!state_.flags.product_window_enabled.exchange(true)) gate_.support_chat_pending = false;
  if (app_.shell.has_window(kLoginLabel)) (void)app_.shell.destroy_window(kLoginLabel);
  main_window_.show_product_window();
  state_.menu_changed.raise();
}

void SessionPart::reevaluate_gate() {
  const auto service = attached_service();
  const bool signed_in = service && service->status().snapshot().kind == SessionStatus::Kind::signed_in;
  if (!signed_in)
    hold_gate(kPromptSignedOut);
  else if (!state_.flags.product_window_enabled.load())
    release_gate();
}

void SessionPart::schedule_reevaluation() {
  app_.spawn([this] { (void)app_.shell.post_main([this] { reevaluate_gate(); }); });
}

void SessionPart::run() {
  const auto service = attached_service();
  if (!service) {
    ROVU_LOG_ERROR(kGateTarget, "[login] session manager missing; nothing to show");
    return;
  }
  const StoredRead read = service->read_stored_sessions("session_get");
  (void)app_.shell.post_main([this, service, read] {
    if (service->status().snapshot().kind == SessionStatus::Kind::signed_in) return release_gate();
    switch (read.kind) {
      case StoredRead::Kind::signed_out:
        return hold_gate(kPromptSignedOut);
      case StoredRead::Kind::unavailable:
        return hold_gate(kPromptUnreadable);
      case StoredRead::Kind::sessions:
        return release_gate();
    }
  });
}

// --- Token push -------------------------------------------------------------------------------------

namespace {

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  std::string_view s(v);
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

common::Result<Json> read_token_sync_result(const Json& data, bool& accepted, std::vector<std::string>& bound,
                                            std::optional<std::vector<std::string>>& stay) {
  auto texts = [](const Json& v, std::vector<std::string>& out) -> common::Status {
    if (!v.is_array()) return fail(ErrorKind::invalid_argument, "expected an array of strings");
    for (const Json& e : v) {
      if (!e.is_string()) return fail(ErrorKind::invalid_argument, "expected a string");
      out.push_back(e.get<std::string>());
    }
    return {};
  };
  std::vector<const Json*> fields(3, nullptr);
  if (data.is_array()) {
    if (data.size() < 2 || data.size() > 3)
      return fail(ErrorKind::invalid_argument, "invalid length, expected 2 or 3 elements");
    for (std::size_t i = 0; i < data.size(); ++i) fields[i] = &data[i];
  } else if (data.is_object()) {
    static constexpr std::string_view kKeys[] = {"accepted", "boundOrgIds", "stayAvailableOrgIds"};
    for (std::size_t i = 0; i < 3; ++i)
      if (auto it = data.find(std::string(kKeys[i])); it != data.end()) fields[i] = &*it;
    if (!fields[0]) return fail(ErrorKind::invalid_argument, "missing field `accepted`");
    if (!fields[1]) return fail(ErrorKind::invalid_argument, "missing field `boundOrgIds`");
  } else {
    return fail(ErrorKind::invalid_argument, "invalid type, expected struct TokenSyncResult");
  }
  if (!fields[0]->is_boolean()) return fail(ErrorKind::invalid_argument, "invalid type for `accepted`");
  accepted = fields[0]->get<bool>();
  ROVU_TRY(texts(*fields[1], bound));
  stay = std::vector<std::string>{};
  if (fields[2] && !fields[2]->is_null()) ROVU_TRY(texts(*fields[2], *stay));
  return data;
}

}  // namespace

std::string default_device_name() {
  std::string user = trimmed_env("USERNAME");
  std::string computer = trimmed_env("COMPUTERNAME");
  if (user.empty()) user = trimmed_env("USER");
  if (computer.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) computer = host;
  }
  if (!user.empty() && !computer.empty()) return fmt::format("{} ({})", user, computer);
  return user.empty() ? computer : user;
}

CloudTokenPush SessionPart::push_cloud_token() {
  using Outcome = CloudTokenPush::Outcome;
  const auto service = attached_service();
  if (!service) return {Outcome::failed, "session manager not ready"};
  PushState* const state = &push_state_;
  static const std::string device_name = default_device_name();
  std::optional<std::vector<std::string>> stay_list;
  bool all_served = false;
  CloudTokenPush outcome{Outcome::pushed, ""};
  {
    std::lock_guard push_lock(state->lock);
    for (;;) {
      auto sessions = service->ready_sessions("token_push");
      std::optional<AuthErrorKind> kind;
      std::string focused;
      std::vector<std::string> listed;
      if (!sessions) {
        kind = sessions.error();
      } else if (!*sessions) {
        kind = AuthErrorKind::signed_out;
      } else if (!(*sessions)->focused_org) {
        return {Outcome::nothing_to_push, ""};
      } else {
        focused = *(*sessions)->focused_org;
        for (const auto& [org, one] : (*sessions)->sessions)
          if (org == focused ||
              std::find(state->bound.begin(), state->bound.end(), org) != state->bound.end())
            listed.push_back(org);
      }
      Ordered tokens = Ordered::array();
      std::vector<std::string> sent;
      if (!kind)
        for (const std::string& org : listed) {
          auto token = service->get_access_token(org, TokenUse::token_push, "token_push");
          if (!token) {
            if (org == focused) {
              kind = token.error();
              break;
            }
            continue;
          }
          const auto claims = decode_access_token_claims(token->access_token);
          if (!claims) return {Outcome::failed, "access token missing decodable expiry"};
          Ordered t = Ordered::object();
          t["orgId"] = org;
          t["accessToken"] = token->access_token;
          t["expiresAt"] = claims->exp * 1000;
          tokens.push_back(std::move(t));
          sent.push_back(org);
        }
      if (kind) {
        if (*kind == AuthErrorKind::signed_out) {
          outcome = {Outcome::signed_out, ""};
          break;
        }
        return {Outcome::failed, std::string(code(*kind))};
      }
      std::vector<std::string> session_orgs;
      if (auto now = service->sessions_copy())
        for (const auto& [org, one] : now->sessions) session_orgs.push_back(org);
      const auto wall = app_.clock.now().time_since_epoch();
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
      const uint64_t stamp =
          std::max<uint64_t>(ms < 0 ? 0 : static_cast<uint64_t>(ms), state->last_stamp + 1);
      state->last_stamp = stamp;
      Ordered body = Ordered::object();
      body["tokens"] = tokens;
      body["focusedOrgId"] = focused;
      body["windowOpen"] = !app_.shell.window_labels().empty();
      body["sessionOrgIds"] = session_orgs;
      if (!device_name.empty()) body["deviceName"] = device_name;
      body["at"] = stamp;
      auto client = controller_.client();
      if (!client) return {Outcome::failed, client.error().message};
      ControllerRequest request;
      request.procedure = "team.tokenSync";
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
      request.timeout = std::chrono::seconds(5);
      auto answer = (*client)->send(request);
      if (!answer) return {Outcome::failed, answer.error().message};
      if (answer->status < 200 || answer->status > 299)
        return {Outcome::failed, fmt::format("team.tokenSync: HTTP {}", answer->status)};
      auto json = common::parse_json_value(answer->body, {.max_bytes = 1u << 20, .max_depth = 32});
      if (!json)
        return {Outcome::failed, fmt::format("team.tokenSync: invalid JSON: {}", json.error().message)};
      auto data = trpc_result_data(*json);
      if (!data) return {Outcome::failed, "team.tokenSync: no result"};
      bool accepted = false;
      std::vector<std::string> bound;
      std::optional<std::vector<std::string>> stay;
      if (auto read = read_token_sync_result(*data, accepted, bound, stay); !read)
        return {Outcome::failed, fmt::format("team.tokenSync: {}", read.error().message)};
      if (!accepted)
        return {Outcome::failed, "team.tokenSync: not accepted, no newer than the controller's last push"};
      bool repeat = false;
      for (const std::string& org : bound)
        if (org != focused && std::find(state->bound.begin(), state->bound.end(), org) == state->bound.end())
          repeat = true;
      all_served = true;
      for (const std::string& org : bound)
        if (std::find(session_orgs.begin(), session_orgs.end(), org) != session_orgs.end() &&
            std::find(sent.begin(), sent.end(), org) == sent.end())
          all_served = false;
      state->bound = std::move(bound);
      stay_list = stay;
      state_.set_stay_available_orgs(*stay);
      if (!repeat) break;
    }
  }
  const bool stopping = state_.flags.stop_serving_requested.load();
  const bool nothing_left =
      outcome.outcome == Outcome::signed_out ||
      (outcome.outcome == Outcome::pushed && stay_list && stay_list->empty() && all_served);
  if (outcome.outcome == Outcome::pushed && stay_list && !stay_list->empty()) {
    if (!stopping && login_entry_) login_entry_->set_stay_available(true);
  } else if (nothing_left) {
    if (!stopping && login_entry_) login_entry_->set_stay_available(false);
    if (state_.flags.background.load()) {
      ROVU_LOG_INFO(kTokenTarget, "[cloud_token] nothing left to serve in background; quitting");
      app_.shell.request_exit(0);
    }
  }
  return outcome;
}

}  // namespace rovuvirod::desktop::auth
