// The page's commands: the one invoke handler with the table of every
// command the page can call (which run at once on the event loop and which
// as tasks on the program's runtime), and the command guard that judges
// every call by the command authority. The bodies front the other parts of
// the program (src/commands_bodies.h); a name that is not in the table
// answers "Command <name> not found".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {

struct AppContext;
class ControllerHost;
class ControllerLink;
class FileStreaming;
class LinkRouter;
class LoginEntry;
class MediaLoads;
class PeerFirewall;
class ProgramState;
class RenditionResolver;
class SignIn;
class SystemOpener;
class Tray;
class Uninstall;
class Updater;
namespace close_request {
class CloseRequests;
}
namespace controller_manager {
class ControllerProfiles;
}
namespace exit_intent {
class ExitPath;
}
namespace ipc {
class TransportCell;
class TrpcRequests;
class TrpcSubscriptions;
}  // namespace ipc

// What the commands front; everything outlives the command table. The
// pointers are parts this build or test may lack; each command says what it
// answers then.
struct CommandParts {
  const AppContext& context;
  ProgramState& state;
  close_request::CloseRequests& close_requests;
  exit_intent::ExitPath& exit;
  ControllerHost& controller_host;
  controller_manager::ControllerProfiles& controller_profiles;
  const ControllerLink& controller;
  ipc::TrpcRequests& trpc_requests;
  ipc::TrpcSubscriptions& trpc_subscriptions;
  LinkRouter& links;
  SystemOpener& opener;
  // Where saved documents and exports go; none: the user's Downloads folder.
  const std::optional<std::filesystem::path>& downloads_dir;
  ipc::TransportCell* controller_transport;  // none: the relayed calls fail as before a start
  FileStreaming* file_streaming;
  LoginEntry* login_entry;
  MediaLoads* media_loads;
  RenditionResolver* renditions;  // none: rendition paths are asked of the controller
  SignIn* sign_in;
  Tray* tray;
  Updater* updater;
  Uninstall* uninstall;
  PeerFirewall* firewall;
};

class Commands {
 public:
  explicit Commands(CommandParts parts) : parts_(parts) {}
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Judges a call with the command authority: "Command <key> not allowed by ACL".
  common::Status judge(const platform::shell::InvokeCall& call) const;
  // Runs one of the page's commands (synchronous ones at once, the others on
  // the program's runtime); false when the name is none of them.
  bool dispatch(const platform::shell::InvokeCall& call, const platform::shell::Respond& respond);

  // The names of every command of the page, in the table's order.
  static std::vector<std::string_view> names();

 private:
  CommandParts parts_;
};

}  // namespace rovuvirod::desktop
