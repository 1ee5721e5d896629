// Editing-program sessions: before a quit stops the share, the controller is
// asked which editing programs hold files of it open, and the user confirms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerLink;
struct Flags;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::nle_session {

struct Session {
  std::optional<std::string> document_name;
  std::string project_name;
  friend bool operator==(const Session&, const Session&) = default;
};

// The sessions of the data of a "control.nleSessions" answer: its
// "sessions" array of {documentName?, projectName} records (or two-element
// arrays in that order); other keys ignored.
common::Result<std::vector<Session>> read_sessions(const nlohmann::json& data);

// One line per session: "• doc in “project”" or "• “project”", joined by LF.
std::string session_lines(const std::vector<Session>& sessions);

// Body of the ask's thread: asks the controller, asks the user when sessions
// are open, and either lets the held-back exit through or leaves the program
// running.
void query_nle_sessions(const AppContext& app, Flags& flags, const ControllerLink& controller, int exit_code);

}  // namespace rovuvirod::desktop::nle_session
