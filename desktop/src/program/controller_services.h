// The controller's parts of the program's services: the run's transport, the
// supervisor, the blocking controller client, the presence reporter, the
// profile switch and the media scheme, wired together.
#pragma once

#include <memory>

#include "ipc.h"
#include "program/app.h"
#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop {

// Fills the controller parts of the options for the program.
void add_controller_services(AppOptions& options, const BuildSettings& settings);

}  // namespace rovuvirod::desktop
