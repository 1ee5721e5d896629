// Telling the controller which account the desktop is signed in to
// (identity.sync), whenever that may have changed: after every change of the
// session status, after every controller start that became ready, and once
// more, synchronously, while signing out. Pushes are ordered; a push
// overtaken by a newer change gives up silently.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace rovuvirod::desktop {

struct AppContext;
class ControllerLink;
class SessionReader;

class ControllerIdentity {
 public:
  virtual ~ControllerIdentity() = default;
  // A new generation and a push of it, retried on a thread of its own.
  virtual void trigger() = 0;
  // A new generation pushed now, blocking: none when the controller took it,
  // else the failure's text.
  virtual std::optional<std::string> sync_now() = 0;
};

// The program's: the status of `session` (none: not known, nothing is
// pushed) through `controller`. Both outlive it.
std::unique_ptr<ControllerIdentity> make_controller_identity(const AppContext& app,
                                                             const ControllerLink& controller,
                                                             const SessionReader* session);

}  // namespace rovuvirod::desktop
