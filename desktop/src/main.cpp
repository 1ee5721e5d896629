// rovuvirod-desktop: the desktop program.
#include "build_settings.h"
#include "controller_services.h"
#include "file_streaming/program.h"
#include "lib/entry.h"
#include "lifecycle.h"
#include "session/session_app.h"

int main(int argc, char** argv) {
  rovuvirod::desktop::lib::EntryHooks hooks;
  rovuvirod::desktop::lifecycle::add_entry_hooks(hooks, rovuvirod::desktop::BuildSettings::from_build());
  hooks.services = [] {
    rovuvirod::desktop::Services services;
    const auto settings = rovuvirod::desktop::BuildSettings::from_build();
    rovuvirod::desktop::add_controller_services(services, settings);
    if (auto session = rovuvirod::desktop::auth::make_session_service(settings))
      rovuvirod::desktop::auth::add_session_services(services, *session,
                                                     rovuvirod::desktop::auth::program_login_entry());
    rovuvirod::desktop::file_streaming::add_file_streaming_services(services);
    rovuvirod::desktop::lifecycle::add_lifecycle_services(services, settings);
    return services;
  };
  rovuvirod::desktop::lib::run(argc, argv, hooks);
}
