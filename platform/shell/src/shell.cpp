// Logic shared by every shell implementation: responses, icons, the bridge,
// the pages' calls, the second-start message.
#include <atomic>

#include <nlohmann/json.hpp>

#include "page_calls.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/platform/shell.h"
#include "rovuvirod/platform/shell_bridge.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

// Folds only ASCII letters: 'A' (65) becomes 'a' (97) by adding 32, and other bytes must match
// exactly. Header names are ASCII, so no locale is involved. Different lengths never match.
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

// Shared by the copies of one responder. When the last copy goes without an answer, the destructor
// delivers nullopt, so a handler that drops its responder still ends the request; the GTK shell
// turns that nullopt into a failed load.
struct SchemeResponder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    if (!answered.exchange(true) && deliver) deliver(std::nullopt);
  }
  Deliver deliver;
  // exchange returns the old value, so of several racing answers just the first sees false and
  // delivers. The destructor goes through the same flag.
  std::atomic<bool> answered{false};
};

SchemeResponder::SchemeResponder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void SchemeResponder::respond(SchemeResponse response) const {
  if (!state_->answered.exchange(true) && state_->deliver) state_->deliver(std::move(response));
}

// Returns the first header whose name matches, whatever its case. The view points into this
// response's own headers, so it must not outlive them or a change to them.
std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Turns BGRA pixels into the RGBA of IconImage. Alpha is looked at before the channels are
// swapped, though byte 3 of a pixel stays in place either way.
IconImage icon_from_bitmaps(std::vector<uint8_t> bgra, const std::vector<uint8_t>* mask, uint32_t width,
                            uint32_t height) {
  bool has_alpha = false;
  for (std::size_t i = 3; i < bgra.size(); i += 4) has_alpha |= bgra[i] != 0;
  if (!has_alpha && mask) {
    const std::size_t pixels = std::min(bgra.size(), mask->size()) / 4;
    // Used when no pixel has any alpha: the mask then decides. It is read with four bytes per
    // pixel, and a first byte of 0 means opaque (255) while another value means transparent (0).
    // The smaller of the two buffers sets the pixel count, so a short mask is not read past its
    // end.
    for (std::size_t p = 0; p < pixels; ++p) bgra[p * 4 + 3] = (*mask)[p * 4] == 0 ? 255 : 0;
  }
  // Swaps blue and red in place: the bytes 10, 20, 30, 255 become 30, 20, 10, 255. The bound on i
  // + 2 leaves a cut-off last pixel alone.
  for (std::size_t i = 0; i + 2 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return IconImage{std::move(bgra), width, height};
}

std::string second_start_message(const SecondStart& start) {
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("args").begin_array();
  for (const std::string& a : start.args) w.string(a);
  w.end_array().key("cwd").string(start.cwd).end_object();
  return out;
}

// Reads back what second_start_message writes, such as {"args":["a.txt"],"cwd":"/tmp"}. The size
// is checked before any parsing, and both fields are required. A depth of 2 is just enough for the
// object and its array of arguments.
common::Result<SecondStart> parse_second_start(std::string_view message) {
  if (message.size() > kMaxSecondStartMessage)
    return fail(ErrorKind::resource_exhausted, "second-start message too large");
  SecondStart start;
  common::JsonReader r(message, {.max_bytes = kMaxSecondStartMessage, .max_depth = 2});
  ROVU_TRY(r.read_record({
      {"args", common::JsonField::required,
       [&]() -> common::Status {
         ROVU_TRY(r.begin_array());
         while (ROVU_TRY(r.next_element())) {
           // Checked before the push, so exactly kMaxSecondStartArgs arguments are accepted and
           // one more fails the whole message.
           if (start.args.size() == kMaxSecondStartArgs)
             return std::unexpected(r.error_here("too many arguments"));
           start.args.push_back(ROVU_TRY(r.read_string()));
         }
         return {};
       }},
      {"cwd", common::JsonField::required,
       [&]() -> common::Status {
         start.cwd = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  ROVU_TRY(r.finish());
  return start;
}

// Raw answers carry a prefix no JSON text can begin with.
constexpr std::string_view kRawPrefix{"\0raw\0", 5};

InvokeAnswer raw_answer(std::string_view bytes) {
  std::string out(kRawPrefix);
  out += bytes;
  return out;
}

// Nullopt means the answer is ordinary JSON text. Otherwise the view covers the bytes after the
// five-byte prefix, which may be none, and lives as long as `answer` does.
std::optional<std::string_view> raw_answer_bytes(std::string_view answer) {
  if (!answer.starts_with(kRawPrefix)) return std::nullopt;
  return answer.substr(kRawPrefix.size());
}

namespace bridge {

common::Result<Invoke> parse_page_message(std::string_view message) {
  if (message.size() > kMaxMessage) return fail(ErrorKind::resource_exhausted, "bridge message too large");
  auto parsed = common::parse_json_value(message);
  if (!parsed) return fail(ErrorKind::invalid_argument, "bridge message: " + parsed.error().message);
  const Json& j = *parsed;
  if (!j.is_object()) return fail(ErrorKind::invalid_argument, "bridge message is not a JSON object");
  // The key is looked for first because operator[] on a const JSON object must not be used with a
  // missing key. The checks on "id" and "cmd" follow the same pattern. An id of -1 or 1.5 is
  // refused, since it has to be an unsigned integer.
  if (!j.contains("kind") || j["kind"] != "invoke")
    return fail(ErrorKind::invalid_argument, "bridge message is not an invoke");
  if (!j.contains("id") || !j["id"].is_number_unsigned())
    return fail(ErrorKind::invalid_argument, "invoke without a numeric id");
  if (!j.contains("cmd") || !j["cmd"].is_string())
    return fail(ErrorKind::invalid_argument, "invoke without a command");
  Invoke invoke{j["id"].get<uint64_t>(), j["cmd"].get<std::string>(), "{}"};
  // The payload is written out again from the parsed value, so its spacing and key order may
  // differ from the page's text. A message without a payload keeps "{}".
  if (j.contains("payload")) invoke.payload = j["payload"].dump();
  return invoke;
}

std::string invoke_message(const Invoke& invoke) {
  Json j = {{"kind", "invoke"}, {"id", invoke.id}, {"cmd", invoke.cmd}};
  j["payload"] = Json::parse(invoke.payload.empty() ? "{}" : invoke.payload, nullptr, false);
  return j.dump();
}

// A payload exactly as the program wrote it (its key order kept), or null
// when it is not JSON.
std::string payload_text(std::string_view json) {
  return Json::accept(json) ? std::string(json) : std::string("null");
}

// Builds one of three shapes under the call's id: raw bytes as base64 in "raw", JSON in "payload",
// or a message in "error". For id 7 and the answer null it gives
// {"kind":"response","id":7,"ok":true,"payload":null}. The page script tests "raw" before
// "payload", so the names here and there must change together.
std::string response_message(uint64_t id, const InvokeAnswer& answer) {
  std::string out = R"({"kind":"response","id":)" + std::to_string(id);
  if (answer) {
    if (auto raw = raw_answer_bytes(*answer)) {
      const auto* data = reinterpret_cast<const uint8_t*>(raw->data());
      return out + R"(,"ok":true,"raw":")" + common::base64_encode({data, raw->size()}) + "\"}";
    }
    out += R"(,"ok":true,"payload":)" + payload_text(*answer);
  } else {
    out += R"(,"ok":false,"error":)";
    common::append_json_string(out, answer.error().message);
  }
  return out + "}";
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"kind":"event","event":)";
  common::append_json_string(out, event);
  return out + R"(,"payload":)" + payload_text(payload_json) + "}";
}

// The page's half of the bridge. invoke numbers its calls from 1 and keeps their promises in
// `pending` until a response with the same id arrives; a response with an unknown id is ignored.
// Handlers are kept per event, and the program is told just when the first one is added or none is
// left, which fits the one entry per event that PageCalls keeps.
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
      if (!m.ok) p.reject(m.error);
      else if (m.raw !== undefined) p.resolve(Uint8Array.from(atob(m.raw), (c) => c.charCodeAt(0)).buffer);
      else p.resolve(m.payload);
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

namespace detail {

void PageCalls::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  invoke_ = std::move(handler);
}

void PageCalls::set_command_guard(CommandGuard guard) {
  std::lock_guard lock(mutex_);
  guard_ = std::move(guard);
}

bool PageCalls::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = listened_.find(label);
  return it != listened_.end() && std::find(it->second.begin(), it->second.end(), event) != it->second.end();
}

void PageCalls::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = listened_.find(label); it != listened_.end()) listened_.erase(it);
}

// Runs a call through the guard, then the built-in commands, then the program's handler; the first
// that answers ends it. A handler that returns false has not taken the call, and the page gets
// "not found".
void PageCalls::handle(Shell& shell, std::string_view message, InvokeCall call, Deliver deliver) {
  auto invoke = bridge::parse_page_message(message);
  if (!invoke) return;
  call.command = std::move(invoke->cmd);
  call.payload = std::move(invoke->payload);
  const uint64_t id = invoke->id;
  // Holds its own copies of `deliver` and the id, so the program's handler may keep it and answer
  // after this method has returned.
  auto respond = [deliver, id](const InvokeAnswer& answer) { deliver(bridge::response_message(id, answer)); };
  CommandGuard guard;
  InvokeHandler handler;
  {
    // The callbacks are copied under the lock and called without it. builtin takes the same mutex
    // for listen and unlisten, and an emit comes back through listens(), so holding it here would
    // deadlock.
    std::lock_guard lock(mutex_);
    guard = guard_;
    handler = invoke_;
  }
  if (guard)
    if (auto judged = guard(call); !judged) return respond(std::unexpected(judged.error()));
  if (auto answer = builtin(shell, call)) return respond(*answer);
  if (!handler || !handler(call, respond))
    respond(fail(ErrorKind::not_found, "Command " + call.command + " not found"));
}

// Nullopt means "not a built-in command" and lets the program's handler try, also for a "plugin:"
// name that is not matched below. The commands act on the calling window, since the label comes
// from the call and not from the payload.
std::optional<InvokeAnswer> PageCalls::builtin(Shell& shell, const InvokeCall& call) {
  const std::string& c = call.command;
  const std::string& l = call.window;
  if (!c.starts_with("plugin:")) return std::nullopt;
  Json args = Json::parse(call.payload, nullptr, false);
  if (!args.is_object()) args = Json::object();
  auto done = [](const common::Status& s) -> InvokeAnswer {
    if (!s) return std::unexpected(s.error());
    return std::string("null");
  };
  auto flag = [&](const char* key) {
    // A missing or non-boolean value counts as false, so set_fullscreen without "value" leaves
    // fullscreen.
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
  };
  auto status = [&]() { return shell.window_status(l); };
  if (c == "plugin:event|listen" || c == "plugin:event|unlisten") {
    if (!args.contains("event") || !args["event"].is_string())
      return fail(ErrorKind::invalid_argument, "missing event name");
    if (!shell.has_window(l)) return fail(ErrorKind::not_found, "no window labelled " + l);
    const std::string event = args["event"];
    std::lock_guard lock(mutex_);
    auto& v = listened_[l];
    auto at = std::find(v.begin(), v.end(), event);
    // The list holds an event at most once: a second listen adds nothing, and one unlisten removes
    // it however often the page asked for it.
    if (c.ends_with("|listen") && at == v.end()) v.push_back(event);
    if (c.ends_with("|unlisten") && at != v.end()) v.erase(at);
    return std::string("null");
  }
  if (c == "plugin:event|emit") {
    shell.emit_all(args.value("event", ""), args.contains("payload") ? args["payload"].dump() : "null");
    return std::string("null");
  }
  if (c == "plugin:app|version") return Json(app_.version).dump();
  if (c == "plugin:app|name") return Json(app_.name).dump();
  if (c == "plugin:app|identifier") return Json(app_.identifier).dump();
  if (c == "plugin:window|close") {
    // Answered first: the page goes away with its window.
    if (!shell.has_window(l)) return fail(ErrorKind::not_found, "no window labelled " + l);
    // The work runs after this call has returned, so it takes its own copy of the label.
    Shell* s = &shell;
    (void)shell.post_main([s, l] { (void)s->close_window(l); });
    return std::string("null");
  }
  if (c == "plugin:window|minimize") return done(shell.set_minimized(l, true));
  if (c == "plugin:window|toggle_maximize" || c == "plugin:window|internal_toggle_maximize") {
    auto s = status();
    return done(s ? shell.set_maximized(l, !s->maximized) : common::Status(std::unexpected(s.error())));
  }
  if (c == "plugin:window|start_dragging")
    return done(shell.has_window(l) ? common::Status{}
                                    : fail(ErrorKind::not_found, "no window labelled " + l));
  if (c == "plugin:window|set_fullscreen") return done(shell.set_fullscreen(l, flag("value")));
  if (c == "plugin:window|set_decorations") return done(shell.set_decorations(l, flag("value")));
  if (c == "plugin:window|is_maximized" || c == "plugin:window|is_fullscreen" || c == "plugin:window|title") {
    auto s = status();
    if (!s) return std::unexpected(s.error());
    if (c.ends_with("title")) return Json(s->title).dump();
    return Json(c.ends_with("maximized") ? s->maximized : s->fullscreen).dump();
  }
  if (c == "plugin:window|scale_factor") {
    auto f = shell.scale_factor(l);
    if (!f) return std::unexpected(f.error());
    return Json(*f).dump();
  }
  if (c == "plugin:window|inner_size" || c == "plugin:window|outer_position") {
    auto s = status();
    if (!s) return std::unexpected(s.error());
    return c.ends_with("inner_size")
               ? Json{{"width", s->inner_size.width}, {"height", s->inner_size.height}}.dump()
               : Json{{"x", s->outer_position.x}, {"y", s->outer_position.y}}.dump();
  }
  if (c == "plugin:window|set_size" || c == "plugin:window|set_position") {
    // Takes both {"value":{"width":800,"height":600}} and {"width":800,"height":600}. A coordinate
    // that is missing or not a number is read as 0.
    const Json& v = args.contains("value") && args["value"].is_object() ? args["value"] : args;
    auto number = [&](const char* key) {
      return v.contains(key) && v[key].is_number() ? v[key].get<double>() : 0.0;
    };
    if (c.ends_with("set_size")) return done(shell.set_size(l, {number("width"), number("height")}));
    return done(shell.set_position(l, {number("x"), number("y")}));
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace rovuvirod::platform::shell
