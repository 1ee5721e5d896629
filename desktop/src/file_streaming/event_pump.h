// The controller's file-streaming events: one long request to
// "fileStreaming.events" while the share serves, its server-sent events
// waking the service (locations changed), queueing hydrate requests and
// waking the engines, reconnected with a back-off when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "file_streaming/hydrate.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop::ipc {
class TransportCell;
}

namespace rovuvirod::desktop::file_streaming {

inline constexpr std::string_view kEventsProcedure = "fileStreaming.events";

struct PumpHooks {
  std::shared_ptr<ipc::TransportCell> cell;
  std::function<bool()> wanted;  // events_wanted
  std::function<void()> wake_service;
  std::function<void()> wake_all_engines;
  std::function<void(HydrateRequest)> queue_hydrate;
  common::Clock* clock = nullptr;
};

// One connection, from the request to its end; answers why it ended.
std::string pump_attempt(const PumpHooks& hooks, SteadyTime& last_batch);

// The body of the "file-streaming-events" thread, until `stop`; `parker`
// ends its waits early.
void event_pump(const PumpHooks& hooks, Parker& parker, std::stop_token stop);

}  // namespace rovuvirod::desktop::file_streaming
