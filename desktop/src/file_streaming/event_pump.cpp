/*
 * Keeps one long server-sent-event request open to the controller and turns what arrives into
 * wake-ups and queued hydrates. event_pump loops on its thread, parking while events are unwanted
 * and backing off between attempts. pump_attempt runs one connection, and its body callback
 * decodes, parses and dispatches the stream piece by piece. Both share last_batch, so the gap
 * between batches also holds across a reconnect.
 */
#include "file_streaming/event_pump.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "ipc.h"
#include "ipc/sse.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";
constexpr size_t kPiece = 4096;
constexpr auto kBatchGap = std::chrono::seconds(2);

// The `kind` of an event's data, or nothing when the data does not say.
std::optional<std::string> kind_of(const nlohmann::json& data) {
  // An array stands for its only element, so {"kind":"hydrate"}, [{"kind":"hydrate"}] and
  // ["hydrate"] all give "hydrate". An empty array or one with two elements gives nothing.
  const nlohmann::json* object = &data;
  if (data.is_array()) {
    if (data.size() != 1) return std::nullopt;
    object = &data[0];
  }
  if (object->is_object()) {
    auto it = object->find("kind");
    if (it != object->end() && it->is_string()) return it->get<std::string>();
  } else if (object->is_string()) {
    return object->get<std::string>();  // the one-element form of {kind}
  }
  return std::nullopt;
}

}  // namespace

std::string pump_attempt(const PumpHooks& hooks, SteadyTime& last_batch) {
  auto client = hooks.cell->blocking_client();
  if (!client) return client.error().message;
  auto url = ipc::controller_trpc_url(*hooks.cell, kEventsProcedure);
  if (!url) return url.error().message;
  http::Request request;
  request.url = *url;
  request.headers = {{"accept", "text/event-stream"}, {"cache-control", "no-cache"}};
  request.timeout = std::chrono::seconds(3600);
  ipc::SseDecoder decoder;
  ipc::Utf8Chunks utf8;
  // Carries the reason out of the body callback. It is read before the response's own error, which
  // would otherwise hide why the callback returned false.
  std::optional<std::string> ended;
  int bad_status = 0;
  request.on_body = [&](int status, std::string_view body) {
    if (status < 200 || status > 299) {
      bad_status = status;
      return false;
    }
    while (!body.empty()) {
      auto piece = body.substr(0, kPiece);
      body.remove_prefix(piece.size());
      auto decoded = utf8.feed(piece);
      auto events = ipc::sse_feed(decoder, decoded.text);
      if (!events) {
        ended = events.error().message;
        return false;
      }
      if (decoded.error) {
        ended = decoded.error->message;
        return false;
      }
      // A piece that completes no event still asks wanted, so a stream of partial events also ends
      // once sharing is turned off.
      if (events->empty()) {
        if (!hooks.wanted()) {
          ended = "file streaming turned off";
          return false;
        }
        continue;
      }
      std::vector<nlohmann::json> messages;
      for (const auto& e : *events) {
        if (e.event != "message") continue;
        auto data = parse_controller_answer(e.data);
        // Data that does not parse becomes a null value. It has no kind, so it queues nothing, but
        // it keeps the batch non-empty and the engines are still woken.
        messages.push_back(data ? std::move(*data) : nlohmann::json());
      }
      for (const auto& data : messages)
        if (kind_of(data) == "locations") {
          if (hooks.wake_service) hooks.wake_service();
          break;
        }
      if (!hooks.wanted()) {
        ended = "file streaming turned off";
        return false;
      }
      if (messages.empty()) continue;
      auto& clock = *hooks.clock;
      // Batches start at least two seconds apart: after one at 10.0 s, a batch read at 10.5 s
      // waits until 12.0 s. The wait blocks this callback, so later pieces are not handled
      // meanwhile. The locations wake-up above comes first and is not delayed.
      if (clock.steady_now() - last_batch < kBatchGap) clock.sleep_until(last_batch + kBatchGap);
      last_batch = clock.steady_now();
      for (const auto& data : messages) {
        if (kind_of(data) != "hydrate") continue;
        auto hydrate = read_hydrate(data.is_array() ? data[0] : data);
        if (hydrate && hooks.queue_hydrate) hooks.queue_hydrate(std::move(*hydrate));
      }
      if (hooks.wake_all_engines) hooks.wake_all_engines();
    }
    return true;
  };
  auto response = (*client)->send(request);
  if (ended) return *ended;
  if (bad_status) return fmt::format("HTTP {}", bad_status);
  if (!response) return response.error().message;
  if (response->status < 200 || response->status > 299) return fmt::format("HTTP {}", response->status);
  return "stream closed";
}

void event_pump(const PumpHooks& hooks, Parker& parker, std::stop_token stop) {
  auto& clock = *hooks.clock;
  // Short attempts are followed by waits of 2, 4, 8, 16, 32 and then 60 seconds. An attempt that
  // lasted a minute or more brings the next wait back to 2.
  auto backoff = std::chrono::seconds(2);
  SteadyTime last_batch = clock.steady_now() - kBatchGap;
  while (!stop.stop_requested()) {
    while (!hooks.wanted()) {
      parker.park_for(clock, std::chrono::hours(1), stop);
      if (stop.stop_requested()) return;
    }
    const auto start = clock.steady_now();
    auto why = pump_attempt(hooks, last_batch);
    ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] event stream ended: {}", why));
    if (clock.steady_now() - start >= std::chrono::seconds(60)) backoff = std::chrono::seconds(2);
    if (hooks.wanted()) {
      parker.park_for(clock, backoff, stop);
      backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::seconds(60));
    }
  }
}

}  // namespace rovuvirod::desktop::file_streaming
