// The sign-in's place in the running program: the session service's part
// (rovuvirod/desktop/session.h's reader, sign-in and gate), the notifications
// of a changed sign-in status, the page's session commands, the sign-in
// callback for the deep-link router, the login window with its start-up gate,
// the push of the accounts' tokens to the controller, and the login entry.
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

#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/shell.h"
#include "session/login_entry.h"
#include "session/session_manager.h"
#include "session/session_service.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerIdentity;
class ControllerLink;
class ProgramState;
namespace lib {
class MainWindow;
}
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::auth {

// The login gate's flags.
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

// The token push's state: the organisations the controller bound last and
// the last push's time stamp.
struct PushState {
  std::mutex lock;
  std::vector<std::string> bound;
  uint64_t last_stamp = 0;
};

// The session service's part of the program: the sign-in's operations and the start-up gate with its login
// window, and the push of the accounts' tokens. Until the set-up attaches it the service is not there for the
// gate, the callback and the push. Everything it is given outlives it. The reader of the service's published
// status and profiles index.
class ServiceReader final : public SessionReader {
 public:
  explicit ServiceReader(std::shared_ptr<SessionService> service) : service_(std::move(service)) {}
  SessionStatus status() const override;
  SessionProfiles profiles() const override;
  void watch(std::function<void()> listener) override;

 private:
  const std::shared_ptr<SessionService> service_;
};

class SessionPart final : public SignIn, public SignInGate {
 public:
  SessionPart(const AppContext& app, ProgramState& state, lib::MainWindow& main_window,
              ControllerIdentity& identity, LoginEntry* login_entry, const ControllerLink& controller,
              std::shared_ptr<SessionService> service);

  // Sends the status's changes to their receivers (identity sync, gate, token
  // pusher, profile switch, shares) and lends the service its publishers.
  // Once, at set-up.
  void attach();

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
  std::shared_ptr<SessionService> attached_service() const;
  common::Status run_sign_in(bool sign_up);
  void status_changed();

  // --- Login window and gate -------------------------------------------------------
  void reevaluate_gate();
  void hold_gate(uint32_t prompt);
  void release_gate();
  void open_login_window(uint32_t prompt);
  void schedule_reevaluation();

  const AppContext& app_;
  ProgramState& state_;
  lib::MainWindow& main_window_;
  ControllerIdentity& identity_;
  LoginEntry* const login_entry_;
  const ControllerLink& controller_;
  const std::shared_ptr<SessionService> service_;
  std::atomic<bool> attached_{false};
  LoginGate gate_;
  PushState push_state_;
  SessionManager manager_;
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

std::string default_device_name();

}  // namespace rovuvirod::desktop::auth
