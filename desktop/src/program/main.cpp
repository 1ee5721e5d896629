// rovuvirod-desktop: the desktop program.
#include "program/controller_services.h"
#include "program/entry.h"
#include "program/lifecycle.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/platform/folders.h"
#include "session/session_app.h"

// Every hook is set before run, which takes them by const reference and never returns, so `hooks`
// stays alive for the whole program.
int main(int argc, char** argv) {
  rovuvirod::desktop::lib::EntryHooks hooks;
  rovuvirod::desktop::lifecycle::add_entry_hooks(hooks, rovuvirod::desktop::BuildSettings::from_build());
  // Works on the same folder that the crash reporter's hook builds, local data plus kIdentifier.
  // Without a local data folder the text returned counts as a failure.
  hooks.remove_file_streaming = []() -> std::optional<std::string> {
    const auto local = rovuvirod::platform::folders::local_app_data();
    if (!local) return "no application data directory";
    return rovuvirod::desktop::remove_file_streaming(*local / std::string(rovuvirod::desktop::kIdentifier));
  };
  hooks.parts = [](rovuvirod::desktop::AppOptions& options) {
    const auto settings = rovuvirod::desktop::BuildSettings::from_build();
    rovuvirod::desktop::add_controller_services(options, settings);
    // Follows the controller services because add_session_services clears the reader, sign-in and
    // gate already in the options. When no session service is made, those stay as they are.
    if (auto session = rovuvirod::desktop::auth::make_session_service(settings))
      rovuvirod::desktop::auth::add_session_services(options, *session,
                                                     rovuvirod::desktop::auth::program_login_entry());
    options.with_file_streaming = true;
    rovuvirod::desktop::lifecycle::add_lifecycle_services(options, settings);
  };
  rovuvirod::desktop::lib::run(argc, argv, hooks);
}
