/*
 * Translates between lines of JSON and the three control frames: Request, Response and Event.
 * Reading decides the kind by which string members are present, tried in the order method, event,
 * id. Writing keeps what that decision needs, so a frame that was read can be written and read
 * again as the same kind. A separate debug form is for people and is not parsed here.
 */
#include "json_rpc.h"

#include <fmt/format.h>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::blobs::json_rpc {

namespace {

// A line longer than this is refused by the readers before it gets here;
// the nesting limit keeps a hostile line from costing more than its length.
constexpr common::JsonLimits kLimits{.max_bytes = 64u << 20, .max_depth = 64};

std::unexpected<common::Error> fail(std::string text) {
  return common::fail(common::ErrorKind::invalid_argument, std::move(text));
}

// A member of another type counts as absent, so {"method":null,"id":"7"} is no request. The
// pointer refers into the object and is valid only as long as that is.
const Json* string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

Json member_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// JSON escaping keeps quotes and line breaks inside the text from breaking up the debug output.
std::string quoted(const std::string& text) {
  return common::write_json_value(Json(text));
}

}  // namespace

common::Result<ControlFrame> classify_control_frame(std::string_view line) {
  auto parsed = common::parse_json_value(line, kLimits);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail("control frame is not a JSON object");
  // A string method settles the kind: without a string id the frame is refused, not tried as an
  // event.
  if (const Json* method = string_member(v, "method")) {
    const Json* id = string_member(v, "id");
    if (!id) return fail("request frame missing string id");
    return Request{id->get<std::string>(), method->get<std::string>(), member_or_null(v, "params")};
  }
  if (const Json* event = string_member(v, "event")) {
    Event e;
    // The id is optional for events, and one that is not a string is dropped without an error.
    if (const Json* id = string_member(v, "id")) e.id = id->get<std::string>();
    e.event = event->get<std::string>();
    e.data = member_or_null(v, "data");
    return e;
  }
  if (const Json* id = string_member(v, "id")) {
    Response r;
    r.id = id->get<std::string>();
    // A method present here cannot be a string, or the frame would have been a request. The flag
    // lets the encoder write the member again.
    r.with_method = v.contains("method");
    // The presence of error decides, even beside a result. {"id":"7","error":null} is refused
    // because null has no class.
    if (auto err = v.find("error"); err != v.end()) {
      const Json* class_word = err->is_object() ? string_member(*err, "class") : nullptr;
      if (!class_word) return fail("error missing class");
      ErrorInfo info{class_word->get<std::string>(), std::nullopt};
      if (const Json* detail = string_member(*err, "detail")) info.detail = detail->get<std::string>();
      r.result = std::move(info);
    } else {
      // A response with neither error nor result is a success with a null value.
      r.result = member_or_null(v, "result");
    }
    return r;
  }
  return fail("control frame matches no known shape (need method, event, or id)");
}

std::string encode_control_frame(const ControlFrame& frame) {
  Json out = Json::object();
  if (auto* r = std::get_if<Request>(&frame)) {
    out["id"] = r->id;
    out["method"] = r->method;
    out["params"] = r->params;
  } else if (auto* r = std::get_if<Response>(&frame)) {
    out["id"] = r->id;
    // A method that is no text reads back as one, so the frame reads back whole.
    if (r->with_method) out["method"] = nullptr;
    if (auto* value = std::get_if<Json>(&r->result)) {
      out["result"] = *value;
    } else {
      const auto& info = std::get<ErrorInfo>(r->result);
      Json error = Json::object();
      error["class"] = info.class_word;
      if (info.detail) error["detail"] = *info.detail;
      out["error"] = std::move(error);
    }
  } else {
    const auto& e = std::get<Event>(frame);
    // Null data is left out; reading gives null for a missing member, so nothing is lost.
    if (!e.data.is_null()) out["data"] = e.data;
    out["event"] = e.event;
    if (e.id) out["id"] = *e.id;
  }
  return common::write_json_value(out);
}

// Doubled braces print as single ones, so an event without id or data reads Event { id: None,
// event: "x", data: null }. The with_method flag is not shown.
std::string debug_frame(const ControlFrame& frame) {
  if (auto* r = std::get_if<Request>(&frame)) {
    return fmt::format("Request {{ id: {}, method: {}, params: {} }}", quoted(r->id), quoted(r->method),
                       common::write_json_value(r->params));
  }
  if (auto* r = std::get_if<Response>(&frame)) {
    std::string result;
    if (auto* value = std::get_if<Json>(&r->result)) {
      result = fmt::format("Ok({})", common::write_json_value(*value));
    } else {
      const auto& info = std::get<ErrorInfo>(r->result);
      result = fmt::format("Err(ErrorInfo {{ class: {}, detail: {} }})", quoted(info.class_word),
                           info.detail ? fmt::format("Some({})", quoted(*info.detail)) : "None");
    }
    return fmt::format("Response {{ id: {}, result: {} }}", quoted(r->id), result);
  }
  const auto& e = std::get<Event>(frame);
  return fmt::format("Event {{ id: {}, event: {}, data: {} }}",
                     e.id ? fmt::format("Some({})", quoted(*e.id)) : "None", quoted(e.event),
                     common::write_json_value(e.data));
}

}  // namespace rovuvirod::blobs::json_rpc
