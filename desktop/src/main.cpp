// rovuvirod-desktop: the desktop program.
#include "build_settings.h"
#include "controller_services.h"
#include "lib/entry.h"
#include "lifecycle.h"

int main(int argc, char** argv) {
  rovuvirod::desktop::lib::EntryHooks hooks;
  rovuvirod::desktop::lifecycle::add_entry_hooks(hooks, rovuvirod::desktop::BuildSettings::from_build());
  hooks.services = [] {
    rovuvirod::desktop::Services services;
    rovuvirod::desktop::add_controller_services(services, rovuvirod::desktop::BuildSettings::from_build());
    rovuvirod::desktop::lifecycle::add_lifecycle_services(services,
                                                          rovuvirod::desktop::BuildSettings::from_build());
    return services;
  };
  rovuvirod::desktop::lib::run(argc, argv, hooks);
}
