/*
 * Holds a quit back while editing programs have shared files open, until the user confirms it. The
 * thread body fetches the session list from the controller, parses it strictly and, if it is not
 * empty, shows a dialog that lists the sessions. Confirming, an empty list and a failed query all
 * end the same way: the flags are set and the exit is requested again with the same code.
 * Cancelling requests no exit.
 */
#include "exit/nle_session.h"

#include <fmt/format.h>

#include "controller_client.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::nle_session {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::nle_session";

// Null becomes an empty optional and any other non-string is an error, so callers that need a
// value must check for the empty case themselves.
common::Result<std::optional<std::string>> optional_text(const Json& v, std::string_view what) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(ErrorKind::invalid_argument, fmt::format("{} is not a string", what));
  return std::optional<std::string>(v.get<std::string>());
}

// Accepts both encodings of a record: [null, "Cut"] and {"projectName": "Cut"} give the same
// session, without a document name and with project "Cut".
common::Result<Session> read_session(const Json& v) {
  Session s;
  if (v.is_array()) {
    if (v.size() != 2) return fail(ErrorKind::invalid_argument, "a session array has two values");
    s.document_name = ROVU_TRY(optional_text(v[0], "documentName"));
    auto project = ROVU_TRY(optional_text(v[1], "projectName"));
    // optional_text lets null pass, but a project name is required, so null is refused here.
    if (!project) return fail(ErrorKind::invalid_argument, "projectName is not a string");
    s.project_name = std::move(*project);
    return s;
  }
  if (!v.is_object()) return fail(ErrorKind::invalid_argument, "a session is not an object");
  if (auto d = v.find("documentName"); d != v.end())
    s.document_name = ROVU_TRY(optional_text(*d, "documentName"));
  auto p = v.find("projectName");
  if (p == v.end()) return fail(ErrorKind::invalid_argument, "a session has no projectName");
  if (!p->is_string()) return fail(ErrorKind::invalid_argument, "projectName is not a string");
  s.project_name = p->get<std::string>();
  return s;
}

// Any failed step, from getting the client to reading the list, returns its error at once; the
// caller treats that as no open sessions.
common::Result<std::vector<Session>> ask_controller(const ControllerLink& controller) {
  auto client = ROVU_TRY(controller.client());
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = std::string(procedures::kNleSessions);
  request.headers.emplace_back(procedures::kProbeHeader, "nle-sessions");
  request.timeout = procedures::kNleSessionsTimeout;
  // The status is not looked at: the body alone decides.
  auto response = ROVU_TRY(client->send(request));
  auto json = ROVU_TRY(parse_controller_answer(response.body));
  return read_sessions(ROVU_TRY(trpc_result_data(json)));
}

}  // namespace

common::Result<std::vector<Session>> read_sessions(const Json& data) {
  const Json* sessions = nullptr;
  if (data.is_object())
    if (auto it = data.find("sessions"); it != data.end()) sessions = &*it;
  if (!sessions || !sessions->is_array()) return fail(ErrorKind::invalid_argument, "no sessions array");
  std::vector<Session> out;
  // One malformed record fails the whole list instead of being left out of it.
  for (const Json& v : *sessions) out.push_back(ROVU_TRY(read_session(v)));
  return out;
}

// The line feed goes in front of every line but the first, so the text has no trailing break, and
// an empty list gives an empty string.
std::string session_lines(const std::vector<Session>& sessions) {
  std::string out;
  for (const Session& s : sessions) {
    if (!out.empty()) out += '\n';
    out += s.document_name ? fmt::format("\u2022 {} in \u201c{}\u201d", *s.document_name, s.project_name)
                           : fmt::format("\u2022 \u201c{}\u201d", s.project_name);
  }
  return out;
}

void query_nle_sessions(const AppContext& app, Flags& flags, const ControllerLink& controller,
                        int exit_code) {
  auto sessions = ask_controller(controller);
  // A controller that cannot answer must not keep the program from quitting, so the error is
  // logged and the dialog is skipped.
  if (!sessions)
    ROVU_LOG_INFO(kTarget,
                  fmt::format("[nle] open sessions unknown ({}); none assumed", sessions.error().message));
  if (sessions && !sessions->empty()) {
    const std::size_t count = sessions->size();
    ROVU_LOG_INFO(kTarget, fmt::format("[nle] quit asks about {} open session(s)", count));
    platform::shell::MessageDialog dialog;
    dialog.title = "Quit Rovuvirod and stop sharing?";
    dialog.text =
        "Rovuvirod is sharing files with editing apps on this device. Quitting now stops Rovuvirod.\n" +
        session_lines(*sessions);
    dialog.kind = platform::shell::MessageKind::info;
    dialog.buttons = platform::shell::MessageButtons::ok_cancel;
    dialog.ok_label = "Quit";
    dialog.cancel_label = "Cancel";
    // This thread waits here for the user. Any answer other than ok counts as a cancel.
    const bool quit = app.shell.message_dialog(dialog) == platform::shell::DialogAnswer::ok;
    ROVU_LOG_INFO(kTarget,
                  fmt::format("[nle] quit with {} open session(s): {}", count, quit ? "ended" : "kept"));
    flags.nle_ask_open = false;
    if (!quit) {
      // After a cancel, nle_ask_done and exit_approved are not set here and no exit is requested,
      // so the held-back quit does not go on.
      flags.quit_requested = false;
      return;
    }
  }
  // The flags are set before the exit is requested, because the run-event handler may act on that
  // request from the main thread before this function returns.
  flags.nle_ask_open = false;
  flags.nle_ask_done = true;
  flags.exit_approved = true;
  app.shell.request_exit(exit_code);
}

}  // namespace rovuvirod::desktop::nle_session
