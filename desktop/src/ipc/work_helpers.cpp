/*
 * Sends the controller requests that let it wind down, over a client fetched from the link on each
 * call. Releasing the search models is a single post, while the quiesce is posted only after a
 * query has shown that no work is left. A failed step ends the call without a retry or an error to
 * the caller.
 */
#include "ipc/work_helpers.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::ipc {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::ipc";
// Stands for a count that could not be read. It must not be 0, since 0 means idle.
constexpr uint64_t kMissing = std::numeric_limits<uint64_t>::max();

uint64_t count(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  // A negative number, a fraction, a string or an absent member all give kMissing.
  return it != data.end() && it->is_number_unsigned() ? it->get<uint64_t>() : kMissing;
}

}  // namespace

void ControllerRest::unload_search_models() const {
  auto client = link_.client();
  if (!client) {
    ROVU_LOG_DEBUG(kTarget, fmt::format("[unload_search_models] no client: {}", client.error().message));
    return;
  }
  ControllerRequest request;
  request.method = ControllerRequest::Method::post;
  request.procedure = "search.unload";
  request.timeout = std::chrono::seconds(2);
  if (auto sent = (*client)->send(request); !sent)
    ROVU_LOG_DEBUG(kTarget,
                   fmt::format("[unload_search_models] search.unload post failed: {}", sent.error().message));
}

void ControllerRest::quiesce_if_idle() const {
  auto client = link_.client();
  if (!client) {
    ROVU_LOG_DEBUG(kTarget, fmt::format("[quiesce_if_idle] no client: {}", client.error().message));
    return;
  }
  ControllerRequest query;
  query.method = ControllerRequest::Method::get;
  query.procedure = "control.getPendingWork";
  query.timeout = std::chrono::milliseconds(500);
  auto reply = (*client)->send(query);
  if (!reply) {
    ROVU_LOG_DEBUG(kTarget,
                   fmt::format("[quiesce_if_idle] getPendingWork failed: {}", reply.error().message));
    return;
  }
  auto json = parse_controller_answer(reply->body);
  if (!json) return;
  // Both start as missing, so an answer without a data object is treated like a busy controller.
  uint64_t remaining = kMissing, in_flight = kMissing;
  if (auto data = trpc_result_data(*json); data && data->is_object()) {
    remaining = count(*data, "remaining");
    in_flight = count(*data, "inFlight");
  }
  // Both counts must be present and 0: remaining=0 with no inFlight still skips the quiesce.
  if (remaining != 0 || in_flight != 0) {
    ROVU_LOG_DEBUG(
        kTarget, fmt::format("[quiesce_if_idle] skipping (remaining={}, inFlight={})", remaining, in_flight));
    return;
  }
  ControllerRequest quiesce;
  quiesce.method = ControllerRequest::Method::post;
  quiesce.procedure = "control.quiesce";
  quiesce.timeout = std::chrono::seconds(2);
  if (auto sent = (*client)->send(quiesce); !sent)
    ROVU_LOG_DEBUG(kTarget, fmt::format("[quiesce_if_idle] quiesce post failed: {}", sent.error().message));
}

}  // namespace rovuvirod::desktop::ipc
