// Control frames: one JSON object per line on the control connection between
// the blob service and the controller. A line is classified into a request,
// a response or an event; frames are written compactly with object keys in
// ascending byte order.
//
// Classification treats the line as outside input: the strict JSON reader's
// limits apply and every failure is one error text, never a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::json_rpc {

using Json = nlohmann::json;

struct ErrorInfo {
  std::string class_word;
  std::optional<std::string> detail;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

struct Request {
  std::string id;
  std::string method;
  Json params;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string id;
  std::variant<Json, ErrorInfo> result;  // success value or failure
  // The line had a "method" too, of another type than text: when nothing
  // waits on `id`, it was a request that went wrong. Encoded as a null
  // "method".
  bool with_method = false;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Event {
  std::optional<std::string> id;
  std::string event;
  Json data;
  friend bool operator==(const Event&, const Event&) = default;
};

using ControlFrame = std::variant<Request, Response, Event>;

// The line without its terminator. Errors are ErrorKind::invalid_argument
// with the texts callers show ("control frame is not a JSON object", ...).
common::Result<ControlFrame> classify_control_frame(std::string_view line);

// Compact JSON text of the frame, without the line feed.
std::string encode_control_frame(const ControlFrame& frame);

// "Request { id: \"a\", method: \"m\", params: {} }" and the like.
std::string debug_frame(const ControlFrame& frame);

}  // namespace rovuvirod::blobs::json_rpc
