/*
 * Removes the program's data after the user confirms, then starts the uninstaller if one was
 * found, and quits. run makes a plan, asks, writes a marker file and sets the uninstalling flag,
 * then works through the steps in a fixed order and hands the last one, finish_uninstall, to a
 * thread. resume_uninstall takes a plan through the later steps without asking again and also ends
 * in finish_uninstall. The marker can list paths that must be kept, so both deletion passes read
 * it before they delete. The step helpers report failure as a text and success as nullopt.
 */
#include "lifecycle/uninstall.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "controller_client.h"
#include "controller_manager/presence.h"
#include "lifecycle/peer_firewall.h"
#include "lifecycle/uninstall_guard.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::uninstall {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::uninstall";

std::string os_message(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Whether `path` starts with `prefix`, component by component.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, so /a/bc doesn't start with /a/b. A prefix written /a/b/ ends
  // in an empty component, which is passed over, so it still matches /a/b/c.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Links are measured as themselves and not followed, so what they point to isn't counted. A
// directory adds its own entry and what lies below it: 4096 for the folder, with files of 1000 and
// 500, gives 5596. A path that can't be read adds 0, and a listing that breaks off keeps the sum
// so far.
uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  if (status.type() == fs::file_type::directory)
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      total += size_of(it->path());
  return total;
}

void report(const Progress& progress, Step step) {
  if (progress) progress(step);
}

Outcome failed(Step step, std::string message) {
  return {Outcome::Kind::failed, step, std::move(message)};
}

}  // namespace

common::Result<AppDirectories> app_directories() {
  AppDirectories d;
  d.identifier = std::string(kIdentifier);
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/')
    return common::fail(common::ErrorKind::not_found, "no home directory");
  d.home = home;
  auto local = platform::folders::local_app_data();
  if (!local) return common::fail(common::ErrorKind::not_found, "no application data directory");
  d.app_data = *local;
  d.cache = *local;
  auto roaming = platform::folders::roaming_app_data();
  if (!roaming) return common::fail(common::ErrorKind::not_found, "no configuration directory");
  d.config = *roaming;
  return d;
}

std::string RemovalMethod::debug() const {
  if (!uninstaller) return "Manual";
  std::string escaped;
  for (char c : uninstaller->string()) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "Uninstaller(\"" + escaped + "\")";
}

common::Result<UninstallPlan> build_uninstall_plan(const AppDirectories& dirs,
                                                   const common::Result<fs::path>& exe) {
  UninstallPlan plan;
  plan.dirs = dirs;
  // Only the first target has a list of names to keep, so delete_targets clears that folder early
  // and passes the second by; finish_uninstall or the uninstaller deals with the second.
  plan.targets = {
      {dirs.app_data / dirs.identifier, std::vector<std::string>{std::string(kMarker), "EBWebView", "logs"},
       true},
      {dirs.config / dirs.identifier, std::nullopt, true},
  };
  const std::vector<std::string> roots = {dirs.home.string(), dirs.app_data.string(), dirs.cache.string(),
                                          dirs.config.string()};
  for (const auto& t : plan.targets)
    if (auto refusal = removal_refusal(dirs.identifier, t.path.string(), roots))
      return common::fail(common::ErrorKind::permission_denied, *refusal);
  // The uninstaller is looked for beside the real program file, with links resolved. An unknown
  // program path or a missing uninstaller isn't an error: the method stays manual and the user is
  // told to delete the program.
  if (exe) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(*exe, ec);
    if (!ec) {
      const fs::path candidate = canonical.parent_path() / std::string(kUninstaller);
      if (fs::is_regular_file(candidate, ec)) plan.method.uninstaller = candidate;
    }
  }
  return plan;
}

uint64_t total_size(const UninstallPlan& plan) {
  uint64_t total = 0;
  for (const auto& t : plan.targets) total += size_of(t.path);
  if (plan.method.uninstaller) total += size_of(plan.method.uninstaller->parent_path());
  return total;
}

// Units step by 1000 and the value is rounded to two decimals: 1536 gives p = 1 and "1.54 kB".
// Zero returns early because its logarithm isn't finite.
std::string format_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  if (bytes == 0) return "0 B";
  const double x = static_cast<double>(bytes);
  int p = std::min(8, static_cast<int>(std::floor(std::log(x) / 6.907755278982137)));
  double v = std::round(x / std::pow(1000.0, p) * 100.0) / 100.0;
  // Rounding can reach the next unit: 999999 bytes give 999.999 with p = 1, which rounds to 1000
  // and is shown as "1 MB" rather than "1000 kB".
  if (v == 1000 && p < 8) {
    v = 1;
    ++p;
  }
  return fmt::format("{} {}", v, kUnits[p]);
}

std::string dialog_text(const std::string& size, bool team_member, const RemovalMethod& method) {
  std::string text = fmt::format(
      "This permanently deletes {} from this {}: your library, search index, transcripts, models, downloads, "
      "caches, logs and saved sign-ins. This can't be undone. Your media files and exports aren't touched.",
      size, "PC");
  if (team_member) text += fmt::format(" This {} is removed from your teams and device sets.", "PC");
  text += method.uninstaller ? " Rovuvirod then quits and uninstalls."
                             : " Rovuvirod then quits; delete it to finish.";
  return text;
}

std::string_view log_name(Step step) {
  static constexpr std::string_view kNames[] = {"Teams",      "Firewall", "Shares", "Background",
                                                "LoginItems", "Keychain", "Files",  "Finishing"};
  return kNames[static_cast<int>(step)];
}

std::vector<fs::path> read_keep_paths(const fs::path& program_folder) {
  std::ifstream in(program_folder / std::string(kMarker), std::ios::binary);
  std::stringstream s;
  if (in) s << in.rdbuf();
  std::vector<fs::path> kept;
  std::string line;
  while (std::getline(s, line, '\n'))
    if (!line.empty()) kept.emplace_back(common::lossy_utf8(line));
  // The count is fixed before the loop adds resolved forms to the same list, so those aren't
  // resolved again. A path that resolves is then present in both forms, and one that doesn't stays
  // as written.
  const std::size_t listed = kept.size();
  for (std::size_t i = 0; i < listed; ++i) {
    std::error_code ec;
    auto canonical = fs::canonical(kept[i], ec);
    if (!ec) kept.push_back(canonical);
  }
  return kept;
}

// Tests whether a kept path lies in the folder or is the folder itself: /d/app holds /d/app/x/y
// but not /d/app2/y. The folder is tried as given and then resolved, to find a match through a
// link. A match also writes the warning, so callers needn't log it.
bool holds_kept_path(const fs::path& folder, const std::vector<fs::path>& kept) {
  auto holds = [&kept](const fs::path& f) {
    return std::any_of(kept.begin(), kept.end(),
                       [&f](const fs::path& k) { return starts_with_components(k, f); });
  };
  bool found = holds(folder);
  if (!found) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return false;
    found = holds(canonical);
  }
  if (found)
    ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] left {}: it holds files the system kept unsynced",
                                       folder.string()));
  return found;
}

std::optional<std::string> remove_path(const fs::path& path) {
  // Never follows a link: a link, at the top or inside, goes as itself.
  if (auto removed = platform::file::remove_tree(path); !removed) return removed.error().message;
  return std::nullopt;
}

// Only names directly in the folder are spared. A missing folder counts as done. One failed
// removal doesn't stop the others: the loop goes on and the first error is returned.
std::optional<std::string> clear_folder_except(const fs::path& folder,
                                               const std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::nullopt : std::optional(os_message(ec));
  std::optional<std::string> first;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (auto error = remove_path(it->path()); error && !first) first = error;
  }
  if (ec && !first) first = os_message(ec);
  return first;
}

// A target without a keep list, or with a kept path inside, is skipped. An error on one flagged
// removed_by_uninstaller is logged and passed over; on another it ends the loop and is returned.
std::optional<std::string> delete_targets(const std::vector<UninstallTarget>& targets,
                                          const std::vector<fs::path>& kept) {
  for (const auto& t : targets) {
    if (!t.keep) continue;
    if (holds_kept_path(t.path, kept)) continue;
    if (auto error = clear_folder_except(t.path, *t.keep)) {
      const std::string message = fmt::format("{}: {}", t.path.string(), *error);
      if (!t.removed_by_uninstaller) return message;
      ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] left {}", message));
    }
  }
  return std::nullopt;
}

System system() {
  return System{platform::process::system_runner(), [] { return platform::process::current_exe(); },
                [] { return app_directories(); }};
}

// done means that the last step was started on its thread, not that it has ended. A cancelled run
// leaves the switch and gives the default outcome.
UninstallOutcome UninstallPart::confirm_and_uninstall(const std::function<void(UninstallStep)>& progress) {
  const Outcome o = run(progress);
  switch (o.kind) {
    case Outcome::Kind::done:
      return UninstallOutcome{UninstallOutcome::Kind::done, UninstallStep::finishing, {}};
    case Outcome::Kind::failed:
      return UninstallOutcome{UninstallOutcome::Kind::failed, o.step, o.message};
    case Outcome::Kind::cancelled:
      break;
  }
  return UninstallOutcome{};
}

// The checks that can refuse run now; deletion waits until the caller runs the returned function.
// That function carries its own copy of the plan but a bare this, so the part must still exist
// then.
common::Result<std::function<void()>> UninstallPart::prepare_resume() {
  auto dirs = system_.directories();
  if (!dirs) return common::fail(common::ErrorKind::not_found, dirs.error().message);
  auto plan = build_uninstall_plan(*dirs, system_.current_exe());
  if (!plan) return common::fail(common::ErrorKind::permission_denied, plan.error().message);
  return std::function<void()>([this, plan = *plan] { resume_uninstall(plan); });
}

// Success needs an answer that parses and holds result data; anything else comes back as a text,
// which run puts in its log. The timeout is the caller's, as run allows 45 seconds for the first
// try and 30 for the second.
std::optional<std::string> UninstallPart::prepare_uninstall(bool leave_teams, std::chrono::seconds timeout) {
  auto client = controller_.client();
  if (!client) return client.error().message;
  ControllerRequest request;
  request.procedure = "storage.prepareUninstall";
  request.body = nlohmann::json{{"acknowledgeDataLoss", true}, {"leaveTeams", leave_teams}}.dump();
  request.timeout = timeout;
  auto response = (*client)->send(request);
  if (!response) return response.error().message;
  auto json = parse_controller_answer(response->body);
  if (!json) return json.error().message;
  auto data = trpc_result_data(*json);
  if (!data) return data.error().message;
  return std::nullopt;
}

std::optional<std::string> UninstallPart::stop_shares() {
  if (!shares_) return std::nullopt;
  return shares_->remove_all();
}

std::optional<std::string> UninstallPart::stop_background() {
  auto managed = host_.managed();
  if (!managed) return std::nullopt;
  std::lock_guard lock(managed->mutex);
  managed->manager->request_shutdown("uninstall");
  return std::nullopt;
}

std::optional<std::string> UninstallPart::remove_login_item() {
  if (!login_entry_ || !login_entry_->read_run_entry().command) return std::nullopt;
  auto exe = system_.current_exe();
  if (!exe) return fmt::format("current executable: {}", exe.error().message);
  if (auto error = apply_start_at_login(login_entry_, false))
    return fmt::format("remove login entry: {}", *error);
  return std::nullopt;
}

Outcome UninstallPart::run(const Progress& progress) {
  const System& sys = system_;
  auto dirs = sys.directories();
  if (!dirs) return failed(Step::files, dirs.error().message);
  auto plan = build_uninstall_plan(*dirs, sys.current_exe());
  if (!plan) return failed(Step::files, plan.error().message);
  const std::string size = format_size(total_size(*plan));
  const SessionStatus status = session_ ? session_->status() : SessionStatus{};
  const bool team_member =
      status.kind == SessionStatus::Kind::signed_in && status.organization_id.has_value();
  platform::shell::MessageDialog dialog;
  dialog.title = std::string(kProductName);
  dialog.text = "Uninstall Rovuvirod and delete all data?\n\n" + dialog_text(size, team_member, plan->method);
  dialog.kind = platform::shell::MessageKind::warning;
  dialog.buttons = platform::shell::MessageButtons::ok_cancel;
  dialog.ok_label = "Uninstall and Delete";
  dialog.cancel_label = "Cancel";
  if (app_.shell.has_window(lib::kMainLabel)) dialog.parent = std::string(lib::kMainLabel);
  // What comes before this only reads and measures. The marker and the flag are touched after it,
  // so a cancel changes neither.
  if (app_.shell.message_dialog(dialog) != platform::shell::DialogAnswer::ok) {
    ROVU_LOG_INFO(kTarget, "[uninstall] cancelled");
    return {Outcome::Kind::cancelled, Step::files, ""};
  }
  ROVU_LOG_INFO(kTarget, fmt::format("[uninstall] confirmed; removal {}", plan->method.debug()));

  // Read before the flag is set below. After a failed step the user may confirm again in the same
  // run of the program; the flag is then already true, and the team and firewall steps aren't
  // repeated.
  const bool ran_before = state_.flags.uninstalling.load();
  const fs::path program = plan->program_folder();
  const fs::path marker = program / std::string(kMarker);
  // The marker is made, or kept as it is.
  if (auto made = platform::file::create_dirs(program, platform::file::FileAccess::process_default); !made)
    return failed(Step::files, fmt::format("write {}: {}", marker.string(), made.error().message));
  namespace file = platform::file;
  if (auto touched =
          file::File::open(marker, file::Open::write | file::Open::create, file::FileAccess::process_default);
      !touched)
    return failed(Step::files, fmt::format("write {}: {}", marker.string(), touched.error().text()));
  state_.flags.uninstalling = true;

  if (!ran_before) {
    report(progress, Step::teams);
    // This call needs a controller that still serves, so it comes before the background step asks
    // it to shut down. A failure isn't fatal: after a wait it is tried once more without leaving
    // the teams, and a second failure is only logged.
    if (auto error = prepare_uninstall(true, std::chrono::seconds(45))) {
      ROVU_LOG_WARN(
          kTarget,
          fmt::format("[uninstall] prepareUninstall failed ({}); retrying without leaving teams", *error));
      // The wait goes on while the controller gives no answer or is starting, converting or
      // parked. Converting on the first probe means a 500 ms sleep and another probe; an answer
      // with a different phase, or with none, ends the wait. The deadline is checked after a
      // probe, so at least one is made, and when it passes the second call is still tried.
      const auto deadline = app_.clock.steady_now() + sys.controller_wait;
      while (true) {
        const auto probe = controller_manager::poll_ready_state(controller_, "uninstall");
        if (probe.kind == controller_manager::ReadyProbe::Kind::answered) {
          const auto phase = probe.state.phase;
          if (!phase || (*phase != controller_manager::ControllerPhase::starting &&
                         *phase != controller_manager::ControllerPhase::converting &&
                         *phase != controller_manager::ControllerPhase::parked))
            break;
        }
        if (app_.clock.steady_now() >= deadline) {
          ROVU_LOG_WARN(kTarget, "[uninstall] controller not serving after 20s");
          break;
        }
        app_.clock.sleep_for(std::chrono::milliseconds(500), app_.stopping());
      }
      if (auto again = prepare_uninstall(false, std::chrono::seconds(30)))
        ROVU_LOG_WARN(kTarget,
                      fmt::format("[uninstall] prepareUninstall failed again ({}); this device stays in its "
                                  "teams and its keychain items are left to the sweep",
                                  *again));
      else
        ROVU_LOG_INFO(kTarget, "[uninstall] controller shredded its keychain items");
    } else {
      ROVU_LOG_INFO(kTarget, "[uninstall] controller left its teams and shredded its keychain items");
    }
    report(progress, Step::firewall);
    if (firewall_) firewall_->remove_rule_for_uninstall();
  }
  // From here a failed step ends the run, and run leaves the flag set, so the next attempt begins
  // with the shares. These steps therefore have to accept being repeated.
  report(progress, Step::shares);
  if (auto error = stop_shares()) return failed(Step::shares, *error);
  report(progress, Step::background);
  if (auto error = stop_background()) return failed(Step::background, *error);
  report(progress, Step::login_items);
  if (auto error = remove_login_item()) return failed(Step::login_items, *error);
  // This step is only reported: the keychain items are left to the controller's answer to
  // prepareUninstall.
  report(progress, Step::keychain);
  report(progress, Step::files);
  if (auto error = delete_targets(plan->targets, read_keep_paths(program)))
    return failed(Step::files, *error);
  report(progress, Step::finishing);
  // finish_uninstall destroys the windows and ends the program, so it waits on a thread while run
  // returns its outcome. The plan is copied, as the local one ends with run.
  auto started = app_.spawn_thread("", [this, plan = *plan, pause = sys.finishing_pause] {
    app_.clock.sleep_for(pause, app_.stopping());
    finish_uninstall(plan);
  });
  if (!started) return failed(Step::finishing, started.error().message);
  return {Outcome::Kind::done, Step::finishing, ""};
}

void UninstallPart::finish_uninstall(const UninstallPlan& plan) {
  const System& sys = system_;
  // The wait below can time out while the posted task is still to run; shared ownership then keeps
  // the promise valid for it.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  auto posted = app_.shell.post_main([this, done] {
    for (const auto& label : app_.shell.window_labels()) (void)app_.shell.destroy_window(label);
    done->set_value();
  });
  if (posted) closed.wait_for(sys.window_wait);

  const fs::path program = plan.program_folder();
  const auto kept = read_keep_paths(program);
  const bool with_uninstaller = plan.method.uninstaller.has_value();
  // Holds the folders this program has to remove itself. With an uninstaller the flagged targets
  // are its job, and as the plan flags both, the list is then empty; without one both are chosen,
  // except a folder with kept paths.
  std::vector<fs::path> chosen;
  for (const auto& t : plan.targets) {
    if (t.removed_by_uninstaller && with_uninstaller) continue;
    if (holds_kept_path(t.path, kept)) continue;
    chosen.push_back(t.path);
  }
  (void)state_.take_exit_deletions();  // the list is replaced whole
  // Queued before removal is tried, so a path that can't be removed now is still on the exit list.
  for (const auto& p : chosen) state_.add_exit_deletion(p);
  for (const auto& p : chosen) {
    if (p == program) continue;
    if (auto error = remove_path(p))
      ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] left {}: {}", p.string(), *error));
  }
  const fs::path marker = program / std::string(kMarker);
  if (std::find(chosen.begin(), chosen.end(), program) != chosen.end()) {
    // The marker stays until the rest of the folder is gone: contents first, then the marker, then
    // the folder. An error stops the chain, so a folder that couldn't be cleared still has its
    // marker.
    auto error = clear_folder_except(program, {std::string(kMarker)});
    if (!error) error = remove_path(marker);
    if (!error) error = remove_path(program);
    if (error) ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] left {}: {}", program.string(), *error));
  } else {
    for (const auto& t : plan.targets) {
      if (t.removed_by_uninstaller && with_uninstaller) continue;
      if (t.path != program) continue;
      if (auto error = remove_path(marker))
        ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] left {}: {}", marker.string(), *error));
      break;
    }
  }
  if (with_uninstaller) {
    const fs::path& u = *plan.method.uninstaller;
    if (auto started = sys.runner->start_detached(u, {"/S", "/DELETEAPPDATA"}))
      ROVU_LOG_INFO(kTarget, fmt::format("[uninstall] started {}", u.string()));
    else
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[uninstall] {} not started: {}", u.string(), started.error().message));
  } else {
    ROVU_LOG_INFO(kTarget, fmt::format("[uninstall] app left for the user: {}", plan.method.debug()));
  }
  app_.shell.request_exit(0);
}

// Carries on without the dialog, team or firewall work, from a plan made in prepare_resume.
// Trouble with the shares, the background or the login item is logged and passed over, where run
// would stop.
void UninstallPart::resume_uninstall(const UninstallPlan& plan) {
  auto step = [](Step s, std::optional<std::string> error) {
    if (error)
      ROVU_LOG_WARN(kTarget, fmt::format("[uninstall] {} failed ({}); going on", log_name(s), *error));
  };
  ROVU_LOG_INFO(kTarget, "[uninstall] resume: Shares");
  step(Step::shares, stop_shares());
  ROVU_LOG_INFO(kTarget, "[uninstall] resume: Background");
  step(Step::background, stop_background());
  ROVU_LOG_INFO(kTarget, "[uninstall] resume: LoginItems");
  step(Step::login_items, remove_login_item());
  ROVU_LOG_INFO(kTarget, "[uninstall] resume: Keychain");
  ROVU_LOG_INFO(kTarget, "[uninstall] resume: Files");
  // An error returned here stops the resume: the user is told, the exit code is 1, and
  // finish_uninstall isn't reached. This pass spares the marker by name, so it is still there for
  // another try.
  if (auto error = delete_targets(plan.targets, read_keep_paths(plan.program_folder()))) {
    ROVU_LOG_ERROR(kTarget, fmt::format("[uninstall] resume stopped at {}: {}", "Files", *error));
    platform::shell::MessageDialog dialog;
    dialog.title = "Rovuvirod couldn't finish uninstalling";
    dialog.text = fmt::format("Open Rovuvirod again to try again. ({})", *error);
    dialog.kind = platform::shell::MessageKind::error;
    (void)app_.shell.message_dialog(dialog);
    app_.shell.request_exit(1);
    return;
  }
  finish_uninstall(plan);
}

}  // namespace rovuvirod::desktop::uninstall

namespace rovuvirod::desktop {

// session, shares, login_entry and firewall may be null; the work that needs one is then skipped,
// or the status read as empty. The other objects are kept by reference and must outlive the part,
// which in turn must outlive the thread that run starts.
std::unique_ptr<Uninstall> make_uninstall(const AppContext& app, ProgramState& state, ControllerHost& host,
                                          const ControllerLink& controller, const SessionReader* session,
                                          FileStreaming* shares, LoginEntry* login_entry,
                                          PeerFirewall* firewall, uninstall::System system) {
  return std::make_unique<uninstall::UninstallPart>(app, state, host, controller, session, shares,
                                                    login_entry, firewall, std::move(system));
}

}  // namespace rovuvirod::desktop
