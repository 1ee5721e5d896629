// The sign-in's place in the running program: the session service as the
// App's managed state and its Services, the notifications of a changed
// sign-in status, the page's session commands, the sign-in callback's entry
// for the deep-link router, the login window with its start-up gate, and the
// push of the accounts' tokens to the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/platform/shell.h"
#include "session/login_entry.h"
#include "session/session_service.h"

namespace rovuvirod::desktop::auth {

// The login gate's flags, process-wide (managed on the App).
struct LoginGate {
  std::atomic<uint32_t> last_hold_prompt{0};
  std::atomic<bool> sign_in_in_progress{false};
  std::atomic<bool> support_chat_pending{false};
};

// Prompts of the login page.
inline constexpr uint32_t kPromptSignedOut = 0;
inline constexpr uint32_t kPromptUnreadable = 1;
inline constexpr uint32_t kPromptSigningIn = 2;
inline constexpr uint32_t kPromptFailed = 3;
inline constexpr std::string_view kLoginLabel = "login";

// The program's service: the credential store below this user's local
// application data, the identity service and authorize page of the build,
// the system's roots for their certificates.
common::Result<std::shared_ptr<SessionService>> make_session_service(const BuildSettings& settings);

// Where the login entry lives for the program's configuration folder (none:
// the folder is not known).
using LoginEntryPlace = std::function<login_entry::Context(const std::filesystem::path* config_dir)>;
// The program's: the user's registry store, the configuration folder, the XDG
// autostart folder, /proc/self/exe.
LoginEntryPlace program_login_entry();

// The session service's part of the program: the reader of its status and
// the sign-in's operations.
class SessionPart final : public SessionReader, public SignIn, public SignInGate {
 public:
  SessionPart(App& app, std::shared_ptr<SessionService> service);

  SessionStatus status() const override;
  SessionProfiles profiles() const override;
  void watch(std::function<void()> listener) override;

  SignInDelivery deliver_callback(std::string_view link) override;
  void run() override;  // the gate
  std::optional<std::string> sign_out() override;
  CloudTokenPush push_cloud_token() override;
  void retry_remote_sign_outs() override;
  common::Result<std::string> refresh_status(std::string_view trigger) override;
  common::Result<AccessToken> access_token(bool force, std::string_view trigger) override;
  common::Status interactive_sign_in(bool sign_up) override;
  common::Result<std::string> set_organization(const platform::shell::InvokeCall& call) override;

 private:
  App& app_;
  const std::shared_ptr<SessionService> service_;
};

// The login entry at `place`; its writes use the program's configuration
// folder `config_dir`.
class PlacedLoginEntry final : public LoginEntry {
 public:
  PlacedLoginEntry(LoginEntryPlace place, std::filesystem::path config_dir)
      : place_(std::move(place)), config_dir_(std::move(config_dir)) {}
  LoginRunEntry read_run_entry() const override;
  void set_stay_available(bool on) override;
  common::Status set_start_at_login(bool on) override;

 private:
  const LoginEntryPlace place_;
  const std::filesystem::path config_dir_;
};

// Puts the sign-in around `service` into the options, in place of any reader,
// sign-in or gate there, and the login entry when `login_entry` is given (at
// the options' configuration folder).
void add_session_services(AppOptions& options, std::shared_ptr<SessionService> service,
                          LoginEntryPlace login_entry = nullptr);

// Registers the service and the gate on the App and sends the status's
// changes to their receivers (identity sync, gate, token pusher, profile
// switch, the watchers). The shell calls it once during set-up.
void attach(App& app, std::shared_ptr<SessionService> service);

// The deep-link handler's part for an "auth" link: hands it to the
// registered service's waiting sign-in.
SignInDelivery handle_sign_in_callback(App& app, std::string_view link);

// --- Login window and gate ----------------------------------------------------------------------
void gate_at_start_up(App& app);
void reevaluate_gate(App& app);
void hold_gate(App& app, uint32_t prompt);
void release_gate(App& app);
void open_login_window(App& app, uint32_t prompt);
void schedule_reevaluation(App& app);

// --- Token push ---------------------------------------------------------------------------------
CloudTokenPush push_cloud_token(App& app);
std::string default_device_name();

}  // namespace rovuvirod::desktop::auth
