#include "controller_manager/presence.h"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPhaseWords[] = {"starting",  "converting", "recovery",
                                            "restoring", "ready",      "parked"};

std::optional<uint64_t> unsigned_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> string_value(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// GET of a procedure with the probe header; the unwrapped data or the failure.
common::Result<Json> probe(const ControllerLink& controller, std::string_view procedure,
                           std::string_view caller) {
  auto client = ROVU_TRY(controller.client());
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = std::string(procedure);
  request.headers.emplace_back(std::string(procedures::kProbeHeader), std::string(caller));
  auto response = ROVU_TRY(client->send(request));
  auto json = parse_controller_answer(response.body);
  if (!json) return common::fail(common::ErrorKind::corrupt, "NoVersion");
  return trpc_result_data(*json);
}

}  // namespace

std::optional<ControllerPhase> phase_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kPhaseWords); ++i)
    if (kPhaseWords[i] == word) return static_cast<ControllerPhase>(i);
  return std::nullopt;
}

std::string_view phase_word(ControllerPhase phase) {
  return kPhaseWords[static_cast<std::size_t>(phase)];
}

ReadyProbe read_ready_state(const Json& data) {
  ReadyProbe out;
  out.kind = ReadyProbe::Kind::no_version;
  if (!data.is_object()) return out;
  ControllerReadyState& s = out.state;
  s.version = string_value(data, "version");
  if (auto it = data.find("bootBeat"); it != data.end()) s.boot_beat = unsigned_value(*it);
  if (auto phase = string_value(data, "phase")) s.phase = phase_from_word(*phase);
  s.park_reason = string_value(data, "parkReason");
  if (auto it = data.find("encryptionPending"); it != data.end() && it->is_object()) {
    if (auto reason = string_value(*it, "reason")) {
      EncryptionPending e{*reason, std::nullopt};
      if (auto bytes = it->find("requiredFreeBytes"); bytes != it->end())
        e.required_free_bytes = unsigned_value(*bytes);
      s.encryption_pending = std::move(e);
    }
  }
  s.boot_id = string_value(data, "bootId");
  if (!s.version || s.version->empty()) {
    out.state = {};
    return out;
  }
  out.kind = ReadyProbe::Kind::answered;
  return out;
}

ReadyProbe poll_ready_state(const ControllerLink& controller, std::string_view caller) {
  auto data = probe(controller, kReadyState, caller);
  if (!data) {
    const auto kind = data.error().kind;
    if (kind == common::ErrorKind::timeout) return ReadyProbe{ReadyProbe::Kind::timed_out, {}};
    // An answer that is not a success envelope (ErrorEnvelope, MissingResult).
    if (data.error().message == "ErrorEnvelope" || data.error().message == "MissingResult" ||
        data.error().message == "NoVersion")
      return ReadyProbe{ReadyProbe::Kind::no_version, {}};
    return ReadyProbe{ReadyProbe::Kind::unreachable, {}};
  }
  return read_ready_state(*data);
}

const std::string& launch_id(common::Clock& clock) {
  static const std::string id = [&clock] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return fmt::format("desktop-{}-{}", ::getpid(), ms < 0 ? 0 : ms);
  }();
  return id;
}

std::chrono::seconds PresenceReporter::cycle(std::optional<std::string>& last_accepted) {
  if (sign_in_) sign_in_->retry_remote_sign_outs();
  const bool background = flags_.background.load();
  auto data = probe(controller_, kReadyState, "presence-reporter");
  if (!data || !data->is_object() || !data->contains("bootId") || !(*data)["bootId"].is_string())
    return kPresenceShortWait;
  const std::string boot_id = (*data)["bootId"].get<std::string>();
  nlohmann::ordered_json report;
  report["controllerBootId"] = boot_id;
  report["launchId"] = launch_id(app_.clock);
  report["mode"] = background ? "background" : "app";
  report["pid"] = static_cast<uint64_t>(::getpid());
  bool accepted = false;
  if (auto client = controller_.client()) {
    ControllerRequest request;
    request.procedure = std::string(kPresence);
    request.body = report.dump();
    request.headers.emplace_back(std::string(procedures::kProbeHeader), "presence-reporter");
    if (auto response = (*client)->send(request))
      if (auto json = parse_controller_answer(response->body))
        if (auto d = trpc_result_data(*json); d && d->is_object()) {
          auto it = d->find("accepted");
          accepted = it != d->end() && it->is_boolean() && it->get<bool>();
        }
  }
  if (!accepted) return kPresenceShortWait;
  const bool same_boot = last_accepted && *last_accepted == boot_id;
  last_accepted = boot_id;
  return same_boot ? kPresenceLongWait : kPresenceShortWait;
}

void PresenceReporter::run() {
  std::optional<std::string> last_accepted;
  const std::stop_token stop = app_.stopping();
  while (!stop.stop_requested()) {
    const auto wait = cycle(last_accepted);
    app_.clock.sleep_for(wait, stop);
  }
}

}  // namespace rovuvirod::desktop::controller_manager
