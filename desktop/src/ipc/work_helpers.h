// Letting the controller rest once the main window is gone: its search
// models released, and, when it has no pending work, a quiesce. Fire and
// forget: each runs as a task and says what happened only in debug lines.
#pragma once

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::ipc {

void unload_search_models(App& app);
void quiesce_if_idle(App& app);

}  // namespace rovuvirod::desktop::ipc
