// Calls of the controller's procedures, and the procedures the shell calls
// directly with what their callers rely on.
//
// ControllerClient is the narrow seam to the controller's transport: the
// supervisor's blocking HTTPS client (loopback, the controller's own
// certificate, the per-run transport secret) implements it, and tests put an
// in-process fake behind it. A call names a procedure; the client forms the
// address "{base}/trpc/{procedure}" and adds the secret. ControllerLink hands
// the parts of the program the client of the current run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {

struct ControllerRequest {
  enum class Method : uint8_t { get, post };
  Method method = Method::post;
  std::string procedure;  // "team.setPreferences"
  std::string body;       // JSON text of a POST; empty for a GET
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{30000};  // the whole request
};

struct ControllerResponse {
  int status = 200;
  std::string body;
};

class ControllerClient {
 public:
  virtual ~ControllerClient() = default;
  // Sends one request and reads the whole answer. Fails on transport errors
  // (refused, timed out, ...) with the failure's text; any HTTP status is an
  // answer.
  virtual common::Result<ControllerResponse> send(const ControllerRequest& request) = 0;
};

// The procedures of the controller that the shell calls itself.
namespace procedures {

// The exit path's opt-out of staying available: POST {"stayAvailable": false},
// 10 s. Data whose "stayAvailable" is false means the controller took it.
inline constexpr std::string_view kSetPreferences = "team.setPreferences";
inline constexpr std::chrono::seconds kSetPreferencesTimeout{10};
// The quit-time flush: POST {"deadlineMs": 8000}, 9 s. Data with the
// non-negative integers "written" and "pending"; 404 means the controller
// lacks the procedure.
inline constexpr std::string_view kFlushProjectFiles = "project.files.flush";
inline constexpr std::chrono::seconds kFlushProjectFilesTimeout{9};
inline constexpr uint64_t kFlushDeadlineMs = 8000;
// Pausing and resuming: POST {}, the client's default of 30 s; a 2xx status
// is success.
inline constexpr std::string_view kPause = "control.pause";
inline constexpr std::string_view kResume = "control.resume";
// The editing-program sessions: GET without input, header
// x-rovuvirod-internal-probe "nle-sessions", 3 s. Data
// {sessions: [{documentName?, projectName}]}.
inline constexpr std::string_view kNleSessions = "control.nleSessions";
inline constexpr std::chrono::seconds kNleSessionsTimeout{3};
inline constexpr std::string_view kProbeHeader = "x-rovuvirod-internal-probe";
// The uninstall's preparation: POST {"acknowledgeDataLoss": true,
// "leaveTeams": bool}, 45 s when leaving teams, else 30 s. Any data means done.
inline constexpr std::string_view kPrepareUninstall = "storage.prepareUninstall";
inline constexpr std::chrono::seconds kPrepareUninstallLeavingTimeout{45};
inline constexpr std::chrono::seconds kPrepareUninstallTimeout{30};

}  // namespace procedures

// Where the parts of the program get the controller's client: the run's
// transport once the first start wrote it. Any thread.
class ControllerLink {
 public:
  virtual ~ControllerLink() = default;
  // The client, or why there is none yet.
  virtual common::Result<std::shared_ptr<ControllerClient>> client() const = 0;
};

// The link of a program without a controller transport: every call fails
// with "the controller transport is not written yet".
std::unique_ptr<ControllerLink> unavailable_controller_link();

}  // namespace rovuvirod::desktop
