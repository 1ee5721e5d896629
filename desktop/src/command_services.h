// The work of the program's other parts that the page's commands front: the
// sign-in, the updater, the tray's keep-awake, the login entry, the deep
// links, the uninstall, the firewall rule and the file-streaming share. An
// empty function is a part this build does not have; each command says what
// it answers then.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {

class App;

// The body of a command whose work another part owns: it reads its own
// arguments and answers with JSON text or a rejection.
using CommandBody = std::function<common::Result<std::string>(App&, const platform::shell::InvokeCall&)>;

struct CommandServices {
  // Opens a URL or a path with the system's default handler.
  std::function<common::Status(std::string_view target)> open_with_system_handler;
  // Where "Acknowledgements.txt" lives; without it the executable's folder.
  std::function<common::Result<std::filesystem::path>()> resource_dir;

  // --- Local files ------------------------------------------------------------------------------
  // A library file's rendition as a local path, or the failure as the page
  // receives it; without it the path is asked of the controller directly.
  struct ResolveFailure {
    std::string message;
    std::optional<std::string> reason_code;
    uint16_t status = 503;
  };
  std::function<std::expected<std::string, ResolveFailure>(std::string_view file_id, std::string_view name)>
      resolve_rendition_file;
  // A whole-file read registered under a load id: the flag it watches is set
  // when the id is cancelled; none when the id was cancelled already. The
  // returned function ends the registration. Without it reads run unregistered.
  struct LoadRegistration {
    std::shared_ptr<const std::atomic<bool>> aborted;
    std::function<void()> unregister;
  };
  std::function<std::optional<LoadRegistration>(std::string_view load_id)> register_local_load;

  // Bodies of commands owned elsewhere ("app_about_show", "updater_install_toast",
  // "file_streaming_status", ...), by command name.
  std::map<std::string, CommandBody, std::less<>> bodies;
};

}  // namespace rovuvirod::desktop
