// Logic shared by every shell implementation: responses, icons, the bridge.
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"
#include "rovuvirod/platform/shell.h"
#include "rovuvirod/platform/shell_bridge.h"

namespace rovuvirod::platform::shell {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

IconImage icon_from_bitmaps(std::vector<uint8_t> bgra, const std::vector<uint8_t>* mask, uint32_t width,
                            uint32_t height) {
  bool has_alpha = false;
  for (std::size_t i = 3; i < bgra.size(); i += 4) has_alpha |= bgra[i] != 0;
  if (!has_alpha && mask) {
    const std::size_t pixels = std::min(bgra.size(), mask->size()) / 4;
    for (std::size_t p = 0; p < pixels; ++p) bgra[p * 4 + 3] = (*mask)[p * 4] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i + 2 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return IconImage{std::move(bgra), width, height};
}

namespace bridge {

using Json = nlohmann::json;

common::Result<Invoke> parse_page_message(std::string_view message) {
  using common::ErrorKind;
  if (message.size() > kMaxMessage)
    return common::fail(ErrorKind::resource_exhausted, "bridge message too large");
  auto parsed = common::parse_json_value(message);
  if (!parsed) return common::fail(ErrorKind::invalid_argument, "bridge message: " + parsed.error().message);
  const Json& j = *parsed;
  if (!j.is_object()) return common::fail(ErrorKind::invalid_argument, "bridge message is not a JSON object");
  if (!j.contains("kind") || j["kind"] != "invoke")
    return common::fail(ErrorKind::invalid_argument, "bridge message is not an invoke");
  if (!j.contains("id") || !j["id"].is_number_unsigned())
    return common::fail(ErrorKind::invalid_argument, "invoke without a numeric id");
  if (!j.contains("cmd") || !j["cmd"].is_string())
    return common::fail(ErrorKind::invalid_argument, "invoke without a command");
  Invoke invoke{j["id"].get<uint64_t>(), j["cmd"].get<std::string>(), "{}"};
  if (j.contains("payload")) invoke.payload = j["payload"].dump();
  return invoke;
}

std::string invoke_message(const Invoke& invoke) {
  Json j = {{"kind", "invoke"}, {"id", invoke.id}, {"cmd", invoke.cmd}};
  j["payload"] = Json::parse(invoke.payload.empty() ? "{}" : invoke.payload, nullptr, false);
  return j.dump();
}

std::string response_message(uint64_t id, const InvokeAnswer& answer) {
  Json j = {{"kind", "response"}, {"id", id}, {"ok", answer.has_value()}};
  if (answer) {
    Json payload = Json::parse(*answer, nullptr, false);
    j["payload"] = payload.is_discarded() ? Json(nullptr) : payload;
  } else {
    j["error"] = answer.error();
  }
  return j.dump();
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  Json payload = Json::parse(payload_json, nullptr, false);
  Json j = {
      {"kind", "event"}, {"event", event}, {"payload", payload.is_discarded() ? Json(nullptr) : payload}};
  return j.dump();
}

const std::string_view kPageScript = R"js((() => {
  if (window.__SHELL_BRIDGE__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const post = (m) => window.ipc.postMessage(JSON.stringify(m));
  window.__SHELL_RECEIVE__ = (text) => {
    const m = JSON.parse(text);
    if (m.kind === "response") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      m.ok ? p.resolve(m.payload) : p.reject(m.error);
    } else if (m.kind === "event") {
      for (const h of listeners.get(m.event) || []) h({ event: m.event, payload: m.payload });
    }
  };
  const invoke = (cmd, payload = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      post({ kind: "invoke", id, cmd, payload });
    });
  const listen = async (event, handler) => {
    const list = listeners.get(event) || [];
    list.push(handler);
    listeners.set(event, list);
    if (list.length === 1) await invoke("plugin:event|listen", { event });
    return () => unlisten(event, handler);
  };
  const unlisten = async (event, handler) => {
    const list = (listeners.get(event) || []).filter((h) => h !== handler);
    listeners.set(event, list);
    if (list.length === 0) await invoke("plugin:event|unlisten", { event });
  };
  Object.defineProperty(window, "__SHELL_BRIDGE__", {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false,
    configurable: false,
  });
})();
)js";

}  // namespace bridge
}  // namespace rovuvirod::platform::shell
