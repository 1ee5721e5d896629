// rovuvirod-desktop: the desktop program.
#include "build_settings.h"
#include "controller_services.h"
#include "file_streaming/program.h"
#include "lib/entry.h"

int main(int argc, char** argv) {
  rovuvirod::desktop::lib::EntryHooks hooks;
  hooks.services = [] {
    rovuvirod::desktop::Services services;
    rovuvirod::desktop::add_controller_services(services, rovuvirod::desktop::BuildSettings::from_build());
    rovuvirod::desktop::file_streaming::add_file_streaming_services(services);
    return services;
  };
  rovuvirod::desktop::lib::run(argc, argv, hooks);
}
