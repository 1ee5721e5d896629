// File streaming in the program: the read reporter, the service loop and the
// stop of the engines at exit, wired into the program's services.
#pragma once

#include "app.h"

namespace rovuvirod::desktop::file_streaming {

// Fills the file-streaming parts of `services`; the controller parts
// (transport, client) must be there already.
void add_file_streaming_services(Services& services);

}  // namespace rovuvirod::desktop::file_streaming
